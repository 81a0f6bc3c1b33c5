/*
 * Builds one-table SQLite test databases with indexes and damages them in ways the integrity
 * checks should catch. MakeBaseTable writes a seeded table; DamageTable then applies one damage,
 * or two a quarter of the time, either by editing page bytes in place (parsing b-tree headers,
 * cell pointers, varints and index records itself) or by rewriting schema text around an ordinary
 * statement so an index no longer matches its table. SqliteAccepts reports whether quick_check or
 * integrity_check still answers ok. Each helper opens and closes its own connection, so schema and
 * pages are read afresh, and all randomness comes from the caller's mt19937.
 */
#include "integrity/damaged_tables.hpp"

#include <sqlite3.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qwyn::test {

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

struct Column {
    std::string name, type;  // type as declared, collation included
};
struct IndexDef {
    std::string name, columns;  // columns as in its CREATE statement
    std::string first;          // its first key column
};
// One test table: columns in CREATE order, its indexes, and a column no index holds, which
// ExtraField adds.
struct Schema {
    std::string table;
    std::vector<Column> columns;
    std::vector<IndexDef> indexes;
    std::string extra;  // a column no index holds
};

// Mixed gets loosely typed columns with collations and descending index keys; every other
// BaseTable, SmallPages included, gets Detail. In both the first column is the rowid alias, which
// Disagreement uses.
Schema SchemaOf(BaseTable base) {
    if (base == BaseTable::Mixed)
        return {"Mixed",
                {{"id", "INTEGER PRIMARY KEY"}, {"a", "TEXT COLLATE NOCASE"}, {"b", "REAL"}, {"c", "TEXT"}, {"d", ""},
                 {"e", "NUMERIC"}},
                {{"MxA", "\"a\"", "a"}, {"MxCB", "\"c\" COLLATE RTRIM DESC, \"b\"", "c"}, {"MxDE", "\"d\", \"e\" DESC", "d"}},
                "e"};
    return {"Detail",
            {{"DtID", "INTEGER PRIMARY KEY"}, {"DtDay", "REAL"}, {"DtCatName", "TEXT"}, {"DtCatDesc", "TEXT"},
             {"DtAmount", "REAL"}, {"DtMemo", "TEXT"}},
            {{"DtDayIdx", "\"DtDay\"", "DtDay"}, {"DtCatIdx", "\"DtCatName\", \"DtCatDesc\"", "DtCatName"}},
            "DtAmount"};
}

// The type of column `blank` left out (its collation kept), so that values go in as given.
std::string TableSql(const Schema& s, const std::string& blank = "") {
    std::string sql = "CREATE TABLE \"" + s.table + "\" (";
    for (std::size_t i = 0; i < s.columns.size(); ++i) {
        std::string type = s.columns[i].type;
        // Example: blanking a in Mixed turns TEXT COLLATE NOCASE into COLLATE NOCASE, and blanking
        // d leaves the bare quoted name; with no declared type the column has no affinity, so a
        // bound '5' stays text.
        if (s.columns[i].name == blank) {
            const auto at = type.find("COLLATE");
            type = at == std::string::npos ? "" : type.substr(at);
        }
        // Names are double-quoted; only the first column goes without a leading comma.
        sql += (i ? ", \"" : "\"") + s.columns[i].name + "\"" + (type.empty() ? "" : " " + type);
    }
    return sql + ")";
}

std::string IndexSql(const Schema& s, const std::string& name, const std::string& columns) {
    return "CREATE INDEX \"" + name + "\" ON \"" + s.table + "\" (" + columns + ")";
}

// Owns one connection, closed on destruction; construction throws rather than leave a half-open
// handle.
class Db {
public:
    explicit Db(const fs::path& file, int flags = SQLITE_OPEN_READWRITE) {
        // sqlite3_open_v2 can hand back a handle even when it fails, so it is closed before
        // throwing.
        if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            throw std::runtime_error("cannot open " + file.string());
        }
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    sqlite3* get() const { return db_; }
    // Runs statements without reading rows; the error text is copied before being freed, and the
    // SQL is appended so a failure shows what ran.
    void Exec(const std::string& sql) const {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            const std::string what = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(what + " in: " + sql);
        }
    }

