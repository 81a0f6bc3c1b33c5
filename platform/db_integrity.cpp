// The full integrity check of a table file from outside, with SQLite's own verdict at a fraction
// of its cost. SQLite's full check is its quick check (every page and b-tree, the NOT NULL and CHECK
// constraints) plus, for every row and every index, a lookup of the row's key in the index and a
// count of the index's entries; the lookups are what take long. Here they are replaced, for the
// indexes where that is proven to accept nothing SQLite rejects, by two reads beside the quick check:
// - each index read from its pages in tree order (db_btree.hpp): every entry holds exactly the
//   index's fields and an integer rowid, and sorts after the entry before it under the index's
//   collations and directions; the tree is then a search tree in which SQLite's lookup finds every
//   key it holds;
// - the rows' keys, read through SQL, and the index's entries compared as multisets by a hash of
//   their values under a key random for each check, so that no file can be made to collide. Equal
//   hashes mean equal values; each row's key then compares equal to an entry of the index, the
//   lookup finds it, and the counts agree.
// SQL reads an integer stored in a REAL column as a double, so a value of 2^53 or more there cannot
// be vouched for. Whatever these reads cannot vouch for (a mismatch, an entry out of order, a page or
// record that does not parse, such a value, an index that is unique, partial, on an expression or
// under a collation of its own, a file not in UTF-8) is left to SQLite's full check, whose verdict
// then stands. The answer is always SQLite's; only what it costs differs.

#include "platform/db.hpp"
#include "platform/db_btree.hpp"
#include "platform/db_internal.hpp"

#include <sqlite3.h>

#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qwyn::db {

namespace fs = std::filesystem;

namespace {

// SipHash-1-3 of one row's values, under a key of this check.
class RowHasher {
public:
    explicit RowHasher(const std::array<std::uint64_t, 2>& key) : k0_(key[0]), k1_(key[1]) {}

    std::uint64_t Hash(const detail::StoredValue* v, std::size_t n) const {
        State s(k0_, k1_);
        // Each value as whole words: its kind (and length), then its bytes padded to a word.
        for (std::size_t i = 0; i < n; ++i) {
            switch (v[i].kind) {
                case detail::StoredValue::Integer:
                    s.Word(SQLITE_INTEGER);
                    s.Word(static_cast<std::uint64_t>(v[i].i));
                    break;
                case detail::StoredValue::Real: {
                    std::uint64_t bits = 0;
                    std::memcpy(&bits, &v[i].r, sizeof bits);
                    s.Word(SQLITE_FLOAT);
                    s.Word(bits);
                    break;
                }
                case detail::StoredValue::Text:
                case detail::StoredValue::Blob: {
                    const int type = v[i].kind == detail::StoredValue::Text ? SQLITE_TEXT : SQLITE_BLOB;
                    s.Word((static_cast<std::uint64_t>(type) << 40) ^ v[i].bytes.size());
                    s.Bytes(reinterpret_cast<const unsigned char*>(v[i].bytes.data()), v[i].bytes.size());
                    break;
                }
                case detail::StoredValue::Null:
                    s.Word(SQLITE_NULL);
                    break;
            }
        }
        return s.Finish();
    }

private:
    // SipHash-1-3 over whole words: every value is a header word and its bytes padded with zeros
    // to whole words, so the words tell the values apart.
    struct State {
        std::uint64_t v0, v1, v2, v3;
        std::uint64_t words = 0;
        State(std::uint64_t k0, std::uint64_t k1)
            : v0(k0 ^ 0x736f6d6570736575ULL), v1(k1 ^ 0x646f72616e646f6dULL), v2(k0 ^ 0x6c7967656e657261ULL),
              v3(k1 ^ 0x7465646279746573ULL) {}
        static std::uint64_t Rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
        void Round() {
            v0 += v1; v1 = Rotl(v1, 13); v1 ^= v0; v0 = Rotl(v0, 32);
            v2 += v3; v3 = Rotl(v3, 16); v3 ^= v2;
            v0 += v3; v3 = Rotl(v3, 21); v3 ^= v0;
            v2 += v1; v1 = Rotl(v1, 17); v1 ^= v2; v2 = Rotl(v2, 32);
        }
        void Word(std::uint64_t m) {
            v3 ^= m;
            Round();
            v0 ^= m;
            ++words;
        }
        void Bytes(const unsigned char* p, std::size_t n) {
            for (; n >= 8; p += 8, n -= 8) {
                std::uint64_t m;
                std::memcpy(&m, p, 8);
                Word(m);
            }
            if (n > 0) {
                std::uint64_t m = 0;
                std::memcpy(&m, p, n);
                Word(m);
            }
        }
        std::uint64_t Finish() {
            Word(words << 56);
            v2 ^= 0xff;
            Round(); Round(); Round();
            return v0 ^ v1 ^ v2 ^ v3;
        }
    };
    std::uint64_t k0_, k1_;
};

// Values of REAL columns are compared as SQL reads them, as doubles; below 2^53 a double read from
// an integer is that integer exactly, so equal doubles mean equal stored numbers.
constexpr double kExactBelow = 9007199254740992.0;  // 2^53

bool Vouchable(const detail::StoredValue& v) { return v.kind != detail::StoredValue::Real || std::fabs(v.r) < kExactBelow; }

detail::StoredValue FromSql(sqlite3_value* v) {
    detail::StoredValue out;
    switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER:
            out.kind = detail::StoredValue::Integer;
            out.i = sqlite3_value_int64(v);
            break;
        case SQLITE_FLOAT:
            out.kind = detail::StoredValue::Real;
            out.r = sqlite3_value_double(v);
            break;
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
            out.kind = sqlite3_value_type(v) == SQLITE_TEXT ? detail::StoredValue::Text : detail::StoredValue::Blob;
            // The bytes the file holds: asking for text could copy it to end it in NUL.
            const void* p = sqlite3_value_blob(v);
            out.bytes = std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_value_bytes(v)));
            break;
        }
        default:
            break;
    }
    return out;
}

