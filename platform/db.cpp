/*
 * Gives the table files of a data directory a cursor interface over SQLite; each <name>.adt file
 * holds one SQLite table of that base name. DataSet keeps the cursor (position, bof flag, cached
 * current row, edit buffer with per-field set flags) and leaves storage to its Do* overrides.
 * Table maps positions to rowids in index order and fetches rows by rowid. Query runs SQL on an
 * in-memory database that attaches the table files the statement names, and keeps every result row
 * in memory. FileLock marks each open file, and errors leave as DbError worded for users.
 */
#include "platform/db.hpp"

#include "platform/ascii.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace qwyn::db {

namespace fs = std::filesystem;

namespace {

using ascii::EqualsNoCase;
using ascii::Lower;

// Spaces are dropped anywhere in a name, not only at its ends, and empty names between semicolons
// stay. For example, "A; B;;C;" gives A, B, an empty name and C, and the empty name then fails any
// field lookup.
std::vector<std::string> SplitFields(std::string_view names) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : names) {
        if (c == ';') {
            out.push_back(cur);
            cur.clear();
        } else if (c != ' ') {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// SQLite's words, turned into what a user can act on.
std::string Cause(const sqlite::Error& e) {
    // Extended result codes carry the primary code in their low byte.
    switch (e.Code() & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return "the table is locked by another program";
        case SQLITE_READONLY: return "the table file is read-only";
        case SQLITE_NOTADB: return "the file is not a table file";
        case SQLITE_CORRUPT: return "the table file is damaged";
        case SQLITE_CANTOPEN: return "the file cannot be opened";
        case SQLITE_FULL: return "the disk is full";
        case SQLITE_PERM:
        case SQLITE_AUTH: return "access is denied";
        default: return e.what();
    }
}

// Text and blob columns both arrive as bytes in a std::string.
Value ReadColumn(sqlite::Statement& st, int col) {
    switch (st.ColumnType(col)) {
        case SQLITE_INTEGER: return st.ColumnInt(col);
        case SQLITE_FLOAT: return st.ColumnDouble(col);
        case SQLITE_NULL: return {};
        default: return st.ColumnBytes(col);
    }
}

// Strings bind as text unless asBlob is set; Table asks for blob binding on columns whose declared
// type contains "blob" in any letter case.
void BindValue(sqlite::Statement& st, int pos, const Value& v, bool asBlob = false) {
    if (std::holds_alternative<std::monostate>(v)) st.BindNull(pos);
    else if (auto i = std::get_if<std::int64_t>(&v)) st.BindInt(pos, *i);
    else if (auto d = std::get_if<double>(&v)) st.BindDouble(pos, *d);
    else if (asBlob) st.BindBlob(pos, std::get<std::string>(v));
    else st.BindText(pos, std::get<std::string>(v));
}

bool IsBlobType(const std::string& declType) { return Lower(declType).find("blob") != std::string::npos; }

// Values of the same kind compare as they are, so the text "1" never equals the integer 1. An
// integer and a double compare as doubles, so 1 equals 1.0.
bool ValuesEqual(const Value& a, const Value& b) {
    if (a.index() == b.index()) return a == b;
    const bool aNum = std::holds_alternative<std::int64_t>(a) || std::holds_alternative<double>(a);
    const bool bNum = std::holds_alternative<std::int64_t>(b) || std::holds_alternative<double>(b);
    if (aNum && bNum) return ValueToDouble(a) == ValueToDouble(b);
    return false;
}

// Directory of the lock files of this user's processes: private to the user, so nobody else can
// plant links in it or hold a table hostage.
fs::path LockDir() {
    // Chosen in this order: QWYN_LOCK_DIR, then a qwyn-locks folder under XDG_RUNTIME_DIR, then
    // one folder per user id under the temporary folder.
    const char* set = std::getenv("QWYN_LOCK_DIR");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const fs::path dir = set && *set         ? fs::path(set)
                         : runtime && *runtime ? fs::path(runtime) / "qwyn-locks"
                                               : fs::temp_directory_path() / ("qwyn-locks-" + std::to_string(::getuid()));
    ::mkdir(dir.c_str(), 0700);
    // mkdir's result is not checked; lstat decides for a newly made and an existing folder alike,
    // refusing a symbolic link, anything that is not a folder and another user's folder.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        throw DbError("The lock folder " + dir.string() + " cannot be used: it is not a folder of this user");
    return dir;
}

}  // namespace

// Who has a table open. SQLite only locks during transactions, so "open" and "open exclusively"
// are kept as flock locks on a lock file named after the table file's identity. The lock file
// lives outside the data directory: closing any descriptor of the table file itself would drop
// SQLite's own POSIX locks on it.
class FileLock {
public:
    // The lock file is named after the table file's device and inode, so every path to the same
    // file meets the same lock. LOCK_NB makes a conflict fail at once: plain opens share a lock,
    // and an exclusive one shares with nobody. The lock lasts as long as fd_, while the lock file
    // itself stays in the folder.
    FileLock(const fs::path& file, bool exclusive, const std::string& display) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) throw DbError(display + " cannot be opened: " + std::strerror(errno));
        const fs::path lockFile =
            LockDir() / (std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + ".lock");
        fd_.Reset(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd_) throw DbError(display + " cannot be opened: the lock file " + lockFile.string() + " cannot be created");
        if (::flock(fd_.Get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
            fd_.Close();
            throw DbError(exclusive ? display + " cannot be opened exclusively: it is in use by another user"
                                    : display + " cannot be opened: another user has it open exclusively");
        }
    }

private:
    UniqueFd fd_;
};

