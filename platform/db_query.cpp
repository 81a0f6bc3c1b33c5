/*
 * Runs SQL text on a private in-memory SQLite connection, attaching the data directory's table
 * files the text names, each under a shared FileLock, and keeps the fetched rows in memory.
 * Prepare finds the names, attaches the ones that are table files and binds params_ by position.
 * DoOpen reads each column's origin. When live was requested and every column comes from one
 * table, it tries a variant of the statement with that table's rowid in front, so DoUpdate can
 * find rows by rowid; DoInsert writes into the same table. DetachAll drops the locks and the
 * handle; DoClose, ExecSQL and every failure path call it, so files stay attached only while the
 * query is open or a statement runs.
 */
#include "platform/db.hpp"
#include "platform/db_internal.hpp"
#include "platform/db_lock.hpp"

#include "platform/ascii.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

namespace qwyn::db {

namespace fs = std::filesystem;

using detail::BindValue;
using detail::Cause;
using detail::ReadColumn;

// One attached table file: alias is its schema name in the connection, and lock is the shared lock
// held for as long as it stays in attached_.
struct Query::Attached {
    std::string alias;
    std::unique_ptr<FileLock> lock;
};

Query::Query() = default;

// Close runs inside a destructor, where an escaping exception would end the program, so every
// error is dropped here.
Query::~Query() {
    try {
        Close();
    } catch (...) {
    }
}

// Every line gets a newline, the last one too: {"SELECT *", "FROM t"} gives "SELECT *\nFROM t\n".
std::string Query::SQLText() const {
    std::string text;
    for (const auto& line : sql_) text += line + "\n";
    return text;
}

// originTable_ is set only for a live query whose columns all come from one table; any other query
// is shown as "Query".
std::string Query::DisplayName() const {
    return originTable_.empty() ? std::string("Query") : "Query on " + originTable_ + ".adt";
}

namespace {

// Bytes from 0x80 up count as letters, so a UTF-8 name is kept whole.
bool WordStart(unsigned char c) { return c == '_' || c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool WordChar(unsigned char c) { return WordStart(c) || c == '$' || (c >= '0' && c <= '9'); }

// The names a statement uses: its words and quoted identifiers ("x", [x], `x`), not what stands in
// string literals, comments or parameter names. Each once, whatever its letter case.
std::vector<std::string> NamesIn(std::string_view sql) {
    // Names keep their first-seen spelling and order; "Cust cust" gives {"Cust"}.
    std::vector<std::string> names;
    const auto add = [&names](std::string name) {
        for (const auto& n : names)
            if (ascii::EqualsNoCase(n, name)) return;
        names.push_back(std::move(name));
    };
    // i starts on the opening quote and ends past the closing one. A doubled quote stands for one,
    // so "a""b" yields a"b; brackets cannot be doubled. An unclosed quote runs to the end of the
    // text.
    const auto quoted = [&sql](std::size_t& i, char close) {
        std::string text;
        for (++i; i < sql.size(); ++i) {
            if (sql[i] != close) {
                text += sql[i];
            } else if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
                text += close;
                ++i;
            } else {
                ++i;
                break;
            }
        }
        return text;
    };
    for (std::size_t i = 0; i < sql.size();) {
        const auto c = static_cast<unsigned char>(sql[i]);
        if (c == '\'') {
            quoted(i, '\'');
        } else if (c == '"' || c == '`') {
            add(quoted(i, static_cast<char>(c)));
        } else if (c == '[') {
            add(quoted(i, ']'));
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            // find gives npos when no newline follows, and min turns that into the end of the
            // text.
            i = std::min(sql.size(), sql.find('\n', i));
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            const std::size_t end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? sql.size() : end + 2;
        } else if (WordChar(c)) {
            // A word, or a number, or a parameter's name (:name, @name, $name): only words count.
            const bool word = WordStart(c) && (i == 0 || std::string_view(":@$").find(sql[i - 1]) == std::string_view::npos);
            const std::size_t start = i;
            while (i < sql.size() && WordChar(static_cast<unsigned char>(sql[i]))) ++i;
            if (word) add(std::string(sql.substr(start, i - start)));
        } else {
            ++i;
        }
    }
    return names;
}

}  // namespace

// Prepares the statement after attaching the table files it names: every name in it that is a
// table of the data directory. A column or alias that happens to share a table's name attaches
// that table too, which costs a shared lock and nothing else.
sqlite::Statement Query::Prepare() {
    if (!connection_) Fail("cannot be run: it has no connection");
    if (!db_) {
        // Attached table files inherit these flags, so no SQLITE_OPEN_MEMORY and no CREATE.
        db_ = std::make_unique<sqlite::Database>(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        db_->Harden();  // the table files it attaches may have come from an archive
    }
    const std::string text = SQLText();
    // Attachments pile up across calls until DetachAll, so a name already attached under its alias
    // is not attached a second time.
    for (const std::string& name : NamesIn(text)) {
        // Only a file of the data directory is a table.
        if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || name == "." || name == "..")
            continue;
        bool known = false;
        for (const auto& a : attached_) known = known || ascii::EqualsNoCase(a->alias, name);
        if (known) continue;
        const fs::path file = connection_->TableFile(name);
        std::error_code ec;
        // Words that are no table file, such as keywords, columns, or names whose check fails with
        // an error, are passed over.
        if (!fs::is_regular_file(file, ec)) continue;
        auto att = std::make_unique<Attached>();
        // The schema name is the table's base name taken from the file's name, not the word as it
        // was typed.
        att->alias = Connection::BaseName(file.filename().string());
        // The lock is taken before ATTACH, so a file is never attached without a shared lock.
        att->lock = std::make_unique<FileLock>(file, false, "Table " + file.filename().string());
        try {
            // A schema name cannot be a bound parameter, so it is quoted into the text; the path
            // is bound.
            sqlite::Statement at(*db_, "ATTACH DATABASE ? AS " + sqlite::QuoteIdentifier(att->alias));
            at.BindText(1, file.string());
            at.Step();
        } catch (const sqlite::Error& e) {
            Fail("cannot open " + file.filename().string() + ": " + Cause(e));
        }
        attached_.push_back(std::move(att));
    }
    try {
        sqlite::Statement st(*db_, text);
        for (std::size_t i = 0; i < params_.size(); ++i) BindValue(st, static_cast<int>(i) + 1, params_[i]);
        return st;
    } catch (const sqlite::Error& e) {
        Fail("cannot be run: " + Cause(e));
    }
}

void Query::DetachAll() {
    attached_.clear();
    // attached_ is cleared first, so the locks are released before the handle closes.
    db_.reset();  // closing the handle detaches every table file
}

namespace {

// The statement with the origin table's rowid as a first, hidden column, or nothing when the
// statement does not take one (not a plain SELECT, DISTINCT, a compound, a table without rowids).
// Its other columns must come from the same places as before.
std::optional<sqlite::Statement> WithRowid(sqlite::Database& db, const std::string& text,
                                           const sqlite::Statement& plain, const std::string& table,
                                           const std::string& schema) {
    // The text must start with "select" and then whitespace. "SELECT a FROM t" is retried as
    // "SELECT _rowid_, a FROM t". "SELECT DISTINCT a FROM t" becomes "SELECT _rowid_, DISTINCT a
    // FROM t", which does not prepare, so the result is nothing.
    std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos || text.size() < start + 7 ||
        !ascii::EqualsNoCase(std::string_view(text).substr(start, 6), "select") ||
        std::string_view(" \t\r\n").find(text[start + 6]) == std::string_view::npos)
        return std::nullopt;
    const std::string rest = text.substr(start + 6);
    const std::string qualified = sqlite::QuoteIdentifier(schema) + "." + sqlite::QuoteIdentifier(table) + "._rowid_";
    // Bare _rowid_ is tried first. If that does not prepare, or picks the wrong table, the form
    // qualified by schema and table is tried.
    for (const std::string& column : {std::string("_rowid_"), qualified}) {
        try {
            sqlite::Statement st(db, "SELECT " + column + "," + rest);
            const int n = plain.ColumnCount();
            if (st.ColumnCount() != n + 1) continue;
            const auto same = [](const char* a, const char* b) { return a && b && std::string_view(a) == b; };
            // Column 0 must come from the origin table in its schema, and each later column from
            // the same table and column as the plain statement's column before it.
            bool fits = same(sqlite3_column_table_name(st.Handle(), 0), table.c_str()) &&
                        same(sqlite3_column_database_name(st.Handle(), 0), schema.c_str());
            for (int c = 0; c < n && fits; ++c)
                fits = same(sqlite3_column_table_name(st.Handle(), c + 1),
                            sqlite3_column_table_name(plain.Handle(), c)) &&
                       same(sqlite3_column_origin_name(st.Handle(), c + 1),
                            sqlite3_column_origin_name(plain.Handle(), c));
            if (fits) return st;
        } catch (const sqlite::Error&) {
            // Not this way.
        }
    }
    return std::nullopt;
}

}  // namespace