// Per index, the number of keys and the sum of their hashes; false once a value cannot be vouched for.
struct Sums {
    std::vector<std::uint64_t> count, sum;
    bool vouched = true;
};

// The table's scan: the result columns [ends[g-1], ends[g]) of a row (from 0 for the first) are its
// key for index g; real[c] marks the columns of REAL affinity.
struct SumTarget {
    const RowHasher* hasher;
    const std::vector<int>* ends;
    const std::vector<char>* real;
    Sums* sums;
    std::vector<detail::StoredValue> values;
};

// An aggregate over the rows, so that SQLite hands each row's values over without a step back to
// the caller for every row.
void SumStep(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* t = static_cast<SumTarget*>(sqlite3_user_data(ctx));
    if (argc != t->ends->back()) {
        sqlite3_result_error(ctx, "bad row", -1);
        return;
    }
    t->values.resize(static_cast<std::size_t>(argc));
    for (int c = 0; c < argc; ++c) {
        t->values[static_cast<std::size_t>(c)] = FromSql(argv[c]);
        if ((*t->real)[static_cast<std::size_t>(c)] && !Vouchable(t->values[static_cast<std::size_t>(c)])) t->sums->vouched = false;
    }
    int begin = 0;
    for (std::size_t g = 0; g < t->ends->size(); ++g) {
        const int end = (*t->ends)[g];
        ++t->sums->count[g];
        t->sums->sum[g] += t->hasher->Hash(t->values.data() + begin, static_cast<std::size_t>(end - begin));
        begin = end;
    }
}

void SumFinal(sqlite3_context* ctx) { sqlite3_result_null(ctx); }

struct KeyColumn {
    std::string name;
    detail::Collation coll = detail::Collation::Binary;
    bool desc = false;
    bool real = false;  // of REAL affinity: SQL reads a stored integer as a double
};

struct Index {
    std::string name;
    std::uint32_t root = 0;
    std::vector<KeyColumn> key;
};

// SQLite's rule for a column's affinity from its declared type, REAL or not.
bool RealAffinity(const std::string& declType) {
    std::uint32_t h = 0;
    enum { Numeric, Text, Blob, Real } aff = Numeric;
    const auto word = [](const char* w) {
        return (std::uint32_t(w[0]) << 24) | (std::uint32_t(w[1]) << 16) | (std::uint32_t(w[2]) << 8) | std::uint32_t(w[3]);
    };
    for (const char c : declType) {
        const auto u = static_cast<unsigned char>(c);
        h = (h << 8) + (u >= 'A' && u <= 'Z' ? u + 32 : u);
        if (h == word("char") || h == word("clob") || h == word("text")) aff = Text;
        else if (h == word("blob") && (aff == Numeric || aff == Real)) aff = Blob;
        else if ((h == word("real") || h == word("floa") || h == word("doub")) && aff == Numeric) aff = Real;
        else if ((h & 0x00ffffff) == (word("\0int") & 0x00ffffff)) return false;
    }
    return aff == Real && !declType.empty();
}

