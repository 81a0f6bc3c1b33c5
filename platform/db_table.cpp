/*
 * Implements a Table over one SQLite table file, and a Transaction on it. DoOpen validates the
 * file, takes a FileLock, opens the database and records the stored table name, its fields and a
 * prepared per-rowid fetch; DoClose drops all of these again. Record positions are indexes into
 * rowids_, the table's rowids sorted by the index field names and then by rowid. That list is read
 * lazily and reloaded whenever the order or contents may have changed, and DoRecordCount answers
 * with a cached count(*) until the list is needed. A Transaction runs BEGIN IMMEDIATE and
 * registers itself in transaction_; the table ends it through EndTransaction, which commits or
 * rolls back and then rereads the rowids.
 */
#include "platform/db.hpp"
#include "platform/db_internal.hpp"
#include "platform/db_lock.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>
#include <system_error>

namespace qwyn::db {

namespace fs = std::filesystem;

using detail::BindValue;
using detail::Cause;
using detail::IsBlobType;
using detail::PostPendingEdit;
using detail::ReadColumn;
using detail::SplitFields;

Table::Table() = default;

// Close may throw and a destructor must not, so any failure here is dropped.
Table::~Table() {
    try {
        Close();
    } catch (...) {
    }
}

// Raises through Fail when the table is open; what names the refused action, so what = "X" gives
// "cannot X while the table is open".
void Table::RequireInactive(const char* what) const {
    if (Active()) Fail(std::string("cannot ") + what + " while the table is open");
}

// The names are kept even on a closed table. On an open table pending edits are posted first, then
// the new order is checked, the rowids are reread in it and the cursor goes back to the first
// record.
void Table::SetIndexFieldNames(std::string names) {
    indexFieldNames_ = std::move(names);
    if (Active()) {
        PostPendingEdit(*this);
        OrderBy();  // checks the names
        LoadRowids();
        First();
    }
}

// Without a connection the path is relative: the table's base name plus ".adt". Otherwise the
// connection decides where the file lies.
fs::path Table::FileName() const {
    if (!connection_) return fs::path(Connection::BaseName(tableName_) + ".adt");
    return connection_->TableFile(tableName_);
}

// FileName can raise DbError through the connection; the bare table name is then used in the
// caption instead.
std::string Table::DisplayName() const {
    if (tableName_.empty()) return "Table (no table name)";
    try {
        return "Table " + FileName().filename().string();
    } catch (const DbError&) {
        return "Table " + tableName_;
    }
}

// Each index field name is looked up among the table's fields, so the clause uses the spelling
// stored in the file. rowid closes the list so that records with equal keys keep one fixed order.
// With fields Name and City the clause is ORDER BY, then quoted Name, quoted City and rowid; when
// the split gives no names it is just ORDER BY rowid. An unknown name fails.
std::string Table::OrderBy() const {
    std::string order;
    for (const auto& n : SplitFields(indexFieldNames_)) {
        auto i = FindFieldIndex(n);
        if (!i) Fail("index field '" + n + "' not found");
        order += sqlite::QuoteIdentifier(fieldDefs_[*i].name) + ", ";
    }
    return " ORDER BY " + order + "rowid";
}

// State is cleared before reading, so a failed read leaves rowidsLoaded_ false and the next Rowids
// call tries again. The cached count is dropped because rowids_.size() answers from now on.
void Table::LoadRowids() const {
    rowids_.clear();
    rowidsLoaded_ = false;
    countOnly_.reset();
    try {
        sqlite::Statement st(*db_, "SELECT rowid FROM " + sqlite::QuoteIdentifier(innerName_) + OrderBy());
        while (st.Step()) rowids_.push_back(st.ColumnInt(0));
    } catch (const sqlite::Error& e) {
        Fail("cannot be read: " + Cause(e));
    }
    rowidsLoaded_ = true;
}

// Prefers the loaded rowid list. Otherwise one count(*) query is cached in countOnly_ until
// LoadRowids, Zap, DoOpen or DoClose resets it.
std::size_t Table::DoRecordCount() const {
    if (rowidsLoaded_) return rowids_.size();
    // How many records there are is cheap to ask; their order is read only when a record is.
    if (!countOnly_) {
        try {
            sqlite::Statement st(*db_, "SELECT count(*) FROM " + sqlite::QuoteIdentifier(innerName_));
            st.Step();
            countOnly_ = static_cast<std::size_t>(st.ColumnInt(0));
        } catch (const sqlite::Error& e) {
            Fail("cannot be read: " + Cause(e));
        }
    }
    return *countOnly_;
}

// Every position-to-rowid lookup goes through here, so the sorted read happens only on first use
// after a reset.
const std::vector<std::int64_t>& Table::Rowids() const {
    if (!rowidsLoaded_) LoadRowids();
    return rowids_;
}

// Checks that the file exists and is a regular file, locks it, then opens it read-write and reads
// what later SQL needs: the stored table name and its fields.
void Table::DoOpen() {
    if (tableName_.empty()) Fail("cannot be opened: no table name is set");
    const fs::path file = FileName();
    std::error_code ec;
    if (!fs::exists(file, ec))
        Fail("cannot be opened: the file " + file.string() + " does not exist");
    if (!fs::is_regular_file(file, ec)) Fail("cannot be opened: " + file.string() + " is not a table file");
    // The lock is taken before SQLite opens the file and is held in lock_ for as long as the table
    // stays open.
    auto lock = std::make_unique<FileLock>(file, exclusive_, DisplayName());
    try {
        auto db = std::make_unique<sqlite::Database>(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        db->Harden();  // a table file may have come from an archive
        const std::string base = Connection::BaseName(file.filename().string());
        {
            // The file's base name is matched without regard to case. innerName_ keeps the
            // spelling stored in the file, which all later statements quote.
            sqlite::Statement st(*db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
            st.BindText(1, base);
            if (!st.Step()) Fail("cannot be opened: " + file.string() + " does not hold the table " + base);
            innerName_ = st.ColumnBytes(0);
        }
        fieldDefs_.clear();
        {
            // Columns come in declared order, so fieldDefs_[c] describes column c of the SELECT *
            // that fetch_ runs.
            sqlite::Statement st(*db, "SELECT name, type FROM pragma_table_info(?)");
            st.BindText(1, innerName_);
            while (st.Step()) fieldDefs_.push_back({st.ColumnBytes(0), st.ColumnBytes(1)});
        }
        // Members are set only once every read has succeeded, so a failure above leaves the table
        // with no database, lock or fetch statement.
        db_ = std::move(db);
        lock_ = std::move(lock);
        rowids_.clear();
        rowidsLoaded_ = false;
        countOnly_.reset();
        fetch_ = std::make_unique<sqlite::Statement>(
            *db_, "SELECT * FROM " + sqlite::QuoteIdentifier(innerName_) + " WHERE rowid = ?");
    } catch (const sqlite::Error& e) {
        fetch_.reset();
        db_.reset();
        lock_.reset();
        fieldDefs_.clear();
        Fail("cannot be opened: " + Cause(e));
    } catch (...) {
        // Any other exception gets the same cleanup and is passed on unchanged.
        fetch_.reset();
        db_.reset();
        lock_.reset();
        fieldDefs_.clear();
        throw;
    }
}

// The statements are released before the database they belong to. An open transaction is detached
// first, so its destructor later finds table_ null and does nothing. Its rollback is attempted
// with errors ignored.
void Table::DoClose() {
    fetch_.reset();
    inserts_.clear();
    if (transaction_) {
        transaction_->table_ = nullptr;
        transaction_ = nullptr;
        try {
            db_->Exec("ROLLBACK");
        } catch (...) {
        }
    }
    db_.reset();
    lock_.reset();
    rowids_.clear();
    rowidsLoaded_ = false;
    countOnly_.reset();
}

// Maps the position to a rowid through Rowids(); a position past the end raises std::out_of_range
// from at(), not a DbError. If another user has deleted the record, no row is stepped and a row of
// default Values, one per field, is returned.
std::vector<Value> Table::DoFetch(std::size_t pos) {
    try {
        fetch_->Reset();
        fetch_->BindInt(1, Rowids().at(pos));
        std::vector<Value> row(fieldDefs_.size());
        if (fetch_->Step()) {
            for (int c = 0; c < fetch_->ColumnCount() && c < static_cast<int>(row.size()); ++c)
                row[c] = ReadColumn(*fetch_, c);
        }
        // Resetting ends the statement's run, so it does not stay active between fetches.
        fetch_->Reset();
        return row;
    } catch (const sqlite::Error& e) {
        Fail("the record cannot be read: " + Cause(e));
    }
}

// Builds one condition per searched field and returns the position of the first match in the
// current order. A null value becomes IS NULL and takes no parameter, so parameters are numbered
// over the non-null values only. For example, fields A and B with values null and 5 give A IS NULL
// AND B = ? COLLATE BINARY, with 5 bound as parameter 1. fields and values must be of equal
// length.
std::optional<std::size_t> Table::DoLocate(const std::vector<std::size_t>& fields, const std::vector<Value>& values) {
    std::string where;
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (k) where += " AND ";
        where += sqlite::QuoteIdentifier(fieldDefs_[fields[k]].name);
        where += IsNull(values[k]) ? " IS NULL" : " = ? COLLATE BINARY";
    }
    std::int64_t rowid = 0;
    try {
        sqlite::Statement st(*db_, "SELECT rowid FROM " + sqlite::QuoteIdentifier(innerName_) + " WHERE " + where +
                                       OrderBy() + " LIMIT 1");
        int pos = 1;
        for (const auto& v : values)
            if (!IsNull(v)) BindValue(st, pos++, v);
        if (!st.Step()) return std::nullopt;
        rowid = st.ColumnInt(0);
    } catch (const sqlite::Error& e) {
        Fail("cannot be searched: " + Cause(e));
    }
    // Loads the order if needed, because rowids_ is searched directly below.
    Rowids();
    auto it = std::find(rowids_.begin(), rowids_.end(), rowid);
    if (it == rowids_.end()) {  // added by someone else since we opened
        LoadRowids();
        it = std::find(rowids_.begin(), rowids_.end(), rowid);
        // Still absent after rereading means the record was deleted in between; this is reported
        // as no match.
        if (it == rowids_.end()) return std::nullopt;
    }
    return static_cast<std::size_t>(it - rowids_.begin());
}

// A cached INSERT statement for one combination of set fields.
struct Table::Insert {
    std::vector<bool> set;
    sqlite::Statement statement;
};

// Reuses the prepared INSERT whose set mask matches. Otherwise it prepares one that names only the
// set fields, or uses DEFAULT VALUES when none are set. The new rowid is appended to rowids_, so
// the record's position is the last one whatever the index order, until the rowids are next
// reloaded.
std::size_t Table::DoInsert(const std::vector<Value>& buffer, const std::vector<bool>& set) {
    try {
        auto it = std::find_if(inserts_.begin(), inserts_.end(), [&](const auto& ins) { return ins->set == set; });
        if (it == inserts_.end()) {
            std::string cols, marks;
            for (std::size_t i = 0; i < buffer.size(); ++i) {
                if (!set[i]) continue;
                if (!cols.empty()) {
                    cols += ", ";
                    marks += ", ";
                }
                cols += sqlite::QuoteIdentifier(fieldDefs_[i].name);
                marks += "?";
            }
            const std::string table = sqlite::QuoteIdentifier(innerName_);
            // At most eight statements are cached, and the oldest is dropped to make room. That
            // erase invalidates the search result, which is why it is reassigned below.
            if (inserts_.size() >= 8) inserts_.erase(inserts_.begin());
            inserts_.push_back(std::make_unique<Insert>(Insert{
                set, sqlite::Statement(*db_, cols.empty() ? "INSERT INTO " + table + " DEFAULT VALUES"
                                                          : "INSERT INTO " + table + " (" + cols + ") VALUES (" +
                                                                marks + ")")}));
            it = inserts_.end() - 1;
        }
        sqlite::Statement& st = (*it)->statement;
        st.Reset();
        int pos = 1;
        for (std::size_t i = 0; i < buffer.size(); ++i)
            if (set[i]) BindValue(st, pos++, buffer[i], IsBlobType(fieldDefs_[i].declType));
        st.Step();
        st.Reset();  // releases the bound copies of the values
    } catch (const sqlite::Error& e) {
        Fail("the record cannot be saved: " + Cause(e));
    }
    // Known before the new record is: it goes at the end, where it was appended.
    const std::int64_t added = db_->LastInsertRowid();
    // Loading now would already place the new row by its key. It is removed there so that the push
    // below leaves it once, at the end.
    if (!rowidsLoaded_) {
        LoadRowids();
        rowids_.erase(std::remove(rowids_.begin(), rowids_.end(), added), rowids_.end());
    }
    rowids_.push_back(added);
    return rowids_.size() - 1;
}

// The old values are not used. Only set fields are written, addressed by the rowid at pos.
void Table::DoUpdate(std::size_t pos, const std::vector<Value>&, const std::vector<Value>& buffer,
                     const std::vector<bool>& set) {
    std::string assignments;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        if (!set[i]) continue;
        if (!assignments.empty()) assignments += ", ";
        assignments += sqlite::QuoteIdentifier(fieldDefs_[i].name) + " = ?";
    }
    try {
        sqlite::Statement st(*db_, "UPDATE " + sqlite::QuoteIdentifier(innerName_) + " SET " + assignments +
                                       " WHERE rowid = ?");
        int p = 1;
        for (std::size_t i = 0; i < buffer.size(); ++i)
            if (set[i]) BindValue(st, p++, buffer[i], IsBlobType(fieldDefs_[i].declType));
        // The rowid follows the field parameters, so p is one past the last of them.
        st.BindInt(p, Rowids().at(pos));
        st.Step();
        // No row changed means the rowid no longer exists.
        if (db_->Changes() == 0) Fail("the record cannot be saved: another user has deleted it");
    } catch (const sqlite::Error& e) {
        Fail("the record cannot be saved: " + Cause(e));
    }
}

namespace {

// What a copy's progress callback threw, to stop the copy and leave CopyTo with it.
struct CopyTicker {
    // The caller's callback, called on each progress tick.
    const std::function<void()>* tick;
    // Holds the callback's exception once it has thrown; the catch in CopyTo rethrows it.
    std::exception_ptr stopped;
};

// SQLite calls this every so many steps of a statement; 0 lets it go on, anything else interrupts.
int CopyTick(void* state) {
    auto* t = static_cast<CopyTicker*>(state);
    try {
        (*t->tick)();
    } catch (...) {
        // An exception cannot pass through SQLite's C callback. It is kept here instead, and the
        // nonzero return interrupts the running statement.
        t->stopped = std::current_exception();
        return 1;
    }
    return 0;
}

}  // namespace

// Writes a compacted copy of the open table's database to target with VACUUM INTO, after pending
// edits are posted so that they are in it. It then renames the table inside the copy after the
// target's base name. The target must not exist, and on any failure after it is made it is
// removed. tick, if set, is called while the copy runs and may throw to cancel it.
void Table::CopyTo(const fs::path& target, const std::function<void()>& tick) {
    RequireActive("copy");
    PostPendingEdit(*this);
    std::error_code ec;
    if (fs::exists(target, ec)) Fail("cannot be copied: " + target.string() + " already exists");
    {
        // The copy is made owner-only whatever the umask (SQLite would create it 0644 less the umask);
        // VACUUM INTO fills an empty file that exists.
        UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // The file can appear between the exists check and open; O_EXCL reports that as EEXIST.
        if (!fd && errno == EEXIST) Fail("cannot be copied: " + target.string() + " already exists");
        // errno is saved before a half-made file is removed, since the removal may overwrite it.
        if (!fd || ::fchmod(fd.Get(), 0600) != 0) {
            const int err = errno;
            if (fd) fs::remove(target, ec);
            Fail("cannot be copied to " + target.string() + ": " + std::strerror(err));
        }
    }
    CopyTicker ticker{&tick, nullptr};
    try {
        sqlite::Statement st(*db_, "VACUUM INTO ?");
        st.BindText(1, target.string());
        // SQLite calls CopyTick about every 20000 virtual machine instructions of the VACUUM.
        if (tick) sqlite3_progress_handler(db_->Handle(), 20000, CopyTick, &ticker);
        // Removes the handler when the block ends, whether by return or throw, so no later
        // statement calls into the ticker on this stack.
        struct Untick {
            sqlite3* db;
            ~Untick() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
        } untick{db_->Handle()};
        st.Step();
    } catch (const sqlite::Error& e) {
        fs::remove(target, ec);
        // Stopped from the callback (a cancel): its exception, not SQLite's "interrupted".
        if (ticker.stopped) std::rethrow_exception(ticker.stopped);
        Fail("cannot be copied to " + target.string() + ": " + Cause(e));
    }
    // The copy is a table of its own, named after its file.
    const std::string newName = Connection::BaseName(target.filename().string());
    // A separate connection opens the copy, whose table still bears the source name until this
    // rename.
    if (newName != innerName_) {
        try {
            sqlite::Database copy(target, SQLITE_OPEN_READWRITE);
            copy.Exec("ALTER TABLE " + sqlite::QuoteIdentifier(innerName_) + " RENAME TO " +
                      sqlite::QuoteIdentifier(newName));
        } catch (const sqlite::Error& e) {
            fs::remove(target, ec);
            Fail("cannot be copied to " + target.string() + ": " + Cause(e));
        }
    }
}

// Cancels any pending edit and deletes every record. It then marks the now empty order as loaded,
// so no reread is needed before First.
void Table::Zap() {
    RequireActive("empty");
    Cancel();
    try {
        db_->Exec("DELETE FROM " + sqlite::QuoteIdentifier(innerName_));
    } catch (const sqlite::Error& e) {
        Fail("cannot be emptied: " + Cause(e));
    }
    rowids_.clear();
    rowidsLoaded_ = true;
    countOnly_.reset();
    First();
}

// Requires an open transaction. It is detached before any SQL runs, so however this ends, the
// Transaction's destructor will not try again. Both paths that end in a rollback cancel pending
// edits, reread the rowids (records added or changed may be gone) and go to the first record.
void Table::EndTransaction(bool commit) {
    Transaction* tx = std::exchange(transaction_, nullptr);
    tx->table_ = nullptr;
    if (commit) {
        try {
            db_->Exec("COMMIT");
            return;
        } catch (const sqlite::Error& e) {
            // Still open (a reader held the file past the wait): undone below, and said so.
            try {
                db_->Exec("ROLLBACK");
            } catch (...) {
            }
            Cancel();
            LoadRowids();
            First();
            Fail("the changes cannot be saved and were undone: " + Cause(e));
        }
    }
    try {
        db_->Exec("ROLLBACK");
    } catch (const sqlite::Error&) {
        // SQLite has already rolled back after an I/O or full-disk failure.
    }
    Cancel();
    LoadRowids();
    First();
}

// ---------------------------------------------------------------- transaction

Transaction::Transaction(Table& table) : table_(&table) {
    // BEGIN IMMEDIATE takes the write lock at once, so a busy file fails here rather than at the
    // first write. The transaction is registered only after that succeeds, and a constructor that
    // throws runs no destructor, so nothing is rolled back then.
    table.RequireActive("start a transaction");
    if (table.transaction_) table.Fail("cannot start a transaction: one is already under way");
    try {
        table.db_->Exec("BEGIN IMMEDIATE");
    } catch (const sqlite::Error& e) {
        table.Fail("cannot be written: " + Cause(e));
    }
    table.transaction_ = this;
}

// Rolls back an unfinished transaction; table_ is null once it has ended, by commit or rollback.
Transaction::~Transaction() {
    if (!table_) return;
    try {
        table_->EndTransaction(false);
    } catch (...) {
    }
}

// Raises once the transaction has ended. After a failed commit it has ended too, because
// EndTransaction detaches it first.
void Transaction::Commit() {
    if (!table_) throw DbError("The transaction has already ended");
    PostPendingEdit(*table_);  // if this throws the transaction stays open, to be undone
    table_->EndTransaction(true);
}

// Does nothing once the transaction has ended.
void Transaction::Rollback() {
    if (table_) table_->EndTransaction(false);
}

}  // namespace qwyn::db
