// The full integrity check of a table file from outside, in parallel. SQLite's own full check
// looks every row up in every index, one at a time; here the quick check (every page, every b-tree,
// every constraint but the indexes' content) runs beside a comparison of each index with its
// table as two multisets: a keyed hash summed over an index-only scan and over the table scan.
// The key is random for each check, so no file can be made whose damage the sums miss. Indexes on
// expressions, with a WHERE clause or unique, and tables without rowid, get SQLite's own full check.

#include "platform/db.hpp"
#include "platform/db_internal.hpp"

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <exception>
#include <random>
#include <thread>
#include <vector>

namespace qwyn::db {

namespace fs = std::filesystem;

namespace {

// SipHash-1-3 of one row's values, under a key of this check.
class RowHasher {
public:
    explicit RowHasher(const std::array<std::uint64_t, 2>& key) : k0_(key[0]), k1_(key[1]) {}

    std::uint64_t Hash(sqlite3_value** argv, int argc) const {
        State s(k0_, k1_);
        // Each value as whole words: its type (and length), then its bytes padded to a word.
        for (int i = 0; i < argc; ++i) {
            const int type = sqlite3_value_type(argv[i]);
            switch (type) {
                case SQLITE_INTEGER:
                    s.Word(SQLITE_INTEGER);
                    s.Word(static_cast<std::uint64_t>(sqlite3_value_int64(argv[i])));
                    break;
                case SQLITE_FLOAT: {
                    const double d = sqlite3_value_double(argv[i]);
                    std::uint64_t bits = 0;
                    std::memcpy(&bits, &d, sizeof bits);
                    s.Word(SQLITE_FLOAT);
                    s.Word(bits);
                    break;
                }
                case SQLITE_TEXT:
                case SQLITE_BLOB: {
                    // Text as the bytes the file holds: asking for it as text could copy it to end it in NUL.
                    const auto* p = static_cast<const unsigned char*>(sqlite3_value_blob(argv[i]));
                    const auto n = static_cast<std::uint64_t>(sqlite3_value_bytes(argv[i]));
                    s.Word((static_cast<std::uint64_t>(type) << 40) ^ n);
                    s.Bytes(p, static_cast<std::size_t>(n));
                    break;
                }
                default:
                    s.Word(static_cast<std::uint64_t>(type));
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

// Per group, the number of rows and the sum of their hashes.
struct Sums {
    std::vector<std::uint64_t> count, sum;
};

// What a scan sums into: the result columns [ends[g-1], ends[g]) of a row (from 0 for the first)
// are its values for group first + g; their hash is counted and summed there.
struct SumTarget {
    const RowHasher* hasher;
    std::size_t first;
    const std::vector<int>* ends;
    Sums* sums;
};

// An aggregate over the rows, so that SQLite hands each row's values over without a step back to
// the caller for every row.
void SumStep(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    const auto* t = static_cast<const SumTarget*>(sqlite3_user_data(ctx));
    if (argc != t->ends->back()) {
        sqlite3_result_error(ctx, "bad row", -1);
        return;
    }
    int begin = 0;
    for (std::size_t g = 0; g < t->ends->size(); ++g) {
        const int end = (*t->ends)[g];
        ++t->sums->count[t->first + g];
        t->sums->sum[t->first + g] += t->hasher->Hash(argv + begin, end - begin);
        begin = end;
    }
}

void SumFinal(sqlite3_context* ctx) { sqlite3_result_null(ctx); }

// Sums the rows of `SELECT <columns> <from>` into target.
void SumRows(sqlite::Database& db, const std::string& columns, const std::string& from, const SumTarget& target) {
    const int rc = sqlite3_create_function_v2(db.Handle(), "qwyn_sums", -1, SQLITE_UTF8, const_cast<SumTarget*>(&target),
                                              nullptr, SumStep, SumFinal, nullptr);
    if (rc != SQLITE_OK) throw sqlite::Error(rc, sqlite3_errstr(rc));
    sqlite::Statement st(db, "SELECT qwyn_sums(" + columns + ") " + from);
    while (st.Step()) {
    }
}

struct Index {
    std::string name;
    std::vector<std::string> columns;
};

bool FullCheckOk(sqlite::Database& db) {
    sqlite::Statement st(db, "PRAGMA integrity_check(1)");
    return st.Step() && st.ColumnBytes(0) == "ok";
}

}  // namespace

bool TableFileIntact(const fs::path& file, std::string_view table) {
    auto db = detail::OpenOutside(file);
    const auto quickCheckOk = [&] {
        sqlite::Statement st(*db, "PRAGMA quick_check(1)");
        return st.Step() && st.ColumnBytes(0) == "ok";
    };
    std::string name;
    bool rowid = true;
    {
        sqlite::Statement st(*db, "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
        st.BindText(1, table);
        if (!st.Step()) return false;
        name = st.ColumnBytes(0);
        std::string sql = st.ColumnBytes(1);
        for (char& c : sql) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        rowid = sql.find("WITHOUT") == std::string::npos;
    }
    // Every index of the file must belong to the table; SQLite's check covers anything else.
    std::vector<Index> indexes;
    bool plain = rowid;
    {
        sqlite::Statement st(*db, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index'");
        while (st.Step()) {
            if (st.ColumnBytes(1) != name) plain = false;
            indexes.push_back({st.ColumnBytes(0), {}});
        }
    }
    for (Index& ix : indexes) {
        sqlite::Statement list(*db, "SELECT partial FROM pragma_index_list(?) WHERE name = ?");
        list.BindText(1, name);
        list.BindText(2, ix.name);
        // A unique index is also checked for keys held twice, in its own collation: SQLite's check.
        if (!list.Step() || list.ColumnInt(0) != 0) plain = false;
        sqlite::Statement unique(*db, "SELECT \"unique\" FROM pragma_index_list(?) WHERE name = ?");
        unique.BindText(1, name);
        unique.BindText(2, ix.name);
        if (unique.Step() && unique.ColumnInt(0) != 0) plain = false;
        sqlite::Statement info(*db, "SELECT cid, name FROM pragma_index_info(?) ORDER BY seqno");
        info.BindText(1, ix.name);
        while (info.Step()) {
            if (info.ColumnInt(0) < 0) plain = false;  // an expression
            ix.columns.push_back(info.ColumnBytes(1));
        }
        if (ix.columns.empty()) plain = false;
    }
    if (!plain) return FullCheckOk(*db);
    if (indexes.empty()) return quickCheckOk();

    std::random_device rd;
    const std::array<std::uint64_t, 2> key{(std::uint64_t(rd()) << 32) ^ rd(), (std::uint64_t(rd()) << 32) ^ rd()};
    const auto columnsOf = [](const Index& ix) {
        std::string out;
        for (const auto& c : ix.columns) out += sqlite::QuoteIdentifier(c) + ", ";
        return out + "rowid";
    };
    const std::size_t n = indexes.size();
    Sums tableSums{std::vector<std::uint64_t>(n), std::vector<std::uint64_t>(n)};
    Sums indexSums{std::vector<std::uint64_t>(n), std::vector<std::uint64_t>(n)};
    const std::string quoted = sqlite::QuoteIdentifier(name);

    // The quick check runs on this thread while two more, each through its own connection, read
    // the indexes and the table (once for all of them). A damaged file only makes SQLite report
    // it, to any of the readers.
    struct Scan {
        std::string columns, from;
        std::size_t first;
        std::vector<int> ends;
    };
    const auto reader = [&file, &key](Sums* sums, std::exception_ptr* failure, std::vector<Scan> scans) {
        return std::thread([&file, &key, sums, failure, scans = std::move(scans)] {
            try {
                auto rdb = detail::OpenOutside(file);
                const RowHasher hasher(key);
                for (const Scan& scan : scans) SumRows(*rdb, scan.columns, scan.from, {&hasher, scan.first, &scan.ends, sums});
            } catch (...) {
                *failure = std::current_exception();
            }
        });
    };
    std::vector<Scan> indexScans;
    Scan tableScan{"", "FROM " + quoted + " NOT INDEXED", 0, {}};
    int columns = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int width = static_cast<int>(indexes[i].columns.size()) + 1;
        indexScans.push_back(
            {columnsOf(indexes[i]), "FROM " + quoted + " INDEXED BY " + sqlite::QuoteIdentifier(indexes[i].name), i, {width}});
        tableScan.columns += (i ? ", " : "") + columnsOf(indexes[i]);
        tableScan.ends.push_back(columns += width);
    }
    std::exception_ptr indexFailure, tableFailure;
    bool quickOk = false;
    {
        struct Joined {
            std::thread a, b;
            ~Joined() {
                a.join();
                b.join();
            }
        } readers{reader(&indexSums, &indexFailure, indexScans), reader(&tableSums, &tableFailure, {tableScan})};
        quickOk = quickCheckOk();
    }
    if (!quickOk) return false;
    if (indexFailure) std::rethrow_exception(indexFailure);
    if (tableFailure) std::rethrow_exception(tableFailure);
    return tableSums.count == indexSums.count && tableSums.sum == indexSums.sum;
}

}  // namespace qwyn::db