std::optional<detail::Collation> KnownCollation(const std::string& name) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "BINARY") return detail::Collation::Binary;
    if (upper == "NOCASE") return detail::Collation::NoCase;
    if (upper == "RTRIM") return detail::Collation::Rtrim;
    return std::nullopt;
}

// The indexes of the table whose lookups the reads can stand for, or nothing when any index of the
// file cannot be (or the table is not one with rowids, or has columns of its own making).
std::optional<std::vector<Index>> PlainIndexes(sqlite::Database& db, const std::string& name, const std::string& tableSql) {
    std::string upper = tableSql;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.find("WITHOUT") != std::string::npos) return std::nullopt;
    std::map<std::string, std::pair<std::string, int>> columns;  // name -> declared type, hidden
    {
        sqlite::Statement st(db, "SELECT name, type, hidden FROM pragma_table_xinfo(?)");
        st.BindText(1, name);
        while (st.Step()) {
            if (st.ColumnInt(2) != 0) return std::nullopt;
            columns[st.ColumnBytes(0)] = {st.ColumnBytes(1), st.ColumnInt(2)};
        }
    }
    std::vector<Index> indexes;
    {
        sqlite::Statement st(db, "SELECT name, tbl_name, rootpage FROM sqlite_master WHERE type = 'index'");
        while (st.Step()) {
            if (st.ColumnBytes(1) != name || st.ColumnInt(2) <= 0 || st.ColumnInt(2) > 0xffffffffLL) return std::nullopt;
            indexes.push_back({st.ColumnBytes(0), static_cast<std::uint32_t>(st.ColumnInt(2)), {}});
        }
    }
    for (Index& ix : indexes) {
        // A unique index is also checked for keys held twice, and a partial one holds some rows only.
        sqlite::Statement list(db, "SELECT \"unique\", partial FROM pragma_index_list(?) WHERE name = ?");
        list.BindText(1, name);
        list.BindText(2, ix.name);
        if (!list.Step() || list.ColumnInt(0) != 0 || list.ColumnInt(1) != 0) return std::nullopt;
        sqlite::Statement info(db, "SELECT cid, name, desc, coll FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno");
        info.BindText(1, ix.name);
        while (info.Step()) {
            const auto coll = KnownCollation(info.ColumnBytes(3));
            const auto column = columns.find(info.ColumnBytes(1));
            if (info.ColumnInt(0) < 0 || !coll || column == columns.end()) return std::nullopt;
            ix.key.push_back({info.ColumnBytes(1), *coll, info.ColumnInt(2) != 0, RealAffinity(column->second.first)});
        }
        if (ix.key.empty()) return std::nullopt;
    }
    return indexes;
}

// Reads every index from its pages (see the top of this file) and sums its entries; false when the
// order, the form of an entry or a value cannot be vouched for.
bool SumIndexes(const fs::path& file, const std::vector<Index>& indexes, const RowHasher& hasher, Sums& sums) {
    detail::IndexPages pages(file);
    if (!pages.Utf8()) return false;
    for (std::size_t g = 0; g < indexes.size(); ++g) {
        const std::vector<KeyColumn>& key = indexes[g].key;
        const std::size_t n = key.size();
        std::vector<detail::StoredValue> prev, hashed(n + 1);
        std::vector<std::string> prevBytes(n + 1);
        const auto before = [&](const std::vector<detail::StoredValue>& cur) {
            for (std::size_t k = 0; k <= n; ++k) {
                int rc = detail::CompareStored(prev[k], cur[k], k < n ? key[k].coll : detail::Collation::Binary);
                if (k < n && key[k].desc) rc = -rc;
                if (rc != 0) return rc < 0;
            }
            return false;
        };
        const bool walked = pages.Walk(indexes[g].root, [&](const std::vector<detail::StoredValue>& fields) {
            if (fields.size() != n + 1 || fields[n].kind != detail::StoredValue::Integer) return false;
            if (!prev.empty() && !before(fields)) return false;
            prev = fields;
            for (std::size_t k = 0; k <= n; ++k) {
                if (!prev[k].bytes.empty()) {
                    prevBytes[k].assign(prev[k].bytes);
                    prev[k].bytes = prevBytes[k];
                }
                detail::StoredValue v = fields[k];
                if (k < n && key[k].real && v.kind == detail::StoredValue::Integer) {
                    v.kind = detail::StoredValue::Real;
                    v.r = static_cast<double>(v.i);
                }
                if (k < n && key[k].real && !Vouchable(v)) return false;
                hashed[k] = v;
            }
            ++sums.count[g];
            sums.sum[g] += hasher.Hash(hashed.data(), n + 1);
            return true;
        });
        if (!walked) return false;
    }
    return true;
}