// ---------------------------------------------------------------- values

bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// A double gets to_chars' shortest form that reads back to the same value; NULL gives an empty
// string.
std::string ValueToString(const Value& v) {
    if (auto s = std::get_if<std::string>(&v)) return *s;
    if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (auto d = std::get_if<double>(&v)) {
        char buf[64];
        auto res = std::to_chars(buf, buf + sizeof buf, *d);
        return std::string(buf, res.ptr);
    }
    return {};
}

// A double is cut toward zero: 2.9 gives 2 and -2.9 gives -2. Text may have leading spaces and one
// '+' but nothing after the digits: " +42" gives 42, while "42 " and "  " throw. NULL gives 0.
std::int64_t ValueToInteger(const Value& v) {
    if (auto i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto d = std::get_if<double>(&v)) return static_cast<std::int64_t>(std::trunc(*d));
    if (auto s = std::get_if<std::string>(&v)) {
        std::size_t b = 0;
        while (b < s->size() && (*s)[b] == ' ') ++b;
        std::int64_t out = 0;
        const char* first = s->data() + b;
        if (first != s->data() + s->size() && *first == '+') ++first;
        auto res = std::from_chars(first, s->data() + s->size(), out);
        if (s->empty() || res.ec != std::errc() || res.ptr != s->data() + s->size())
            throw DbError("'" + *s + "' is not a valid integer value");
        return out;
    }
    return 0;
}

// Unlike ValueToInteger, this skips no spaces and no '+'. The whole text must parse, as "1e3"
// does, giving 1000.
double ValueToDouble(const Value& v) {
    if (auto d = std::get_if<double>(&v)) return *d;
    if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (auto s = std::get_if<std::string>(&v)) {
        double out = 0;
        auto res = std::from_chars(s->data(), s->data() + s->size(), out);
        if (s->empty() || res.ec != std::errc() || res.ptr != s->data() + s->size())
            throw DbError("'" + *s + "' is not a valid floating point value");
        return out;
    }
    return 0;
}

// ---------------------------------------------------------------- connection

Connection::Connection(fs::path dataDir) : dataDir_(std::move(dataDir)) {
    // Checked only here; a folder removed later shows up when a table is opened.
    std::error_code ec;
    if (!fs::is_directory(dataDir_, ec))
        throw DbError("The data directory " + dataDir_.string() + " does not exist or is not a directory");
}