// Rows, rowids and origin are cleared first, so a failed run leaves none of the previous open
// behind.
void Query::DoOpen() {
    rows_.clear();
    rowids_.clear();
    identified_ = false;
    originTable_.clear();
    originColumns_.clear();
    try {
        sqlite::Statement st = Prepare();
        const int n = st.ColumnCount();
        fieldDefs_.clear();
        std::string origin, originDb;
        // A statement with no columns is never one table's.
        bool oneTable = n > 0;
        for (int c = 0; c < n; ++c) {
            const char* decl = sqlite3_column_decltype(st.Handle(), c);
            fieldDefs_.push_back({st.ColumnName(c), decl ? decl : ""});
            const char* t = sqlite3_column_table_name(st.Handle(), c);
            const char* d = sqlite3_column_database_name(st.Handle(), c);
            const char* col = sqlite3_column_origin_name(st.Handle(), c);
            // A column with no origin, such as a+1 or a constant, or one from a second table or
            // schema, makes the query not live. "SELECT a, a+1 FROM t" is therefore not live.
            if (!t || !col || !d || (!origin.empty() && (origin != t || originDb != d))) oneTable = false;
            if (t && origin.empty()) {
                origin = t;
                originDb = d ? d : "";
            }
            originColumns_.push_back(col ? col : "");
        }
        // originAlias_ is the schema the origin table was attached under, and DoInsert and
        // DoUpdate qualify the table with it.
        if (requestLive_ && oneTable) originTable_ = origin, originAlias_ = originDb;
        std::optional<sqlite::Statement> withRowid =
            originTable_.empty() ? std::nullopt : WithRowid(*db_, SQLText(), st, origin, originDb);
        // The rowid variant is a new statement, so the parameters are bound to it again.
        if (withRowid)
            for (std::size_t i = 0; i < params_.size(); ++i)
                BindValue(*withRowid, static_cast<int>(i) + 1, params_[i]);
        sqlite::Statement& run = withRowid ? *withRowid : st;
        const int skip = withRowid ? 1 : 0;
        while (run.Step()) {
            std::vector<Value> row(static_cast<std::size_t>(n));
            for (int c = 0; c < n; ++c) row[static_cast<std::size_t>(c)] = ReadColumn(run, c + skip);
            rows_.push_back(std::move(row));
            // rowids_[i] is the rowid of rows_[i], and it is filled only when the rowid variant
            // ran.
            if (withRowid) rowids_.push_back(run.ColumnInt(0));
        }
        identified_ = withRowid.has_value();
    } catch (const sqlite::Error& e) {
        DetachAll();
        Fail("cannot be run: " + Cause(e));
    } catch (...) {
        DetachAll();
        throw;
    }
}