bool FullCheckOk(sqlite::Database& db) {
    sqlite::Statement st(db, "PRAGMA integrity_check(1)");
    return st.Step() && st.ColumnBytes(0) == "ok";
}

}  // namespace

bool TableFileIntact(const fs::path& file, std::string_view table, IntactRoute* route) {
    IntactRoute ignored;
    IntactRoute& how = route ? *route : ignored;
    how = IntactRoute::QuickCheck;
    auto db = detail::OpenOutside(file);
    const auto quickCheckOk = [&] {
        sqlite::Statement st(*db, "PRAGMA quick_check(1)");
        return st.Step() && st.ColumnBytes(0) == "ok";
    };
    std::string name, tableSql;
    {
        sqlite::Statement st(*db, "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
        st.BindText(1, table);
        if (!st.Step()) return false;
        name = st.ColumnBytes(0);
        tableSql = st.ColumnBytes(1);
    }
    const std::optional<std::vector<Index>> indexes = PlainIndexes(*db, name, tableSql);
    if (!indexes) {
        how = IntactRoute::FullCheck;
        return FullCheckOk(*db);
    }
    if (indexes->empty()) return quickCheckOk();

    std::random_device rd;
    const std::array<std::uint64_t, 2> key{(std::uint64_t(rd()) << 32) ^ rd(), (std::uint64_t(rd()) << 32) ^ rd()};
    const RowHasher hasher(key);
    const std::size_t n = indexes->size();
    Sums tableSums{std::vector<std::uint64_t>(n), std::vector<std::uint64_t>(n)};
    Sums indexSums{std::vector<std::uint64_t>(n), std::vector<std::uint64_t>(n)};

    // The table's keys for every index in one scan, through SQL.
    std::string columns;
    std::vector<int> ends;
    std::vector<char> real;
    for (const Index& ix : *indexes) {
        for (const KeyColumn& c : ix.key) {
            columns += sqlite::QuoteIdentifier(c.name) + ", ";
            real.push_back(c.real);
        }
        columns += "rowid, ";
        real.push_back(0);
        ends.push_back(static_cast<int>(real.size()));
    }
    columns.resize(columns.size() - 2);

    // The quick check runs on this thread while two more read the indexes from their pages and the
    // table through a connection of its own. Whatever goes wrong there only leaves the verdict to
    // SQLite's full check.
    bool indexesRead = false, tableRead = false;
    bool quickOk = false;
    {
        std::jthread indexReader([&] {
            try {
                indexesRead = SumIndexes(file, *indexes, hasher, indexSums);
            } catch (...) {
            }
        });
        std::jthread tableReader([&] {
            try {
                auto rdb = detail::OpenOutside(file);
                SumTarget target{&hasher, &ends, &real, &tableSums, {}};
                const int rc = sqlite3_create_function_v2(rdb->Handle(), "qwyn_sums", -1, SQLITE_UTF8, &target, nullptr,
                                                          SumStep, SumFinal, nullptr);
                if (rc != SQLITE_OK) return;
                sqlite::Statement st(*rdb, "SELECT qwyn_sums(" + columns + ") FROM " + sqlite::QuoteIdentifier(name) +
                                               " NOT INDEXED");
                while (st.Step()) {
                }
                tableRead = true;
            } catch (...) {
            }
        });
        quickOk = quickCheckOk();
    }
    if (!quickOk) return false;
    how = IntactRoute::Reads;
    if (indexesRead && tableRead && tableSums.vouched && indexSums.vouched && tableSums.count == indexSums.count &&
        tableSums.sum == indexSums.sum)
        return true;
    how = IntactRoute::FullCheck;
    return FullCheckOk(*db);
}

}  // namespace qwyn::db