// ".adt" in any letter case is cut only when something comes before it: "Tax.ADT" gives "Tax",
// while ".adt" stays as it is.
std::string Connection::BaseName(std::string_view tableName) {
    std::string name(tableName);
    if (name.size() > 4 && EqualsNoCase(name.substr(name.size() - 4), ".adt")) name.resize(name.size() - 4);
    return name;
}

fs::path Connection::TableFile(std::string_view tableName) const {
    // A table is a file of the data directory, never a path leading elsewhere.
    if (tableName.empty() || tableName.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
        tableName == "." || tableName == "..")
        throw DbError("'" + std::string(tableName) + "' is not a table name");
    // Matched against the folder's files without regard to case; among names differing only in
    // case, the first the listing yields wins. An unreadable folder or no match gives the name as
    // asked, plus ".adt", for the caller to find missing.
    const std::string wanted = Lower(BaseName(tableName) + ".adt");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dataDir_, ec)) {
        if (Lower(entry.path().filename().string()) == wanted) return entry.path();
    }
    return dataDir_ / (BaseName(tableName) + ".adt");
}

// ---------------------------------------------------------------- field

const std::string& Field::Name() const { return ds_->fieldDefs_.at(index_).name; }
// Every read goes through DataSet::Get, so a field shows the edit buffer while its record is being
// edited.
Value Field::AsValue() const { return ds_->Get(index_); }
std::string Field::AsString() const { return ValueToString(ds_->Get(index_)); }
std::int64_t Field::AsInteger() const { return ValueToInteger(ds_->Get(index_)); }
double Field::AsFloat() const { return ValueToDouble(ds_->Get(index_)); }
bool Field::IsNull() const { return db::IsNull(ds_->Get(index_)); }
void Field::SetValue(Value v) { ds_->Set(index_, std::move(v)); }

// ---------------------------------------------------------------- data set

DataSet::~DataSet() = default;

// Every error is prefixed with the set's display name.
void DataSet::Fail(const std::string& cause) const { throw DbError(DisplayName() + ": " + cause); }

void DataSet::RequireActive(const char* what) const {
    if (!Active()) Fail(std::string("cannot ") + what + ": it is not open");
}

// DoOpen fills fieldDefs_; the cursor starts at the first position with bof_ set and nothing
// cached.
void DataSet::Open() {
    if (Active()) return;
    if (!connection_) Fail("cannot be opened: it has no connection");
    DoOpen();
    state_ = DataSetState::Browse;
    pos_ = 0;
    bof_ = true;
    currentLoaded_ = false;
    modified_ = false;
}

// A pending edit is dropped, not posted.
void DataSet::Close() {
    if (!Active()) return;
    DoClose();
    state_ = DataSetState::Inactive;
    fieldDefs_.clear();
    current_.clear();
    buffer_.clear();
    currentLoaded_ = false;
    modified_ = false;
}

// Leaving a record posts what was written to it, as moving off an edited record does.
static void PostPendingEdit(DataSet& ds) {
    // Every move and Locate calls this first, so moving away never loses an edit.
    if (ds.State() == DataSetState::Edit || ds.State() == DataSetState::Insert) ds.Post();
}

void DataSet::First() {
    RequireActive("move");
    PostPendingEdit(*this);
    pos_ = 0;
    bof_ = true;
    currentLoaded_ = false;
}

void DataSet::Last() {
    RequireActive("move");
    PostPendingEdit(*this);
    const std::size_t n = RecordCount();
    // On an empty set pos_ stays 0 and bof_ is set, so Eof holds as well.
    pos_ = n ? n - 1 : 0;
    bof_ = n == 0;
    currentLoaded_ = false;
}

void DataSet::Next() {
    RequireActive("move");
    PostPendingEdit(*this);
    bof_ = false;
    // pos_ stops at RecordCount, the position just past the last record, where Eof holds.
    if (pos_ < RecordCount()) ++pos_;
    currentLoaded_ = false;
}

