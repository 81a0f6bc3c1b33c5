/*
 * Wraps SQLite's C handles so each Database and Statement owns one handle and releases it in its
 * destructor. Every failing result code becomes a thrown sqlite::Error holding SQLite's message. A
 * Statement keeps a pointer to its Database to read the connection's error text, so the Database
 * must outlive its statements. FileUri and QuoteIdentifier build URI and SQL text.
 */
#include "platform/sqlite.hpp"

#include <utility>

namespace qwyn::sqlite {

Database::Database(const std::filesystem::path& file, int flags, int busyMs) {
    const int rc = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 can return a handle even on failure, so its message is read before the
        // handle is closed; with no handle, sqlite3_errstr gives the generic text for the code.
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw Error(rc, msg);
    }
    // Extended codes make Error::Code carry the finer result code, such as SQLITE_BUSY_SNAPSHOT
    // rather than plain SQLITE_BUSY.
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busyMs);
}

Database::~Database() { sqlite3_close_v2(db_); }

void Database::Harden() {
    for (const auto& [option, on] : {std::pair{SQLITE_DBCONFIG_DEFENSIVE, 1}, std::pair{SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0}}) {
        const int rc = sqlite3_db_config(db_, option, on, nullptr);
        if (rc != SQLITE_OK) throw Error(rc, sqlite3_errstr(rc));
    }
    Exec("PRAGMA trusted_schema = OFF; PRAGMA cell_size_check = ON");
}

void Database::Exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw Error(rc, msg);
    }
}

Statement::Statement(Database& db, std::string_view sql) : db_(&db) {
    const int rc = sqlite3_prepare_v2(db.Handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) throw Error(rc, db.ErrorMessage());
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::Check(int rc) const {
    if (rc != SQLITE_OK) throw Error(rc, db_->ErrorMessage());
}

void Statement::BindNull(int pos) { Check(sqlite3_bind_null(stmt_, pos)); }
void Statement::BindInt(int pos, std::int64_t v) { Check(sqlite3_bind_int64(stmt_, pos, v)); }
void Statement::BindDouble(int pos, double v) { Check(sqlite3_bind_double(stmt_, pos, v)); }
void Statement::BindText(int pos, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may be destroyed as soon as the bind
    // returns.
    Check(sqlite3_bind_text64(stmt_, pos, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
void Statement::BindBlob(int pos, std::string_view v) {
    Check(sqlite3_bind_blob64(stmt_, pos, v.data(), v.size(), SQLITE_TRANSIENT));
}

bool Statement::Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The message is taken before the reset so it describes the failed step; the reset lets the
    // statement be stepped or rebound again.
    const std::string msg = db_->ErrorMessage();
    sqlite3_reset(stmt_);
    throw Error(rc, msg);
}

void Statement::Reset() {
    sqlite3_reset(stmt_);
    // Clearing bindings sets every parameter back to NULL, so a reused statement never carries
    // values from its last run.
    sqlite3_clear_bindings(stmt_);
}

std::string Statement::ColumnName(int col) const {
    const char* n = sqlite3_column_name(stmt_, col);
    return n ? n : "";
}

std::string Statement::ColumnBytes(int col) const {
    const int type = sqlite3_column_type(stmt_, col);
    // Blobs and text are read through different calls, and sqlite3_column_bytes is taken after
    // them so the count matches the form just fetched; a NULL column gives a null pointer and so
    // an empty string.
    const void* p = type == SQLITE_BLOB ? sqlite3_column_blob(stmt_, col)
                                        : static_cast<const void*>(sqlite3_column_text(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::string FileUri(const std::filesystem::path& file, std::string_view query) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "file:";
    // Each byte outside the unreserved set is written as %XX, so "/dir/a b.adt" becomes
    // "file:/dir/a%20b.adt", and non-ASCII bytes are encoded one by one.
    for (unsigned char c : std::filesystem::absolute(file).string()) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (!query.empty()) out += "?" + std::string(query);
    return out;
}

std::string QuoteIdentifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        // An embedded quote is doubled: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace qwyn::sqlite
