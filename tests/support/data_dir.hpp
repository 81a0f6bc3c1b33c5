#pragma once
// A temporary data directory with table files, removed when the test ends.

#include "platform/sqlite.hpp"
#include "support/temp_dir.hpp"

#include <charconv>
#include <string>

namespace qwyn::test {

// Shortest text that reads back as the same double.
inline std::string FormatReal(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

class TempDataDir : public TempDir {
public:
    TempDataDir() : TempDir("qwyn-data") {}

    // Runs SQL on the table file <name>.adt (created when missing).
    void Sql(const std::string& file, const std::string& sql) const {
        qwyn::sqlite::Database db(Path() / file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        db.Exec(sql);
    }
    // The host's Path table, empty.
    void MakePathTable() const {
        Sql("Path.adt",
            "CREATE TABLE Path (Path_UserID TEXT, Path_ReportLink TEXT, Path_Path TEXT, Path_FileName TEXT,"
            " Path_RunDate REAL, Path_Note TEXT)");
    }
};

// The rows a query gives on a table file, read with SQLite itself: columns joined with '|', one
// line per row, as the sqlite3 tool prints them.
inline std::string QueryText(const std::filesystem::path& file, const std::string& sql) {
    qwyn::sqlite::Database db(file, SQLITE_OPEN_READONLY);
    qwyn::sqlite::Statement st(db, sql);
    std::string out;
    while (st.Step()) {
        for (int c = 0; c < st.ColumnCount(); ++c) {
            if (c) out += '|';
            out += st.ColumnType(c) == SQLITE_FLOAT ? FormatReal(st.ColumnDouble(c)) : st.ColumnBytes(c);
        }
        out += '\n';
    }
    return out;
}

}  // namespace qwyn::test