void DataSet::Prior() {
    RequireActive("move");
    PostPendingEdit(*this);
    // At the first record pos_ stays 0 and only bof_ is set.
    if (pos_ > 0) {
        --pos_;
        bof_ = false;
    } else {
        bof_ = true;
    }
    currentLoaded_ = false;
}

// A closed set counts as being at its end.
bool DataSet::Eof() const { return !Active() || pos_ >= DoRecordCount(); }

std::size_t DataSet::RecordCount() const { return Active() ? DoRecordCount() : 0; }

std::optional<std::size_t> DataSet::FindFieldIndex(std::string_view name) const {
    for (std::size_t i = 0; i < fieldDefs_.size(); ++i)
        if (EqualsNoCase(fieldDefs_[i].name, name)) return i;
    return std::nullopt;
}

Field DataSet::FieldByName(std::string_view name) {
    RequireActive("read fields");
    auto index = FindFieldIndex(name);
    if (!index) Fail("field '" + std::string(name) + "' not found");
    return Field(*this, *index);
}

const std::vector<Value>& DataSet::Current() {
    if (!currentLoaded_) {
        // Loaded on first use after each move; a position past the end gives a row of NULLs as
        // wide as the field list.
        if (pos_ < RecordCount()) current_ = DoFetch(pos_);
        else current_.assign(fieldDefs_.size(), Value());
        currentLoaded_ = true;
    }
    return current_;
}

Value DataSet::Get(std::size_t index) {
    // While editing, the buffer answers even for fields not yet written; those hold the copied
    // values, or NULL for a new record.
    if (state_ == DataSetState::Edit || state_ == DataSetState::Insert) return buffer_.at(index);
    if (!Active()) return {};
    return Current().at(index);
}

Value DataSet::ValueAt(std::size_t row, std::size_t field) {
    RequireActive("read records");
    if (field >= fieldDefs_.size()) Fail("there is no field " + std::to_string(field));
    if (row >= RecordCount()) Fail("there is no record " + std::to_string(row));
    // Other rows are fetched straight from storage; they are not cached and the cursor does not
    // move.
    if (row != pos_) return DoFetch(row).at(field);
    // A record being appended is not yet at any position; only an edited one shows its buffer.
    if (state_ == DataSetState::Edit) return buffer_.at(field);
    return Current().at(field);
}

void DataSet::Set(std::size_t index, Value v) {
    if (state_ != DataSetState::Edit && state_ != DataSetState::Insert)
        Fail("field '" + fieldDefs_.at(index).name + "' cannot be written: the record is not being edited");
    // set_ marks the field, so that Post writes only the fields that were given a value.
    buffer_.at(index) = std::move(v);
    set_.at(index) = true;
    modified_ = true;
}

bool DataSet::Locate(std::string_view fields, const std::vector<Value>& values) {
    RequireActive("search");
    PostPendingEdit(*this);
    const auto names = SplitFields(fields);
    if (names.size() != values.size()) Fail("search needs one value for each of the fields " + std::string(fields));
    std::vector<std::size_t> idx;
    for (const auto& n : names) {
        auto i = FindFieldIndex(n);
        if (!i) Fail("field '" + n + "' not found");
        idx.push_back(*i);
    }
    // When nothing matches the cursor stays where it was, though a pending edit has already been
    // posted.
    auto found = DoLocate(idx, values);
    if (!found) return false;
    pos_ = *found;
    bof_ = false;
    currentLoaded_ = false;
    return true;
}

void DataSet::Append() {
    RequireActive("add a record");
    PostPendingEdit(*this);
    // The new record starts as all NULLs with no field set, and pos_ keeps pointing at the old
    // record until Post gives the new one a place.
    buffer_.assign(fieldDefs_.size(), Value());
    set_.assign(fieldDefs_.size(), false);
    state_ = DataSetState::Insert;
    modified_ = false;
}