void Query::DoClose() {
    rows_.clear();
    rowids_.clear();
    identified_ = false;
    DetachAll();
    originTable_.clear();
}

// An open query owns the attachments, and this call detaches them when it ends, so it is refused
// while the query is open. Any result rows are stepped past; the count is the rows changed by the
// last finished statement.
std::int64_t Query::ExecSQL() {
    if (Active()) Fail("cannot run a statement while the query is open");
    std::int64_t changed = 0;
    try {
        sqlite::Statement st = Prepare();
        while (st.Step()) {
        }
        changed = db_->Changes();
    } catch (const sqlite::Error& e) {
        DetachAll();
        Fail("cannot be run: " + Cause(e));
    } catch (...) {
        DetachAll();
        throw;
    }
    DetachAll();
    return changed;
}

// The first row wins, found by a linear scan pairing fields[k] with values[k]. ValuesEqual makes 1
// match 1.0, and an empty field list matches row 0.
std::optional<std::size_t> Query::DoLocate(const std::vector<std::size_t>& fields, const std::vector<Value>& values) {
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        bool match = true;
        for (std::size_t k = 0; k < fields.size() && match; ++k) match = detail::ValuesEqual(rows_[r][fields[k]], values[k]);
        if (match) return r;
    }
    return std::nullopt;
}