private:
    sqlite3* db_ = nullptr;
};

// Step returns true for a row and false once done; any other result code throws with the
// connection's message.
struct Stmt {
    sqlite3_stmt* st = nullptr;
    Stmt(const Db& db, const std::string& sql) {
        if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string(sqlite3_errmsg(db.get())) + " in: " + sql);
    }
    ~Stmt() { sqlite3_finalize(st); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    bool Step() const {
        const int rc = sqlite3_step(st);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(st)));
        return rc == SQLITE_ROW;
    }
};

// The explicit length keeps strings with embedded NULs whole, and SQLITE_TRANSIENT makes SQLite
// copy the bytes, so temporaries may be passed.
void BindText(const Stmt& s, int i, const std::string& v) { sqlite3_bind_text(s.st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }

constexpr double kTwo53 = 9007199254740992.0;

// Fills Detail with category names differing only by case or a trailing blank, empty strings and
// NULLs, and days that are mostly whole numbers stored as REAL.
void FillDetail(const Db& db, const Schema& s, std::mt19937& rng, int rows) {
    static const char* names[] = {"Food", "food", "Rent", "Car", "Gifts", "Gifts ", "", nullptr, "Utilities"};
    static const char* descs[] = {"Weekly", "Monthly", nullptr, ""};
    Stmt ins(db, "INSERT INTO \"" + s.table + "\" VALUES (NULL, ?, ?, ?, ?, ?)");
    const bool big = rng() % 4 == 0;  // REAL values at 2^53, which only SQLite's full check can judge
    for (int i = 0; i < rows; ++i) {
        // Out of 100: 0-1 give 2^53 when big is set and otherwise fall through; up to 3 a day
        // ending in .5 (42000.5 to 42004.5); 4 NULL; the rest a whole day from 42000 to 42039.
        const unsigned pick = rng() % 100;
        if (pick < 2 && big) sqlite3_bind_double(ins.st, 1, kTwo53);
        else if (pick < 4) sqlite3_bind_double(ins.st, 1, 42000.5 + rng() % 5);
        else if (pick < 5) sqlite3_bind_null(ins.st, 1);
        else sqlite3_bind_double(ins.st, 1, 42000 + rng() % 40);
        const char* name = names[rng() % std::size(names)];
        const char* desc = descs[rng() % std::size(descs)];
        name ? BindText(ins, 2, name) : (void)sqlite3_bind_null(ins.st, 2);
        desc ? BindText(ins, 3, desc) : (void)sqlite3_bind_null(ins.st, 3);
        // Amounts run from 0.00 to 999.99.
        sqlite3_bind_double(ins.st, 4, static_cast<double>(rng() % 100000) / 100.0);
        const unsigned memo = rng() % 20;
        // One memo in 20 is 1500 to 4499 copies of one letter, too long for one page; 7 in 20 are
        // NULL.
        if (memo == 0) BindText(ins, 5, std::string(1500 + rng() % 3000, static_cast<char>('a' + rng() % 26)));
        else if (memo < 8) sqlite3_bind_null(ins.st, 5);
        else BindText(ins, 5, "see receipt " + std::to_string(i));
        // Reset lets the prepared insert run again; every parameter is bound afresh each row, so
        // nothing carries over.
        ins.Step();
        sqlite3_reset(ins.st);
    }
}

// Fills Mixed with every storage class so the indexes must order across them: a draws strings
// differing only by case or after an embedded NUL, b mixes REAL and INTEGER, d mixes integers,
// reals, digit text and short blobs.
void FillMixed(const Db& db, const Schema& s, std::mt19937& rng, int rows) {
    static const std::string as[] = {"apple", "Apple", "APPLE", "banana", std::string("b\0c", 3), std::string("b\0d", 3),
                                     "Zed", "", "zed"};
    Stmt ins(db, "INSERT INTO \"" + s.table + "\" VALUES (NULL, ?, ?, ?, ?, ?)");
    const bool big = rng() % 4 == 0;
    for (int i = 0; i < rows; ++i) {
        if (rng() % 10 == 0) sqlite3_bind_null(ins.st, 1);
        else BindText(ins, 1, as[rng() % std::size(as)]);
        switch (rng() % 5) {
        case 0: sqlite3_bind_double(ins.st, 2, big ? kTwo53 : 3.0); break;
        case 1: sqlite3_bind_int64(ins.st, 2, static_cast<std::int64_t>(rng() % 7)); break;
        default: sqlite3_bind_double(ins.st, 2, static_cast<double>(rng() % 1000) / 8.0);
        }
        // Long keys spill to overflow pages; some differ only in trailing blanks.
        std::string c(rng() % 4 == 0 ? 1000 + rng() % 3000 : rng() % 12, static_cast<char>('a' + rng() % 3));
        // A third of them get one to three trailing blanks, which MxCB's RTRIM collation ignores.
        if (rng() % 3 == 0) c += std::string(rng() % 3 + 1, ' ');
        BindText(ins, 3, c);
        const int v = static_cast<int>(rng() % 6);
        switch (rng() % 6) {
        case 0: sqlite3_bind_int64(ins.st, 4, v); break;
        case 1: sqlite3_bind_double(ins.st, 4, v); break;
        case 2: sqlite3_bind_double(ins.st, 4, v + 0.25); break;
        case 3: BindText(ins, 4, std::to_string(v)); break;
        // v % 4 gives the blob length, so v of 0 or 4 binds an empty blob.
        case 4: sqlite3_bind_blob(ins.st, 4, "\x01\x02\x03", v % 4, SQLITE_TRANSIENT); break;
        default: sqlite3_bind_null(ins.st, 4);
        }
        // e has NUMERIC affinity, so digit text is stored as a number while n/a stays text.
        switch (rng() % 3) {
        case 0: BindText(ins, 5, std::to_string(rng() % 9)); break;
        case 1: sqlite3_bind_double(ins.st, 5, static_cast<double>(rng() % 9) + 0.5); break;
        default: BindText(ins, 5, "n/a");
        }
        ins.Step();
        sqlite3_reset(ins.st);
    }
}

Bytes ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
void WriteAll(const fs::path& file, const Bytes& b) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A big-endian 16-bit field, as the file format stores them.
std::uint32_t Be16(const unsigned char* p) { return (std::uint32_t(p[0]) << 8) | p[1]; }

// Decodes a varint of at most 9 bytes into v and returns the bytes used, or 0 if end comes first;
// the first eight bytes give 7 bits each and the ninth all 8, e.g. 0x81 0x00 gives (1<<7)|0 = 128
// in 2 bytes.
std::size_t VarintAt(const unsigned char* p, std::size_t end, std::uint64_t& v) {
    v = 0;
    for (std::size_t i = 0; i < 9 && i < end; ++i) {
        if (i == 8) {
            v = (v << 8) | p[i];
            return 9;
        }
        v = (v << 7) | (p[i] & 0x7f);
        if (!(p[i] & 0x80)) return i + 1;
    }
    return 0;
}

// A b-tree page of the file as dbstat lists it.
struct Page {
    std::uint32_t no;
    bool index;  // of an index, else of the table (or the schema)
};

// The whole file in memory; pages are numbered from 1, each pageSize bytes, of which the first
// usable hold b-tree content.
struct File {
    Bytes bytes;
    std::uint32_t pageSize = 0, usable = 0;
    std::vector<Page> pages;  // b-tree pages, page 1 left out

    unsigned char* At(std::uint32_t pgno) { return bytes.data() + std::size_t(pgno - 1) * pageSize; }
    // Page 1 begins with the 100-byte database header, so its b-tree header starts at 100.
    std::size_t Header(std::uint32_t pgno) const { return pgno == 1 ? 100 : 0; }
    // Page type byte: 2 interior index, 5 interior table, 10 leaf index, 13 leaf table.
    unsigned Type(std::uint32_t pgno) { return At(pgno)[Header(pgno)]; }
    // The cell count sits at bytes 3 and 4 of the b-tree header.
    std::size_t Cells(std::uint32_t pgno) { return Be16(At(pgno) + Header(pgno) + 3); }
    bool Interior(std::uint32_t pgno) { return Type(pgno) == 2 || Type(pgno) == 5; }
    // Offset of the i-th cell pointer in the page.
    std::size_t PointerAt(std::uint32_t pgno, std::size_t i) { return Header(pgno) + (Interior(pgno) ? 12 : 8) + 2 * i; }
    // Sane guards later reads: a known page type and a cell pointer array ending within the usable
    // area, so a damaged header cannot send pointer reads past the page.
    bool Sane(std::uint32_t pgno) {
        const unsigned t = Type(pgno);
        return (t == 2 || t == 5 || t == 10 || t == 13) && PointerAt(pgno, Cells(pgno)) <= usable;
    }
};

File Load(const fs::path& file, const Schema& s) {
    File f;
    f.bytes = ReadAll(file);
    // A stored 1 means 65536, which does not fit in 16 bits; byte 20 is the reserved space at each
    // page's end.
    f.pageSize = Be16(f.bytes.data() + 16) == 1 ? 65536 : Be16(f.bytes.data() + 16);
    f.usable = f.pageSize - f.bytes[20];
    Db db(file, SQLITE_OPEN_READONLY);
    // dbstat names the b-tree each page belongs to; overflow pages and page 1 are left out.
    Stmt st(db, "SELECT name, pageno FROM dbstat WHERE pagetype != 'overflow' AND pageno > 1");
    while (st.Step()) {
        const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st.st, 0));
        bool index = false;
        // Pages of a named index count as index pages; those of the table and the schema do not.
        for (const IndexDef& ix : s.indexes) index = index || ix.name == name;
        // A damaged file can list pages it does not have.
        const auto no = sqlite3_column_int64(st.st, 1);
        if (no > 1 && static_cast<std::uint64_t>(no) * f.pageSize <= f.bytes.size())
            f.pages.push_back({static_cast<std::uint32_t>(no), index});
    }
    return f;
}