void DataSet::Edit() {
    RequireActive("edit");
    // Calling Edit again while editing keeps the buffer as it is.
    if (state_ == DataSetState::Edit || state_ == DataSetState::Insert) return;
    if (pos_ >= RecordCount()) Fail("there is no record to edit");
    buffer_ = Current();
    set_.assign(fieldDefs_.size(), false);
    state_ = DataSetState::Edit;
    modified_ = false;
}

void DataSet::Post() {
    if (state_ == DataSetState::Insert) {
        // The state changes only after the storage call returns; when that call throws, the record
        // stays in Edit or Insert with its buffer, to be corrected or cancelled.
        pos_ = DoInsert(buffer_, set_);
    } else if (state_ == DataSetState::Edit) {
        // An edit that set no field writes nothing.
        if (std::find(set_.begin(), set_.end(), true) != set_.end()) DoUpdate(pos_, Current(), buffer_, set_);
    } else {
        return;
    }
    state_ = DataSetState::Browse;
    bof_ = false;
    currentLoaded_ = false;
    modified_ = false;
}

void DataSet::Cancel() {
    if (state_ != DataSetState::Edit && state_ != DataSetState::Insert) return;
    state_ = DataSetState::Browse;
    buffer_.clear();
    currentLoaded_ = false;
    modified_ = false;
}

// ---------------------------------------------------------------- table

Table::Table() = default;

// Errors on close are swallowed, since a destructor must not throw.
Table::~Table() {
    try {
        Close();
    } catch (...) {
    }
}

void Table::RequireInactive(const char* what) const {
    if (Active()) Fail(std::string("cannot ") + what + " while the table is open");
}

void Table::SetIndexFieldNames(std::string names) {
    indexFieldNames_ = std::move(names);
    // While the table is closed the names are only kept for the next open; while it is open the
    // order is rebuilt at once and the cursor goes to the first record.
    if (Active()) {
        PostPendingEdit(*this);
        OrderBy();  // checks the names
        LoadRowids();
        First();
    }
}

fs::path Table::FileName() const {
    // Without a connection there is no folder to search, so the name as given plus ".adt" is used.
    if (!connection_) return fs::path(Connection::BaseName(tableName_) + ".adt");
    return connection_->TableFile(tableName_);
}

std::string Table::DisplayName() const {
    if (tableName_.empty()) return "Table (no table name)";
    // TableFile throws for a name that is not a table name; the display name then uses the name as
    // given.
    try {
        return "Table " + FileName().filename().string();
    } catch (const DbError&) {
        return "Table " + tableName_;
    }
}

// Index field names are checked against the field list and written in the table's own spelling.
// rowid goes last, so records with equal keys keep a fixed order: "Year;Name" orders by the two
// quoted columns, then by rowid.
std::string Table::OrderBy() const {
    std::string order;
    for (const auto& n : SplitFields(indexFieldNames_)) {
        auto i = FindFieldIndex(n);
        if (!i) Fail("index field '" + n + "' not found");
        order += sqlite::QuoteIdentifier(fieldDefs_[*i].name) + ", ";
    }
    return " ORDER BY " + order + "rowid";
}

// rowids_ maps cursor positions to rowids as they stood at load time; rows that others add later
// are not seen until the next load.
void Table::LoadRowids() {
    rowids_.clear();
    try {
        sqlite::Statement st(*db_, "SELECT rowid FROM " + sqlite::QuoteIdentifier(innerName_) + OrderBy());
        while (st.Step()) rowids_.push_back(st.ColumnInt(0));
    } catch (const sqlite::Error& e) {
        Fail("cannot be read: " + Cause(e));
    }
}

