#pragma once
// Thin RAII over SQLite's C API. Errors throw sqlite::Error carrying SQLite's own words;
// the table engine rewords them for users.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qwyn::sqlite {

class Error : public std::runtime_error {
public:
    Error(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int Code() const { return code_; }

private:
    int code_;
};

class Database {
public:
    // flags as for sqlite3_open_v2; a busy handler waits busyMs for another writer.
    Database(const std::filesystem::path& file, int flags, int busyMs = 1000);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* Handle() const { return db_; }
    void Exec(const std::string& sql);
    std::string ErrorMessage() const { return sqlite3_errmsg(db_); }
    std::int64_t LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
    std::int64_t Changes() const { return sqlite3_changes64(db_); }
    bool ReadOnly() const { return sqlite3_db_readonly(db_, "main") == 1; }
    // For files that may come from elsewhere: no writes to the schema by SQL, no functions with
    // side effects run from a schema, and damaged pages found early rather than trusted.
    void Harden();

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement(Database& db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* Handle() const { return stmt_; }
    // Positions are 1-based, as in SQLite.
    void BindNull(int pos);
    void BindInt(int pos, std::int64_t v);
    void BindDouble(int pos, double v);
    void BindText(int pos, std::string_view v);  // bytes as they are
    void BindBlob(int pos, std::string_view v);
    // True while a row is ready.
    bool Step();
    void Reset();
    int ColumnCount() const { return sqlite3_column_count(stmt_); }
    int ColumnType(int col) const { return sqlite3_column_type(stmt_, col); }
    std::string ColumnName(int col) const;
    std::int64_t ColumnInt(int col) const { return sqlite3_column_int64(stmt_, col); }
    double ColumnDouble(int col) const { return sqlite3_column_double(stmt_, col); }
    std::string ColumnBytes(int col) const;  // text or blob, byte for byte

private:
    void Check(int rc) const;
    sqlite3_stmt* stmt_ = nullptr;
    Database* db_;
};

// A file as an SQLite URI ("file:/dir/a%20b.adt?mode=ro"); needs SQLITE_OPEN_URI on the handle.
std::string FileUri(const std::filesystem::path& file, std::string_view query = {});

// Double quotes an identifier for SQL text.
std::string QuoteIdentifier(std::string_view name);

}  // namespace qwyn::sqlite
