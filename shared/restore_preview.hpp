#pragma once
// What a restore would change, told before the last question: for each table the rows now and in
// the archive, the rows that exist only now (the restore removes them), only in the archive (it
// brings them back) and those changed; where a table has dates, the newest on each side. Restoring
// an older archive over newer entries is the way people most often lose data with a backup.

#include "platform/db.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qwyn {

class UnpackedArchive;

struct TablePreview {
    std::string table;
    std::uint64_t rowsNow = 0, rowsArchive = 0;
    std::uint64_t onlyNow = 0;      // removed by the restore
    std::uint64_t onlyArchive = 0;  // brought back by it
    std::uint64_t changed = 0;      // same key, other content (tables with an INTEGER PRIMARY KEY)
    std::uint64_t removedNewer = 0; // of onlyNow, those dated after the archive's newest date
    std::optional<double> newestNow, newestArchive;  // newest of the table's date fields
    bool byKey = false;             // rows matched by the INTEGER PRIMARY KEY, else as a multiset

    bool Same() const { return onlyNow == 0 && onlyArchive == 0 && changed == 0; }
};

struct RestorePreview {
    std::vector<TablePreview> tables;  // in BackupTables order

    bool Identical() const;
    // The one thing a person must know, in the system's text: that entries made since a date will
    // be removed, what the restore changes in all, or that it changes nothing. Dates as mm/dd/yyyy.
    std::string Summary() const;
    // A line for each table, for a dialog's details or the command line.
    std::string Details() const;
    // The figures for scripts, as one JSON object.
    std::string Json() const;
};

// The rows of a live table as the comparison keeps them (key, hash of the content, newest date),
// read ahead so that the restore can read them while it checks the archive.
struct LiveRows {
    struct Row {
        std::int64_t key = 0;
        std::uint64_t hash = 0;
        double date = 0;  // NaN when the row has no date
    };
    struct Field {
        std::string name, type;
        bool key = false;
    };
    std::string table;
    std::vector<Field> fields;
    std::string key;  // the INTEGER PRIMARY KEY field, or ""
    std::vector<Row> rows;
    std::optional<double> newest;
    bool keyed = false;
};
LiveRows ReadLiveRows(const std::filesystem::path& liveFile, const std::string& table);
// The preview of one table from its live rows and a copy (its name there copyTable).
TablePreview CompareWithCopy(LiveRows live, const std::filesystem::path& copy, const std::string& copyTable);

// Compares a table file with a copy of the same table in another file (its name there
// copyTable), without loading the rows: each side is hashed row by row on a thread of its own.
// Rows are matched by the live table's INTEGER PRIMARY KEY where it has one and the copy holds that
// field, else compared as a multiset; content is compared over the live table's fields (one the
// copy lacks counts as NULL there). Date fields are REAL fields named ...Date or ...Day.
TablePreview PreviewTable(const std::filesystem::path& liveFile, const std::string& table,
                          const std::filesystem::path& copy, const std::string& copyTable);

// The preview of restoring every table of unpacked over the live tables of conn.
RestorePreview PreviewRestore(const db::Connection& conn, const UnpackedArchive& unpacked);

}  // namespace qwyn