void Table::DoOpen() {
    if (tableName_.empty()) Fail("cannot be opened: no table name is set");
    const fs::path file = FileName();
    std::error_code ec;
    if (!fs::exists(file, ec))
        Fail("cannot be opened: the file " + file.string() + " does not exist");
    if (!fs::is_regular_file(file, ec)) Fail("cannot be opened: " + file.string() + " is not a table file");
    // The lock is taken before SQLite opens the file and stays a local until everything has been
    // read, so any earlier failure releases it on the way out.
    auto lock = std::make_unique<FileLock>(file, exclusive_, DisplayName());
    try {
        auto db = std::make_unique<sqlite::Database>(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        const std::string base = Connection::BaseName(file.filename().string());
        {
            // The table inside is found by the file's base name without regard to case, and its
            // own spelling is kept in innerName_ for later statements.
            sqlite::Statement st(*db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
            st.BindText(1, base);
            if (!st.Step()) Fail("cannot be opened: " + file.string() + " does not hold the table " + base);
            innerName_ = st.ColumnBytes(0);
        }
        fieldDefs_.clear();
        {
            sqlite::Statement st(*db, "SELECT name, type FROM pragma_table_info(?)");
            st.BindText(1, innerName_);
            while (st.Step()) fieldDefs_.push_back({st.ColumnBytes(0), st.ColumnBytes(1)});
        }
        // db_ is set before LoadRowids, which reads through it.
        db_ = std::move(db);
        lock_ = std::move(lock);
        LoadRowids();
        fetch_ = std::make_unique<sqlite::Statement>(
            *db_, "SELECT * FROM " + sqlite::QuoteIdentifier(innerName_) + " WHERE rowid = ?");
    } catch (const sqlite::Error& e) {
        fetch_.reset();
        db_.reset();
        lock_.reset();
        fieldDefs_.clear();
        Fail("cannot be opened: " + Cause(e));
    } catch (...) {
        fetch_.reset();
        db_.reset();
        lock_.reset();
        fieldDefs_.clear();
        throw;
    }
}

void Table::DoClose() {
    // The prepared statement is finalized before its database closes; an unfinished batch is
    // rolled back, not kept.
    fetch_.reset();
    if (inBatch_ && db_) {
        try {
            db_->Exec("ROLLBACK");
        } catch (...) {
        }
        inBatch_ = false;
    }
    db_.reset();
    lock_.reset();
    rowids_.clear();
}

std::vector<Value> Table::DoFetch(std::size_t pos) {
    try {
        // Reset before and after each fetch, so no statement stays in progress between fetches. A
        // rowid no longer in the table gives no row, and the result stays all NULLs.
        fetch_->Reset();
        fetch_->BindInt(1, rowids_.at(pos));
        std::vector<Value> row(fieldDefs_.size());
        if (fetch_->Step()) {
            // When the table has more columns than fieldDefs_, only the first ones are read.
            for (int c = 0; c < fetch_->ColumnCount() && c < static_cast<int>(row.size()); ++c)
                row[c] = ReadColumn(*fetch_, c);
        }
        fetch_->Reset();
        return row;
    } catch (const sqlite::Error& e) {
        Fail("the record cannot be read: " + Cause(e));
    }
}

std::optional<std::size_t> Table::DoLocate(const std::vector<std::size_t>& fields, const std::vector<Value>& values) {
    std::string where;
    // NULL values become IS NULL and bind nothing, so placeholder numbers count only the non-NULL
    // values. COLLATE BINARY compares text case-sensitively, whatever the column's collation.
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (k) where += " AND ";
        where += sqlite::QuoteIdentifier(fieldDefs_[fields[k]].name);
        where += IsNull(values[k]) ? " IS NULL" : " = ? COLLATE BINARY";
    }
    std::int64_t rowid = 0;
    try {
        // Among several matches, the first in the cursor's order wins.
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
    auto it = std::find(rowids_.begin(), rowids_.end(), rowid);
    if (it == rowids_.end()) {  // added by someone else since we opened
        LoadRowids();
        it = std::find(rowids_.begin(), rowids_.end(), rowid);
        if (it == rowids_.end()) return std::nullopt;
    }
    return static_cast<std::size_t>(it - rowids_.begin());
}

// Only fields that were set are named, so the rest take their column defaults; with none set, the
// row gets DEFAULT VALUES.
std::size_t Table::DoInsert(const std::vector<Value>& buffer, const std::vector<bool>& set) {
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
    try {
        sqlite::Statement st(*db_, cols.empty() ? "INSERT INTO " + table + " DEFAULT VALUES"
                                                : "INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")");
        int pos = 1;
        for (std::size_t i = 0; i < buffer.size(); ++i)
            if (set[i]) BindValue(st, pos++, buffer[i], IsBlobType(fieldDefs_[i].declType));
        st.Step();
    } catch (const sqlite::Error& e) {
        Fail("the record cannot be saved: " + Cause(e));
    }
    // The new rowid goes to the end of rowids_ whatever the index order, so the record sits last
    // until rowids are loaded again.
    rowids_.push_back(db_->LastInsertRowid());
    return rowids_.size() - 1;
}

// The old values are not used here: the rowid alone picks the record. Post calls this only with at
// least one field set, so the list of assignments is never empty.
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
        st.BindInt(p, rowids_.at(pos));
        st.Step();
        // A statement that changed no row means the rowid is gone.
        if (db_->Changes() == 0) Fail("the record cannot be saved: another user has deleted it");
    } catch (const sqlite::Error& e) {
        Fail("the record cannot be saved: " + Cause(e));
    }
}