// Only set fields are written, under their origin column names; with none set, the table fills the
// record with DEFAULT VALUES. The cached row is the buffer itself and is not read back.
std::size_t Query::DoInsert(const std::vector<Value>& buffer, const std::vector<bool>& set) {
    if (originTable_.empty()) Fail("records cannot be added: the query is not live");
    std::string cols, marks;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        if (!set[i]) continue;
        if (!cols.empty()) cols += ", ", marks += ", ";
        cols += sqlite::QuoteIdentifier(originColumns_[i]);
        marks += "?";
    }
    const std::string table = sqlite::QuoteIdentifier(originAlias_) + "." + sqlite::QuoteIdentifier(originTable_);
    try {
        sqlite::Statement st(*db_, cols.empty() ? "INSERT INTO " + table + " DEFAULT VALUES"
                                                : "INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")");
        int p = 1;
        for (std::size_t i = 0; i < buffer.size(); ++i)
            if (set[i]) BindValue(st, p++, buffer[i]);
        st.Step();
    } catch (const sqlite::Error& e) {
        Fail("the record cannot be saved: " + Cause(e));
    }
    rows_.push_back(buffer);
    // Appending the new rowid keeps rowids_ in step with rows_.
    if (identified_) rowids_.push_back(sqlite3_last_insert_rowid(db_->Handle()));
    return rows_.size() - 1;
}

// A live query writes back to its own row, found by rowid, as long as its fetched columns still
// hold what was read. Rows that only look alike are other rows.
void Query::DoUpdate(std::size_t pos, const std::vector<Value>& old, const std::vector<Value>& buffer,
                     const std::vector<bool>& set) {
    // With a, b and c fetched and only b set, this runs "UPDATE s.t SET b = ? WHERE _rowid_ = ?
    // AND a IS ? AND b IS ? AND c IS ?". It binds the new b, then the rowid, then the old a, b and
    // c. IS lets a NULL that was read match a NULL that is stored.
    if (originTable_.empty()) Fail("the record cannot be changed: the query is not live");
    if (!identified_ || pos >= rowids_.size())
        Fail("the record cannot be changed: the query's rows cannot be told apart in " + originTable_ + ".adt");
    const std::string table = sqlite::QuoteIdentifier(originAlias_) + "." + sqlite::QuoteIdentifier(originTable_);
    std::string assignments, where;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        if (set[i]) {
            if (!assignments.empty()) assignments += ", ";
            assignments += sqlite::QuoteIdentifier(originColumns_[i]) + " = ?";
        }
        if (!where.empty()) where += " AND ";
        where += sqlite::QuoteIdentifier(originColumns_[i]) + " IS ?";
    }
    try {
        sqlite::Statement st(*db_, "UPDATE " + table + " SET " + assignments + " WHERE _rowid_ = ? AND " + where);
        int p = 1;
        for (std::size_t i = 0; i < buffer.size(); ++i)
            if (set[i]) BindValue(st, p++, buffer[i]);
        st.BindInt(p++, rowids_[pos]);
        for (std::size_t i = 0; i < old.size(); ++i) BindValue(st, p++, old[i]);
        st.Step();
        // No row changed means the rowid is gone or one of the fetched columns no longer holds
        // what was read.
        if (db_->Changes() == 0) Fail("the record cannot be saved: another user has changed or deleted it");
    } catch (const sqlite::Error& e) {
        Fail("the record cannot be saved: " + Cause(e));
    }
    // The cached row changes only after the write has succeeded.
    for (std::size_t i = 0; i < buffer.size(); ++i)
        if (set[i]) rows_[pos][i] = buffer[i];
}

}  // namespace qwyn::db
