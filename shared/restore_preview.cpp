/*
 * Compares each live table with its copy in an unpacked archive while keeping only a key, a 64-bit
 * hash and a date per row, not the rows themselves. ReadSide opens one file read-only and
 * registers an aggregate function whose step turns every row into a Row, then runs a single SELECT
 * through it. ReadLiveRows reads the live side first, and PreviewTable starts that read on another
 * thread. CompareWithCopy then reads the copy over the live table's field list, sorts both sides
 * and walks them together to count rows only now, only in the archive, and changed. PreviewRestore
 * does this for each table of BackupTables in order, and the RestorePreview methods turn the
 * counts into a summary, per-table lines or JSON.
 */
#include "shared/restore_preview.hpp"

#include "platform/ascii.hpp"
#include "platform/sqlite.hpp"
#include "shared/archive_check.hpp"
#include "shared/backup_tables.hpp"
#include "shared/helpers.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <future>

namespace qwyn {

namespace fs = std::filesystem;

namespace {

using Row = LiveRows::Row;
using Side = LiveRows;
using Field = LiveRows::Field;

// Folds v into the running hash h with an add-and-shift combine, then a multiply and xor-shift
// that spread each input bit over the result; the order of calls matters, so the same values in
// another field order hash differently.
std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdULL;
    return h ^ (h >> 33);
}

std::uint64_t HashValue(sqlite3_value* v, std::uint64_t h) {
    const int type = sqlite3_value_type(v);
    // The storage class goes in first, so integer 1, real 1.0 and text "1" hash apart, and a NULL
    // adds only its type.
    h = Mix(h, static_cast<std::uint64_t>(type));
    switch (type) {
    case SQLITE_INTEGER:
        return Mix(h, static_cast<std::uint64_t>(sqlite3_value_int64(v)));
    case SQLITE_FLOAT: {
        // The value, not how it is stored: 0 and -0 are the same amount.
        const double d = sqlite3_value_double(v);
        std::uint64_t bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        // d == 0 holds for both +0 and -0, so both fold as 0; every other real folds by its bit
        // pattern.
        return Mix(h, d == 0 ? 0 : bits);
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
        // Text and blob are hashed by their bytes, the length first, so that "ab","c" and "a","bc"
        // across two fields differ. The bytes go in as 8-byte words, then a zero-padded tail: 11
        // bytes give one word (bytes 0 to 7) and a 3-byte tail. Empty data skips both copies and
        // folds a tail of 0.
        const auto* p = static_cast<const unsigned char*>(sqlite3_value_blob(v));
        const auto n = static_cast<std::size_t>(sqlite3_value_bytes(v));
        h = Mix(h, n);
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            h = Mix(h, w);
        }
        std::uint64_t tail = 0;
        if (i < n) std::memcpy(&tail, p + i, n - i);
        return Mix(h, tail);
    }
    default:
        return h;
    }
}

// True when the declared type contains "real" and the name ends in "date" or "day", case aside:
// EntryDate REAL and Birthday REAL count, while EntryDate TEXT does not.
bool IsDateField(const std::string& name, const std::string& type) {
    const std::string n = ascii::Lower(name), t = ascii::Lower(type);
    const auto endsWith = [&](const char* s) { return n.size() >= std::strlen(s) && n.compare(n.size() - std::strlen(s), std::string::npos, s) == 0; };
    return t.find("real") != std::string::npos && (endsWith("date") || endsWith("day"));
}


std::vector<Field> FieldsOf(sqlite::Database& db, const std::string& table) {
    std::vector<Field> out;
    sqlite::Statement st(db, "SELECT name, type, pk FROM pragma_table_info(?) ORDER BY cid");
    st.BindText(1, table);
    int keys = 0;
    while (st.Step()) {
        out.push_back({st.ColumnBytes(0), st.ColumnBytes(1), st.ColumnInt(2) != 0});
        keys += st.ColumnInt(2) != 0;
    }
    // Only a lone INTEGER PRIMARY KEY is the rowid, which a copy keeps.
    for (Field& f : out)
        if (f.key && (keys != 1 || ascii::Lower(f.type) != "integer")) f.key = false;
    return out;
}