// Only pages passing Sane are offered, so callers may read their cell counts and pointers.
template <class Pred>
std::vector<std::uint32_t> PagesWhere(File& f, Pred pred) {
    std::vector<std::uint32_t> out;
    for (const Page& p : f.pages)
        if (f.Sane(p.no) && pred(p)) out.push_back(p.no);
    return out;
}

// An index page two times in three, a table page otherwise.
std::vector<std::uint32_t> Targets(File& f, std::mt19937& rng, bool interiorOnly = false, bool leafOnly = false) {
    const bool wantIndex = rng() % 3 != 0;
    auto pick = PagesWhere(f, [&](const Page& p) {
        return p.index == wantIndex && (!interiorOnly || f.Interior(p.no)) && (!leafOnly || !f.Interior(p.no));
    });
    // If no page of the wanted side matches, either side will do; the result can still be empty.
    if (pick.empty())
        pick = PagesWhere(f, [&](const Page& p) { return (!interiorOnly || f.Interior(p.no)) && (!leafOnly || !f.Interior(p.no)); });
    return pick;
}

// Uniform pick; v must not be empty, which callers check first.
template <class T>
const T& Any(const std::vector<T>& v, std::mt19937& rng) { return v[rng() % v.size()]; }

void SwapBytes(unsigned char* a, unsigned char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) std::swap(a[i], b[i]);
}