// VACUUM INTO writes a complete, compacted copy to a new file. It is refused when the target
// exists, and a partial copy is removed when it fails.
void Table::CopyTo(const fs::path& target) {
    RequireActive("copy");
    PostPendingEdit(*this);
    std::error_code ec;
    if (fs::exists(target, ec)) Fail("cannot be copied: " + target.string() + " already exists");
    try {
        sqlite::Statement st(*db_, "VACUUM INTO ?");
        st.BindText(1, target.string());
        st.Step();
    } catch (const sqlite::Error& e) {
        fs::remove(target, ec);
        Fail("cannot be copied to " + target.string() + ": " + Cause(e));
    }
    // The copy is a table of its own, named after its file.
    const std::string newName = Connection::BaseName(target.filename().string());
    // DoOpen looks for the table named after its file, so copying Clients.adt to Backup.adt
    // renames the table inside the copy to Backup.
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

void Table::Zap() {
    RequireActive("empty");
    // Cancel, not Post: a pending edit is dropped along with the rows.
    Cancel();
    try {
        db_->Exec("DELETE FROM " + sqlite::QuoteIdentifier(innerName_));
    } catch (const sqlite::Error& e) {
        Fail("cannot be emptied: " + Cause(e));
    }
    rowids_.clear();
    First();
}

void Table::BeginBatch() {
    RequireActive("start a batch");
    // A second BeginBatch inside a batch changes nothing; batches do not nest.
    if (inBatch_) return;
    try {
        // IMMEDIATE takes the write lock now, so a table busy elsewhere fails here and not halfway
        // through the batch.
        db_->Exec("BEGIN IMMEDIATE");
    } catch (const sqlite::Error& e) {
        Fail("cannot be written: " + Cause(e));
    }
    inBatch_ = true;
}

void Table::CommitBatch() {
    if (!inBatch_) return;
    // A pending edit is posted first, so that it is part of the committed batch.
    PostPendingEdit(*this);
    try {
        db_->Exec("COMMIT");
    } catch (const sqlite::Error& e) {
        Fail("cannot be written: " + Cause(e));
    }
    inBatch_ = false;
}

// ---------------------------------------------------------------- query

struct Query::Attached {
    // alias is the table name the SQL uses; the shared lock lasts as long as the attachment does.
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
    // Each line ends with a newline, the last one too.
    for (const auto& line : sql_) text += line + "\n";
    return text;
}

std::string Query::DisplayName() const {
    return originTable_.empty() ? std::string("Query") : "Query on " + originTable_ + ".adt";
}

// Prepares the statement, attaching each table file it names as SQLite reports it missing.
sqlite::Statement Query::Prepare() {
    // The statement is prepared again after each attachment, since SQLite reports one missing
    // table per try; at most 10 files are attached.
    if (!connection_) Fail("cannot be run: it has no connection");
    if (!db_)
        // Attached table files inherit these flags, so no SQLITE_OPEN_MEMORY and no CREATE.
        db_ = std::make_unique<sqlite::Database>(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    const std::string text = SQLText();
    for (;;) {
        try {
            sqlite::Statement st(*db_, text);
            for (std::size_t i = 0; i < params_.size(); ++i) BindValue(st, static_cast<int>(i) + 1, params_[i]);
            return st;
        } catch (const sqlite::Error& e) {
            const std::string msg = e.what();
            const std::string prefix = "no such table: ";
            // Any other error, or a missing table once 10 files are attached, is final.
            if (msg.rfind(prefix, 0) != 0 || attached_.size() >= 10) Fail("cannot be run: " + Cause(e));
            std::string name = msg.substr(prefix.size());
            // A schema prefix such as alias.table is dropped, and the part after the first dot is
            // the table name.
            if (auto dot = name.find('.'); dot != std::string::npos) name = name.substr(dot + 1);
            const fs::path file = connection_->TableFile(name);
            std::error_code ec;
            if (!fs::is_regular_file(file, ec)) Fail("cannot be run: the table file " + file.string() + " does not exist");
            // A table of that name is already attached, so the table is truly missing and the
            // error stands.
            for (const auto& a : attached_)
                if (EqualsNoCase(a->alias, name)) Fail("cannot be run: " + Cause(e));
            auto att = std::make_unique<Attached>();
            // Attached under the file's base name, so the statement's table name resolves to the
            // attached file's table of the same name.
            att->alias = Connection::BaseName(file.filename().string());
            // A shared lock is taken before attaching, so a table that another program has open
            // exclusively makes the query fail.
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
    // Clearing attached_ releases the locks; the SQLite handle goes right after.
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
        // oneTable stays true only when every column comes straight from a column of one and the
        // same table in the same attached file; an expression or a join makes the query not live.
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
        // The origin is kept only when the query asked to be live.
        if (requestLive_ && oneTable) originTable_ = origin, originAlias_ = originDb;
        // All rows are read now; later changes by others are not seen until the query is opened
        // again.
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

// Runs the statement to its end and returns SQLite's count of the rows it changed. The table files
// are detached afterwards, so their locks are held only while it runs.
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
        // A scan of the rows in memory, compared with ValuesEqual; the first match wins.
        for (std::size_t k = 0; k < fields.size() && match; ++k) match = ValuesEqual(rows_[r][fields[k]], values[k]);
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
    // Qualified with the attachment alias, so the row goes to the origin file.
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
    // The buffer is kept as given and not read back, so the column defaults of unset fields do not
    // show.
    rows_.push_back(buffer);
    return rows_.size() - 1;
}

// A live query writes back to the record whose fetched columns still hold what was read.
void Query::DoUpdate(std::size_t pos, const std::vector<Value>& old, const std::vector<Value>& buffer,
                     const std::vector<bool>& set) {
    // The record is matched with IS, so NULLs match too, and LIMIT 1 picks one of several
    // identical rows. When another user has changed the row the match fails, Changes is 0 and the
    // save is refused.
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
        // Placeholders for the new values come first, then one for each fetched column's old
        // value, in the order the SQL names them.
        for (std::size_t i = 0; i < old.size(); ++i) BindValue(st, p++, old[i]);
        st.Step();
        if (db_->Changes() == 0) Fail("the record cannot be saved: another user has changed or deleted it");
    } catch (const sqlite::Error& e) {
        Fail("the record cannot be saved: " + Cause(e));
    }
    // Only the in-memory copy of the set fields is updated; other columns are not read back.
    for (std::size_t i = 0; i < buffer.size(); ++i)
        if (set[i]) rows_[pos][i] = buffer[i];
}

}  // namespace qwyn::db
