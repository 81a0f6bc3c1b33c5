#include "platform/db.hpp"
#include "platform/db_internal.hpp"
#include "platform/db_lock.hpp"

#include "platform/ascii.hpp"

#include <system_error>

namespace qwyn::db {

namespace fs = std::filesystem;

using detail::BindValue;
using detail::Cause;
using detail::ReadColumn;

struct Query::Attached {
    std::string alias;
    std::unique_ptr<FileLock> lock;
};

Query::Query() = default;

Query::~Query() {
    try {
        Close();
    } catch (...) {
    }
}

std::string Query::SQLText() const {
    std::string text;
    for (const auto& line : sql_) text += line + "\n";
    return text;
}

std::string Query::DisplayName() const {
    return originTable_.empty() ? std::string("Query") : "Query on " + originTable_ + ".adt";
}

// Prepares the statement, attaching each table file it names as SQLite reports it missing.
sqlite::Statement Query::Prepare() {
    if (!connection_) Fail("cannot be run: it has no connection");
    if (!db_) {
        // Attached table files inherit these flags, so no SQLITE_OPEN_MEMORY and no CREATE.
        db_ = std::make_unique<sqlite::Database>(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        db_->Harden();  // the table files it attaches may have come from an archive
    }
    const std::string text = SQLText();
    for (;;) {
        try {
            sqlite::Statement st(*db_, text);
            for (std::size_t i = 0; i < params_.size(); ++i) BindValue(st, static_cast<int>(i) + 1, params_[i]);
            return st;
        } catch (const sqlite::Error& e) {
            const std::string msg = e.what();
            const std::string prefix = "no such table: ";
            if (msg.rfind(prefix, 0) != 0 || attached_.size() >= 10) Fail("cannot be run: " + Cause(e));
            std::string name = msg.substr(prefix.size());
            if (auto dot = name.find('.'); dot != std::string::npos) name = name.substr(dot + 1);
            const fs::path file = connection_->TableFile(name);
            std::error_code ec;
            if (!fs::is_regular_file(file, ec)) Fail("cannot be run: the table file " + file.string() + " does not exist");
            for (const auto& a : attached_)
                if (ascii::EqualsNoCase(a->alias, name)) Fail("cannot be run: " + Cause(e));
            auto att = std::make_unique<Attached>();
            att->alias = Connection::BaseName(file.filename().string());
            att->lock = std::make_unique<FileLock>(file, false, "Table " + file.filename().string());
            try {
                sqlite::Statement at(*db_, "ATTACH DATABASE ? AS " + sqlite::QuoteIdentifier(att->alias));
                at.BindText(1, file.string());
                at.Step();
            } catch (const sqlite::Error& e2) {
                Fail("cannot open " + file.filename().string() + ": " + Cause(e2));
            }
            attached_.push_back(std::move(att));
        }
    }
}

void Query::DetachAll() {
    attached_.clear();
    db_.reset();  // closing the handle detaches every table file
}

void Query::DoOpen() {
    rows_.clear();
    originTable_.clear();
    originColumns_.clear();
    try {
        sqlite::Statement st = Prepare();
        const int n = st.ColumnCount();
        fieldDefs_.clear();
        std::string origin, originDb;
        bool oneTable = n > 0;
        for (int c = 0; c < n; ++c) {
            const char* decl = sqlite3_column_decltype(st.Handle(), c);
            fieldDefs_.push_back({st.ColumnName(c), decl ? decl : ""});
            const char* t = sqlite3_column_table_name(st.Handle(), c);
            const char* d = sqlite3_column_database_name(st.Handle(), c);
            const char* col = sqlite3_column_origin_name(st.Handle(), c);
            if (!t || !col || !d || (!origin.empty() && (origin != t || originDb != d))) oneTable = false;
            if (t && origin.empty()) {
                origin = t;
                originDb = d ? d : "";
            }
            originColumns_.push_back(col ? col : "");
        }
        if (requestLive_ && oneTable) originTable_ = origin, originAlias_ = originDb;
        while (st.Step()) {
            std::vector<Value> row(static_cast<std::size_t>(n));
            for (int c = 0; c < n; ++c) row[static_cast<std::size_t>(c)] = ReadColumn(st, c);
            rows_.push_back(std::move(row));
        }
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
    DetachAll();
    originTable_.clear();
}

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

std::optional<std::size_t> Query::DoLocate(const std::vector<std::size_t>& fields, const std::vector<Value>& values) {
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        bool match = true;
        for (std::size_t k = 0; k < fields.size() && match; ++k) match = detail::ValuesEqual(rows_[r][fields[k]], values[k]);
        if (match) return r;
    }
    return std::nullopt;
}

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
    return rows_.size() - 1;
}

// A live query writes back to the record whose fetched columns still hold what was read.
void Query::DoUpdate(std::size_t pos, const std::vector<Value>& old, const std::vector<Value>& buffer,
                     const std::vector<bool>& set) {
    if (originTable_.empty()) Fail("the record cannot be changed: the query is not live");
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
        sqlite::Statement st(*db_, "UPDATE " + table + " SET " + assignments + " WHERE rowid = (SELECT rowid FROM " +
                                       table + " WHERE " + where + " LIMIT 1)");
        int p = 1;
        for (std::size_t i = 0; i < buffer.size(); ++i)
            if (set[i]) BindValue(st, p++, buffer[i]);
        for (std::size_t i = 0; i < old.size(); ++i) BindValue(st, p++, old[i]);
        st.Step();
        if (db_->Changes() == 0) Fail("the record cannot be saved: another user has changed or deleted it");
    } catch (const sqlite::Error& e) {
        Fail("the record cannot be saved: " + Cause(e));
    }
    for (std::size_t i = 0; i < buffer.size(); ++i)
        if (set[i]) rows_[pos][i] = buffer[i];
}

}  // namespace qwyn::db