// A leaf cell's size when its payload stays on the page, else 0.
std::size_t LeafCellSize(File& f, std::uint32_t pgno, std::size_t cell) {
    const unsigned char* p = f.At(pgno);
    std::uint64_t payload = 0, rowid = 0;
    // A table leaf cell (type 13) starts with payload size then rowid; an index leaf cell has only
    // the payload size.
    std::size_t n = VarintAt(p + cell, f.usable - cell, payload);
    if (f.Type(pgno) == 13) n += VarintAt(p + cell + n, f.usable - cell - n, rowid);
    // Largest payload kept on the page: for usable 4096, 4061 in a table leaf and (4084*64)/255-23
    // = 1002 in an index leaf; longer payloads spill and give 0 here.
    const std::uint64_t maxLocal = f.Type(pgno) == 13 ? f.usable - 35 : (f.usable - 12) * 64 / 255 - 23;
    // 0 too when the size varint does not parse or the cell would run past the usable area.
    if (n == 0 || payload > maxLocal || cell + n + payload > f.usable) return 0;
    return n + static_cast<std::size_t>(payload);
}

// The key of an index leaf cell (its record without the last field, the rowid), or "" when the
// payload spills or does not parse.
std::string KeyOf(File& f, std::uint32_t pgno, std::size_t cell) {
    const std::size_t size = LeafCellSize(f, pgno, cell);
    if (size == 0) return {};
    const unsigned char* p = f.At(pgno) + cell;
    std::uint64_t payload = 0;
    const std::size_t v = VarintAt(p, size, payload);
    const unsigned char* rec = p + v;
    std::uint64_t hsize = 0;
    // The record header: its own size, then one serial type per field.
    std::size_t at = VarintAt(rec, payload, hsize);
    if (at == 0 || hsize > payload) return {};
    std::vector<std::uint64_t> types;
    while (at < hsize) {
        std::uint64_t t = 0;
        const std::size_t n = VarintAt(rec + at, hsize - at, t);
        if (n == 0) return {};
        types.push_back(t);
        at += n;
    }
    if (types.empty()) return {};
    std::uint64_t last = types.back();
    // Body bytes for serial types 0 to 11; from 12 on it is (type-12)/2, covering text and blobs.
    static const int fixed[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
    const std::uint64_t lastSize = last < 12 ? fixed[last] : (last - 12) / 2;
    if (lastSize > payload - hsize) return {};
    // Field types after the header-size byte plus the body before the rowid, so two entries
    // compare equal only when every key field matches in type and bytes.
    std::string key(reinterpret_cast<const char*>(rec + 1), static_cast<std::size_t>(hsize - 1));
    key.pop_back();  // the rowid's type (one byte for every integer type)
    key.append(reinterpret_cast<const char*>(rec + hsize), static_cast<std::size_t>(payload - hsize - lastSize));
    return key;
}

// Loads the file, applies one damage of the given kind to its bytes, writes them back and
// describes what was done; it returns empty when no page suits the kind.
std::string PageDamage(const fs::path& file, BaseTable base, std::mt19937& rng, unsigned kind) {
    File f = Load(file, SchemaOf(base));
    std::string what;
    switch (kind) {
    case 0: {  // a byte flipped, or one bit of it
        const auto pages = Targets(f, rng);
        if (pages.empty()) return {};
        const std::uint32_t pg = Any(pages, rng);
        std::size_t at = rng() % f.pageSize;
        // Half of them inside a cell, where the quick check does not look at an index's keys.
        if (rng() % 2 && f.Cells(pg) > 0) {
            const std::size_t cell = Be16(f.At(pg) + f.PointerAt(pg, rng() % f.Cells(pg)));
            // A cell offset past the usable area leaves the random spot; otherwise the spot falls
            // in the cell's first 24 bytes.
            if (cell < f.usable) at = std::min<std::size_t>(cell + rng() % 24, f.usable - 1);
        }
        // Half the time one bit, else a value from 1 to 255, so the byte always changes.
        const unsigned char x = rng() % 2 ? static_cast<unsigned char>(1u << (rng() % 8)) : static_cast<unsigned char>(1 + rng() % 255);
        f.At(pg)[at] ^= x;
        what = "byte " + std::to_string(at) + " of page " + std::to_string(pg) + " flipped";
        break;
    }
    case 1:
    case 2: {  // two cell pointers swapped, any two or neighbours
        auto pages = Targets(f, rng);
        // Pages with fewer than two cells have nothing to swap.
        std::erase_if(pages, [&](std::uint32_t p) { return f.Cells(p) < 2; });
        if (pages.empty()) return {};
        const std::uint32_t pg = Any(pages, rng);
        // Kind 2 picks i below n-1 so that j=i+1 exists; kind 1 draws j anywhere and moves it off
        // i, e.g. n=3 with i=j=2 gives j=0.
        const std::size_t n = f.Cells(pg), i = rng() % (kind == 1 ? n : n - 1);
        std::size_t j = kind == 1 ? rng() % n : i + 1;
        if (j == i) j = (i + 1) % n;
        SwapBytes(f.At(pg) + f.PointerAt(pg, i), f.At(pg) + f.PointerAt(pg, j), 2);
        what = "cell pointers " + std::to_string(i) + " and " + std::to_string(j) + " of page " + std::to_string(pg) + " swapped";
        break;
    }
    case 3: {  // two cells of one size swapped where they lie
        // Up to eight page draws, stopping once a swap is made.
        for (int tries = 0; tries < 8 && what.empty(); ++tries) {
            // Leaf pages only, whose cells hold no child pointers.
            const auto pages = Targets(f, rng, false, true);
            if (pages.empty()) return {};
            const std::uint32_t pg = Any(pages, rng);
            std::map<std::size_t, std::vector<std::size_t>> bySize;
            for (std::size_t i = 0; i < f.Cells(pg); ++i) {
                const std::size_t cell = Be16(f.At(pg) + f.PointerAt(pg, i));
                if (cell >= f.usable) continue;
                // Only cells wholly on the page are grouped by size, so swapping two of one size
                // exchanges their contents exactly, keeps every pointer valid and changes their
                // order.
                if (const std::size_t size = LeafCellSize(f, pg, cell)) bySize[size].push_back(cell);
            }
            std::vector<std::pair<std::size_t, std::vector<std::size_t>>> pairs;
            for (auto& [size, cells] : bySize)
                if (cells.size() >= 2) pairs.emplace_back(size, cells);
            if (pairs.empty()) continue;
            const auto& [size, cells] = Any(pairs, rng);
            // b never equals a: for 3 cells and a=2, b is (3+0)%3=0 or (3+1)%3=1.
            const std::size_t a = rng() % cells.size(), b = (a + 1 + rng() % (cells.size() - 1)) % cells.size();
            SwapBytes(f.At(pg) + cells[a], f.At(pg) + cells[b], size);
            what = "two cells of page " + std::to_string(pg) + " swapped";
        }
        break;
    }
    case 4: {  // two child pointers of an interior page swapped
        const auto pages = Targets(f, rng, true);
        if (pages.empty()) return {};
        const std::uint32_t pg = Any(pages, rng);
        // The right-most child pointer at header offset 8, plus the 4-byte left child pointer that
        // starts each interior cell.
        std::vector<std::size_t> slots{f.Header(pg) + 8};
        for (std::size_t i = 0; i < f.Cells(pg); ++i) {
            const std::size_t cell = Be16(f.At(pg) + f.PointerAt(pg, i));
            if (cell + 4 <= f.usable) slots.push_back(cell);
        }
        if (slots.size() < 2) return {};
        const std::size_t a = rng() % slots.size(), b = (a + 1 + rng() % (slots.size() - 1)) % slots.size();
        SwapBytes(f.At(pg) + slots[a], f.At(pg) + slots[b], 4);
        what = "two child pointers of page " + std::to_string(pg) + " swapped";
        break;
    }
    case 5:
    case 6: {  // two pages swapped, or one copied over another
        const auto pages = Targets(f, rng);
        if (pages.size() < 2) return {};
        const std::uint32_t a = Any(pages, rng);
        std::uint32_t b = Any(pages, rng);
        // Drawing the same page twice gives up rather than draw again.
        if (a == b) return {};
        // Kind 6 leaves a's bytes in both a and b.
        if (kind == 5) SwapBytes(f.At(a), f.At(b), f.pageSize);
        else std::memcpy(f.At(b), f.At(a), f.pageSize);
        what = std::string(kind == 5 ? "pages swapped: " : "page copied over another: ") + std::to_string(a) + ", " + std::to_string(b);
        break;
    }
    default: {  // two neighbouring index entries of one key, rowids out of order
        std::vector<std::pair<std::uint32_t, std::size_t>> found;
        // Index leaf pages only; entries of one key are ordered by their trailing rowid, so
        // swapping two such neighbours breaks only that order while keys stay sorted.
        for (const std::uint32_t pg : PagesWhere(f, [&](const Page& p) { return p.index && f.Type(p.no) == 10; })) {
            for (std::size_t i = 0; i + 1 < f.Cells(pg); ++i) {
                const std::size_t c1 = Be16(f.At(pg) + f.PointerAt(pg, i)), c2 = Be16(f.At(pg) + f.PointerAt(pg, i + 1));
                if (c1 >= f.usable || c2 >= f.usable) continue;
                const std::string k1 = KeyOf(f, pg, c1);
                // An empty key means the payload spilled or did not parse, and never counts as a
                // match.
                if (!k1.empty() && k1 == KeyOf(f, pg, c2)) found.emplace_back(pg, i);
            }
        }
        if (found.empty()) return {};
        const auto [pg, i] = Any(found, rng);
        SwapBytes(f.At(pg) + f.PointerAt(pg, i), f.At(pg) + f.PointerAt(pg, i + 1), 2);
        what = "two index entries of one key swapped on page " + std::to_string(pg);
    }
    }
    WriteAll(file, f.bytes);
    return what;
}

// Runs sql with the schema writable (the table's own connection closed before and after).
void EditSchema(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& nameToSql) {
    Db db(file);
    // Defensive mode would refuse writes to sqlite_master even with writable_schema on.
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
    db.Exec("PRAGMA writable_schema = ON");
    for (const auto& [name, sql] : nameToSql) {
        // Only the sql text changes; the b-trees stay as they are and are read under the new text
        // once a later connection loads the schema.
        Stmt st(db, "UPDATE sqlite_master SET sql = ? WHERE name = ?");
        BindText(st, 1, sql);
        BindText(st, 2, name);
        st.Step();
    }
}

// An index built with one field more than its definition says, in front or behind.
std::string ExtraField(const fs::path& file, BaseTable base, std::mt19937& rng) {
    const Schema s = SchemaOf(base);
    const IndexDef& ix = Any(s.indexes, rng);
    const bool front = rng() % 2;
    const std::string more = "\"" + s.extra + "\"";
    // The definition is widened, the index rebuilt under it by a new connection, and the old text
    // put back, so every stored entry carries one field its definition lacks.
    EditSchema(file, {{ix.name, IndexSql(s, ix.name, front ? more + ", " + ix.columns : ix.columns + ", " + more)}});
    Db(file).Exec("REINDEX \"" + ix.name + "\"");
    EditSchema(file, {{ix.name, IndexSql(s, ix.name, ix.columns)}});
    return "index " + ix.name + " holds a field more " + (front ? "in front" : "behind");
}

// One row's value of an index's first column changed in the table while the index keeps the old.
std::string Disagreement(const fs::path& file, BaseTable base, std::mt19937& rng) {
    const Schema s = SchemaOf(base);
    const IndexDef& ix = Any(s.indexes, rng);
    const std::string col = "\"" + ix.first + "\"";
    std::vector<std::int64_t> rowids;
    std::int64_t at2p53 = 0;
    {
        Db db(file, SQLITE_OPEN_READONLY);
        // Also notes a row whose column equals 2^53; with several, the last one read.
        Stmt st(db, "SELECT rowid, " + col + " = 9007199254740992.0 FROM \"" + s.table + "\"");
        while (st.Step()) {
            rowids.push_back(sqlite3_column_int64(st.st, 0));
            if (sqlite3_column_int(st.st, 1)) at2p53 = rowids.back();
        }
    }
    if (rowids.empty()) return {};
    std::int64_t rowid = Any(rowids, rng);
    // One value of each storage class; index 5 is 2^53+1 as an integer.
    static const char* kinds[] = {"NULL", "''", "5", "5.0", "'5'", "9007199254740993", "'other'", "x'05'"};
    const unsigned k = rng() % std::size(kinds);
    // With that value the row at 2^53 is chosen, so old and new values differ by one.
    if (k == 5 && at2p53) rowid = at2p53;
    // Every index pointed at the rowid meanwhile, so that the update leaves them all as they were.
    std::vector<std::pair<std::string, std::string>> aside{{s.table, TableSql(s, ix.first)}}, back{{s.table, TableSql(s)}};
    for (const IndexDef& other : s.indexes) {
        aside.emplace_back(other.name, IndexSql(s, other.name, "\"" + s.columns[0].name + "\""));
        back.emplace_back(other.name, IndexSql(s, other.name, other.columns));
    }
    // aside also blanks the column's declared type, so the UPDATE stores the value as written,
    // e.g. '5' stays text in a REAL column.
    EditSchema(file, aside);
    Db(file).Exec("UPDATE \"" + s.table + "\" SET " + col + " = " + kinds[k] + " WHERE rowid = " + std::to_string(rowid));
    // back restores every definition, leaving the index entries holding the old value.
    EditSchema(file, back);
    return std::string("row ") + std::to_string(rowid) + "'s " + ix.first + " set to " + kinds[k] + " behind index " + ix.name;
}

}  // namespace