// Reads one side: the live table's fields (want) from the table of file, those it lacks as NULL.
Side ReadSide(const fs::path& file, const std::string& table, const std::vector<Field>& want, const std::string& key,
              bool outside) {
    // The archive's copy is opened immutable, so SQLite takes no locks on it and looks for no
    // journal beside it; the live file is opened plain read-only, so its locking and journal still
    // apply.
    sqlite::Database db(sqlite::FileUri(file, outside ? "mode=ro&immutable=1" : "mode=ro"),
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    db.Harden();
    const std::vector<Field> have = FieldsOf(db, table);
    const auto has = [&](const std::string& name) {
        return std::any_of(have.begin(), have.end(), [&](const Field& f) { return ascii::EqualsNoCase(f.name, name); });
    };
    // The aggregate's first argument is always the key, or NULL when there is none or this file
    // lacks it; sqlite3_value_int64 then gives 0 for every row. The other fields follow in the
    // live table's order, each one this file lacks as NULL, so both sides hash the same list.
    std::string columns = key.empty() || !has(key) ? "NULL" : sqlite::QuoteIdentifier(key);
    std::vector<bool> date;
    for (const Field& f : want) {
        if (f.name == key) continue;
        columns += ", " + (has(f.name) ? sqlite::QuoteIdentifier(f.name) : std::string("NULL"));
        // date[k] marks whether argument k + 1 is a date field; step reads it with index c - 1.
        date.push_back(IsDateField(f.name, f.type));
    }
    Side side;
    // keyed is true only when the live table has a key and this file holds that field.
    side.keyed = !key.empty() && has(key);
    // An aggregate over the rows, so that SQLite hands each row's values over without a step back
    // to the caller for every row.
    struct Target {
        Side* side;
        const std::vector<bool>* date;
    } target{&side, &date};
    // Runs once per row. Each field from the second on is hashed in order from a fixed seed. The
    // row's date is the largest non-NULL value among its date fields, and newest is the largest
    // over all rows; a row without any date keeps NaN and never touches newest.
    const auto step = [](sqlite3_context* ctx, int argc, sqlite3_value** argv) {
        auto* t = static_cast<Target*>(sqlite3_user_data(ctx));
        Row row;
        row.date = std::numeric_limits<double>::quiet_NaN();
        row.key = sqlite3_value_int64(argv[0]);
        std::uint64_t h = 0x243f6a8885a308d3ULL;
        for (int c = 1; c < argc; ++c) {
            h = HashValue(argv[c], h);
            if ((*t->date)[static_cast<std::size_t>(c - 1)] && sqlite3_value_type(argv[c]) != SQLITE_NULL) {
                const double d = sqlite3_value_double(argv[c]);
                if (std::isnan(row.date) || d > row.date) row.date = d;
            }
        }
        row.hash = h;
        if (!std::isnan(row.date) && (!t->side->newest || row.date > *t->side->newest)) t->side->newest = row.date;
        t->side->rows.push_back(row);
    };
    // The aggregate's own value is never used; only what step appends to the side matters.
    const auto final = [](sqlite3_context* ctx) { sqlite3_result_null(ctx); };
    // nArg -1 accepts any number of arguments. The user data points at target, which lives in this
    // frame and outlasts the statement below; the function is registered on this connection only.
    const int rc = sqlite3_create_function_v2(db.Handle(), "qwyn_preview_row", -1, SQLITE_UTF8, &target, nullptr, step,
                                              final, nullptr);
    if (rc != SQLITE_OK) throw sqlite::Error(rc, sqlite3_errstr(rc));
    // The query yields one aggregate row, and stepping it to the end makes SQLite feed every table
    // row to step.
    sqlite::Statement st(db, "SELECT qwyn_preview_row(" + columns + ") FROM " + sqlite::QuoteIdentifier(table));
    while (st.Step()) {
    }
    return side;
}

// Puts a comma before digit i whenever the digits from i to the end number a multiple of three:
// 1234567 gets commas before the 2 and the 5, giving "1,234,567".
std::string Number(std::uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// 1 gives "1 row"; 0 and 2 give "0 rows" and "2 rows".
std::string Plural(std::uint64_t n, const char* one, const char* many) { return Number(n) + " " + (n == 1 ? one : many); }

std::string Day(double date) { return FormatDateOrBlank("mm/dd/yyyy", date, '/'); }

// Puts a backslash before each quote and backslash, so a"b becomes "a\"b" in quotes.
std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// The fields are read on a connection of their own, closed before ReadSide opens another. The key
// is the field FieldsOf left marked, which is at most one: the lone INTEGER PRIMARY KEY.
LiveRows ReadLiveRows(const fs::path& liveFile, const std::string& table) {
    std::vector<Field> fields;
    {
        sqlite::Database db(sqlite::FileUri(liveFile, "mode=ro"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
        fields = FieldsOf(db, table);
    }
    std::string key;
    for (const Field& f : fields)
        if (f.key) key = f.name;
    LiveRows live = ReadSide(liveFile, table, fields, key, false);
    live.table = table;
    live.fields = std::move(fields);
    live.key = key;
    return live;
}

// now is taken by value so its rows can be sorted in place.
TablePreview CompareWithCopy(LiveRows now, const fs::path& copy, const std::string& copyTable) {
    Side archive = ReadSide(copy, copyTable, now.fields, now.key, true);
    TablePreview p;
    p.table = now.table;
    p.rowsNow = now.rows.size();
    p.rowsArchive = archive.rows.size();
    p.newestNow = now.newest;
    p.newestArchive = archive.newest;
    // A copy without the key field is compared by content alone.
    p.byKey = now.keyed && archive.keyed;
    // A row found only now counts as newer when its date is past the archive's newest date; when
    // the archive has no dates, no row does.
    const auto newer = [&](const Row& r) { return p.newestArchive && !std::isnan(r.date) && r.date > *p.newestArchive; };
    // Rows are ordered by key when both sides are keyed, else by hash, so equal content lies
    // together and the walk pairs it as a multiset: hashes {5,5,9} now and {5,9,9} in the archive
    // give one row only now and one only in the archive.
    const auto order = [&](const Row& a, const Row& b) { return p.byKey ? a.key < b.key : a.hash < b.hash; };
    // A table read in key order needs no sorting.
    if (!std::is_sorted(now.rows.begin(), now.rows.end(), order)) std::sort(now.rows.begin(), now.rows.end(), order);
    if (!std::is_sorted(archive.rows.begin(), archive.rows.end(), order))
        std::sort(archive.rows.begin(), archive.rows.end(), order);
    // A merge of two sorted lists: a head smaller than the other side's head is that side's alone,
    // and equal heads are a pair.
    std::size_t i = 0, j = 0;
    while (i < now.rows.size() || j < archive.rows.size()) {
        if (j == archive.rows.size() || (i < now.rows.size() && order(now.rows[i], archive.rows[j]))) {
            ++p.onlyNow;
            if (newer(now.rows[i])) ++p.removedNewer;
            ++i;
        } else if (i == now.rows.size() || order(archive.rows[j], now.rows[i])) {
            ++p.onlyArchive;
            ++j;
        } else {
            // Rows paired by hash have equal hashes by construction, so changed grows only when
            // rows are matched by key.
            if (now.rows[i].hash != archive.rows[j].hash) ++p.changed;
            ++i;
            ++j;
        }
    }
    return p;
}

TablePreview PreviewTable(const fs::path& liveFile, const std::string& table, const fs::path& copy,
                          const std::string& copyTable) {
    // The live side on a thread of its own while the copy is read.
    std::future<LiveRows> live = std::async(std::launch::async, [&] { return ReadLiveRows(liveFile, table); });
    // live.get() waits for the reading thread and rethrows any exception it raised. It returns
    // before this function does, so liveFile and table, captured by reference, outlive the thread.
    return CompareWithCopy(live.get(), copy, copyTable);
}

// For each table, pairs the live file from conn with its copy in the unpacked archive, under the
// table's name inside that copy.
RestorePreview PreviewRestore(const db::Connection& conn, const UnpackedArchive& unpacked) {
    RestorePreview preview;
    for (const char* t : BackupTables)
        preview.tables.push_back(PreviewTable(conn.TableFile(t), t, unpacked.Copy(t), unpacked.InnerName(t)));
    return preview;
}

bool RestorePreview::Identical() const {
    return std::all_of(tables.begin(), tables.end(), [](const TablePreview& t) { return t.Same(); });
}

// The lead sentence comes only from the table named Detail, and only when some of its removed rows
// are dated past the archive's newest date: 3 such rows give "3 entries made since" plus that
// date, then "will be removed." The totals add up every table.
std::string RestorePreview::Summary() const {
    if (Identical()) return "The backup file holds the same data as you have now: restoring changes nothing.";
    std::uint64_t removed = 0, back = 0, changed = 0;
    std::string lead;
    for (const TablePreview& t : tables) {
        removed += t.onlyNow;
        back += t.onlyArchive;
        changed += t.changed;
        if (t.table == "Detail" && t.removedNewer > 0 && t.newestArchive)
            lead = Plural(t.removedNewer, "entry", "entries") + " made since " + Day(*t.newestArchive) + " will be removed. ";
    }
    return lead + "In all, the restore removes " + Plural(removed, "row", "rows") + ", brings back " + Number(back) +
           " and changes " + Number(changed) + ".";
}

std::string RestorePreview::Details() const {
    std::string out;
    for (const TablePreview& t : tables) {
        out += t.table + ": " + Number(t.rowsNow) + " rows now, " + Number(t.rowsArchive) + " in the backup";
        if (t.Same()) {
            out += ", the same";
        } else {
            out += "; removes " + Number(t.onlyNow) + ", brings back " + Number(t.onlyArchive);
            // The count of changes is shown only for tables matched by key, because content
            // matching never counts any.
            if (t.byKey) out += ", changes " + Number(t.changed);
        }
        if (t.newestNow || t.newestArchive)
            out += "; newest date " + (t.newestNow ? Day(*t.newestNow) : std::string("none")) + " now, " +
                   (t.newestArchive ? Day(*t.newestArchive) : std::string("none")) + " in the backup";
        out += ".\n";
    }
    return out;
}

// Counts go out as plain std::to_string digits without commas, so scripts can parse them; dates
// are mm/dd/yyyy strings or null.
std::string RestorePreview::Json() const {
    const auto date = [](const std::optional<double>& d) { return d ? JsonString(Day(*d)) : std::string("null"); };
    std::string out = "{\"identical\": " + std::string(Identical() ? "true" : "false") + ", \"summary\": " +
                      JsonString(Summary()) + ", \"tables\": [";
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const TablePreview& t = tables[i];
        out += (i ? ", " : "") + std::string("{\"table\": ") + JsonString(t.table) + ", \"rows_now\": " +
               std::to_string(t.rowsNow) + ", \"rows_in_archive\": " + std::to_string(t.rowsArchive) +
               ", \"removed\": " + std::to_string(t.onlyNow) + ", \"brought_back\": " + std::to_string(t.onlyArchive) +
               ", \"changed\": " + std::to_string(t.changed) + ", \"matched_by\": " + (t.byKey ? "\"key\"" : "\"content\"") +
               ", \"newest_now\": " + date(t.newestNow) + ", \"newest_in_archive\": " + date(t.newestArchive) + "}";
    }
    return out + "]}";
}

}  // namespace qwyn