std::string BaseTableName(BaseTable base) { return SchemaOf(base).table; }

// The same seed gives the same rows; SmallPages gets 512-byte pages, so the same rows need more
// pages and overflow. The page size is set before the first table exists.
void MakeBaseTable(const fs::path& file, BaseTable base, std::uint32_t seed) {
    const Schema s = SchemaOf(base);
    std::mt19937 rng(seed);
    Db db(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.Exec(base == BaseTable::SmallPages ? "PRAGMA page_size = 512" : "PRAGMA page_size = 4096");
    // Schema and rows go in as one transaction.
    db.Exec("BEGIN");
    db.Exec(TableSql(s));
    // One index before the rows and the rest after, so that their pages lie both ways.
    db.Exec(IndexSql(s, s.indexes[0].name, s.indexes[0].columns));
    // 150 to 599 rows.
    const int rows = 150 + static_cast<int>(rng() % 450);
    if (base == BaseTable::Mixed) FillMixed(db, s, rng, rows);
    else FillDetail(db, s, rng, rows);
    for (std::size_t i = 1; i < s.indexes.size(); ++i) db.Exec(IndexSql(s, s.indexes[i].name, s.indexes[i].columns));
    db.Exec("COMMIT");
}

std::string DamageTable(const fs::path& file, BaseTable base, std::mt19937& rng) {
    std::string what;
    // One damage, or two in a quarter of the calls.
    const int times = rng() % 4 == 0 ? 2 : 1;
    for (int i = 0; i < times; ++i) {
        // Page damage half of the time; the rest makes an index disagree with its table.
        static constexpr unsigned kKinds[] = {0, 0, 0, 1, 2, 2, 3, 4, 5, 6, 7, 7, 7, 8, 8, 9, 9, 9, 9, 9};
        // Values up to 7 are page-damage kinds, 8 adds an index field, 9 changes a row behind its
        // index; repeated entries weight the draw.
        const unsigned kind = kKinds[rng() % std::size(kKinds)];
        std::string one;
        // A second damage may find the file too damaged to go about it; the first one stands.
        try {
            if (kind <= 7) one = PageDamage(file, base, rng, kind);
            else if (kind == 8) one = ExtraField(file, base, rng);
            else one = Disagreement(file, base, rng);
        } catch (const std::exception& e) {
            // A failure on the first damage propagates; a later one is noted in the text instead.
            if (what.empty()) throw;
            one = std::string("(a further damage failed: ") + e.what() + ")";
        }
        // A damage that found nothing to do adds nothing, so the result can be empty.
        if (!one.empty()) what += (what.empty() ? "" : "; ") + one;
    }
    return what;
}

// Opens the file read-only through a URI and runs quick_check or integrity_check; failing to open
// or prepare counts as rejection.
bool SqliteAccepts(const fs::path& file, bool quick) {
    sqlite3* db = nullptr;
    const std::string uri = "file:" + file.string() + "?mode=ro";
    // The handle is closed even when opening fails, and hold closes a good one on every return.
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> hold(
        sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK ? db : (sqlite3_close(db), nullptr),
        sqlite3_close);
    if (!hold) return false;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, quick ? "PRAGMA quick_check" : "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK) return false;
    bool ok = sqlite3_step(st) == SQLITE_ROW && std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok") == 0;
    // ok must be the only row, so the next step has to report done.
    if (ok) ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
    return ok;
}

}  // namespace qwyn::test
