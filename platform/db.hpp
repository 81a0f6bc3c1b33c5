#pragma once
// Table engine: every table is the file <Name>.adt in the data directory, an SQLite database
// holding one table named <Name>. Tables and queries behave like the data-set components the
// screens are written against (open, locate, append/edit/post, copy, zap, SQL).
//
// Handles: every Table owns one sqlite3 handle on its own file, so any number of tables can be
// open at once. A Query runs on an in-memory handle and attaches the table files its statement
// names on demand (SQLite allows ten per handle; a statement names far fewer), detaching them
// when it closes.
//
// Text is bytes: nothing here converts a character set. Dates are doubles (days since
// 30 December 1899) stored as REAL; NULL reads as 0.

#include "platform/sqlite.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qwyn::db {

// A database failure, worded for a user: it names the table file and the cause.
class DbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

bool IsNull(const Value& v);
std::string ValueToString(const Value& v);      // NULL -> ""
std::int64_t ValueToInteger(const Value& v);    // NULL -> 0; text must be a whole number
double ValueToDouble(const Value& v);           // NULL -> 0

// The data directory; components are attached to it.
class Connection {
public:
    // Throws DbError when the path is not an existing directory. Creates nothing.
    explicit Connection(std::filesystem::path dataDir);

    const std::filesystem::path& DataDir() const { return dataDir_; }
    // The file of a table: "Path", "Path.ADT" and "path.adt" are the same table. An existing file
    // is found without regard to letter case; otherwise <Name>.adt.
    std::filesystem::path TableFile(std::string_view tableName) const;
    // "Path.ADT" -> "Path".
    static std::string BaseName(std::string_view tableName);

private:
    std::filesystem::path dataDir_;
};

struct FieldDef {
    std::string name;
    std::string declType;  // as declared in the table ("TEXT", "REAL", "BLOB", ...)
};

class DataSet;
class FileLock;
class Transaction;

// A field of the current record; reads NULL when there is none.
class Field {
public:
    Field(DataSet& ds, std::size_t index) : ds_(&ds), index_(index) {}
    const std::string& Name() const;
    Value AsValue() const;
    std::string AsString() const;
    std::int64_t AsInteger() const;
    double AsFloat() const;  // dates
    bool IsNull() const;
    // Writing needs Edit or Append first.
    void SetValue(Value v);
    void SetAsString(std::string v) { SetValue(Value(std::move(v))); }
    void SetAsInteger(std::int64_t v) { SetValue(Value(v)); }
    void SetAsFloat(double v) { SetValue(Value(v)); }
    void Clear() { SetValue(Value()); }

private:
    DataSet* ds_;
    std::size_t index_;
};

enum class DataSetState { Inactive, Browse, Edit, Insert };

// What tables and queries share: a cursor over records, a record buffer for edits.
class DataSet {
public:
    virtual ~DataSet();
    DataSet(const DataSet&) = delete;
    DataSet& operator=(const DataSet&) = delete;

    void SetConnection(const Connection* connection) { connection_ = connection; }
    const Connection* GetConnection() const { return connection_; }

    void Open();
    void Close();
    bool Active() const { return state_ != DataSetState::Inactive; }
    void SetActive(bool on) { on ? Open() : Close(); }
    DataSetState State() const { return state_; }

    void First();
    void Next();
    void Prior();
    void Last();
    bool Eof() const;
    bool Bof() const { return bof_; }
    std::size_t RecordCount() const;
    std::size_t RecNo() const { return pos_; }  // 0-based position of the current record
    // Field `field` of record `row` (0-based, in the current order), read without moving the cursor
    // or posting a pending edit; the record being edited reads its unposted values, as its fields do.
    // Throws when the data set is closed or row or field is out of range.
    Value ValueAt(std::size_t row, std::size_t field);

    const std::vector<FieldDef>& FieldDefs() const { return fieldDefs_; }
    Field FieldByName(std::string_view name);
    std::optional<std::size_t> FindFieldIndex(std::string_view name) const;

    // Moves to the first record (in the current order) whose fields, named "A;B", equal the
    // values exactly: case-sensitive, whole values. False leaves the position unchanged.
    bool Locate(std::string_view fields, const std::vector<Value>& values);

    void Append();
    void Edit();
    void Post();
    void Cancel();
    bool Modified() const { return modified_; }

    // What a user reads in errors: "Path.adt", or "query" for queries.
    virtual std::string DisplayName() const = 0;

protected:
    DataSet() = default;

    // Hooks for the kinds of data set.
    virtual void DoOpen() = 0;            // sets fieldDefs_ and the record count
    virtual void DoClose() = 0;
    virtual std::size_t DoRecordCount() const = 0;
    virtual std::vector<Value> DoFetch(std::size_t pos) = 0;
    virtual std::optional<std::size_t> DoLocate(const std::vector<std::size_t>& fields,
                                                const std::vector<Value>& values) = 0;
    // Returns the position of the posted record.
    virtual std::size_t DoInsert(const std::vector<Value>& buffer, const std::vector<bool>& set) = 0;
    virtual void DoUpdate(std::size_t pos, const std::vector<Value>& old, const std::vector<Value>& buffer,
                          const std::vector<bool>& set) = 0;

    void RequireActive(const char* what) const;
    void InvalidateCurrent() { currentLoaded_ = false; }
    [[noreturn]] void Fail(const std::string& cause) const;

    const Connection* connection_ = nullptr;
    std::vector<FieldDef> fieldDefs_;

private:
    friend class Field;
    const std::vector<Value>& Current();
    Value Get(std::size_t index);
    void Set(std::size_t index, Value v);

    DataSetState state_ = DataSetState::Inactive;
    std::size_t pos_ = 0;
    bool bof_ = true;
    bool currentLoaded_ = false;
    std::vector<Value> current_;
    std::vector<Value> buffer_;
    std::vector<bool> set_;
    bool modified_ = false;
};

// One table file.
class Table : public DataSet {
public:
    Table();
    ~Table() override;

    void SetTableName(std::string name) { RequireInactive("set the table name"); tableName_ = std::move(name); }
    const std::string& TableName() const { return tableName_; }
    // Open the table for this component alone; the open fails while anyone else has it open.
    void SetExclusive(bool on) { RequireInactive("change exclusive use"); exclusive_ = on; }
    bool Exclusive() const { return exclusive_; }
    // Row order, "A;B"; empty keeps the order of insertion.
    void SetIndexFieldNames(std::string names);
    const std::string& IndexFieldNames() const { return indexFieldNames_; }

    std::filesystem::path FileName() const;

    // Writes a consistent copy of the whole table to a new table file at a full path.
    // The copy holds one table named after the new file.
    // tick, when given, is called now and then while the copy runs (to show progress).
    void CopyTo(const std::filesystem::path& target, const std::function<void()>& tick = {});
    // Deletes every record.
    void Zap();

    std::string DisplayName() const override;

protected:
    void DoOpen() override;
    void DoClose() override;
    std::size_t DoRecordCount() const override;
    std::vector<Value> DoFetch(std::size_t pos) override;
    std::optional<std::size_t> DoLocate(const std::vector<std::size_t>& fields,
                                        const std::vector<Value>& values) override;
    std::size_t DoInsert(const std::vector<Value>& buffer, const std::vector<bool>& set) override;
    void DoUpdate(std::size_t pos, const std::vector<Value>& old, const std::vector<Value>& buffer,
                  const std::vector<bool>& set) override;

private:
    friend class Transaction;
    struct Insert;
    void RequireInactive(const char* what) const;
    void LoadRowids() const;
    // The record order, read when first needed: a table opened only to be copied never holds it.
    const std::vector<std::int64_t>& Rowids() const;
    std::string OrderBy() const;
    void EndTransaction(bool commit);

    std::string tableName_;
    std::string innerName_;  // the table's name inside its file
    bool exclusive_ = false;
    std::string indexFieldNames_;
    std::unique_ptr<sqlite::Database> db_;
    std::unique_ptr<FileLock> lock_;
    mutable std::vector<std::int64_t> rowids_;
    mutable bool rowidsLoaded_ = false;
    mutable std::optional<std::size_t> countOnly_;  // the number of records, before the order is read
    std::unique_ptr<sqlite::Statement> fetch_;
    std::vector<std::unique_ptr<Insert>> inserts_;  // prepared once for each set of fields written
    Transaction* transaction_ = nullptr;
};

// One transaction on an open table: every change from here on is kept by Commit and undone when
// the transaction ends without it (an exception, an early return). After an undo the table shows
// its records as they were and stands on the first.
class Transaction {
public:
    explicit Transaction(Table& table);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Posts a pending edit, then makes every change permanent.
    void Commit();
    // Undoes every change now.
    void Rollback();
    // False once committed or rolled back, or when the table was closed meanwhile (which undoes).
    bool Active() const { return table_ != nullptr; }

private:
    friend class Table;
    Table* table_;
};

// An SQL statement over the tables of the data directory. Values travel as bound parameters.
class Query : public DataSet {
public:
    Query();
    ~Query() override;

    // The statement as a list of lines, joined with line breaks.
    std::vector<std::string>& SQL() { return sql_; }
    void SetSQL(std::vector<std::string> lines) { sql_ = std::move(lines); }
    std::string SQLText() const;
    // Positional parameters ("?"), bound in order; cleared by ClearParams.
    void AddParam(Value v) { params_.push_back(std::move(v)); }
    void ClearParams() { params_.clear(); }

    // A live query's current record can be edited and posted back to its one table.
    void SetRequestLive(bool on) { requestLive_ = on; }
    bool RequestLive() const { return requestLive_; }

    // Runs a statement that returns no rows; returns the number of rows changed.
    std::int64_t ExecSQL();

    std::string DisplayName() const override;

protected:
    void DoOpen() override;
    void DoClose() override;
    std::size_t DoRecordCount() const override { return rows_.size(); }
    std::vector<Value> DoFetch(std::size_t pos) override { return rows_.at(pos); }
    std::optional<std::size_t> DoLocate(const std::vector<std::size_t>& fields,
                                        const std::vector<Value>& values) override;
    std::size_t DoInsert(const std::vector<Value>& buffer, const std::vector<bool>& set) override;
    void DoUpdate(std::size_t pos, const std::vector<Value>& old, const std::vector<Value>& buffer,
                  const std::vector<bool>& set) override;

private:
    struct Attached;
    sqlite::Statement Prepare();
    void DetachAll();

    std::vector<std::string> sql_;
    std::vector<Value> params_;
    bool requestLive_ = false;
    std::unique_ptr<sqlite::Database> db_;
    std::vector<std::unique_ptr<Attached>> attached_;
    std::vector<std::vector<Value>> rows_;
    std::string originTable_;          // live queries: the one table the columns come from
    std::string originAlias_;          // and the name it is attached under
    std::vector<std::string> originColumns_;
    // Live queries: each row's rowid in the origin table, fetched hidden with the row, so a post
    // reaches that very row; empty when the statement's rows cannot be told apart that way.
    std::vector<std::int64_t> rowids_;
    bool identified_ = false;
};

// ---------------------------------------------------------------- table files as wholes
// For replacing a table by another file: files that came from outside (an archive) are read
// read-only, as immutable, in SQLite's defensive mode with their schema untrusted.

// How a table is defined in its file.
struct TableSchema {
    std::string table;             // its name inside the file
    std::vector<FieldDef> fields;  // in order
    std::string tableSql;          // its CREATE statement in tokens, its own name left out
    std::vector<std::string> indexSql;  // the same for its indexes, sorted
};

// Throws DbError when the file holds no table of that name (letter case aside).
TableSchema ReadTableSchema(const std::filesystem::path& file, std::string_view table);

enum class SchemaVerdict {
    Matches,          // holds the table as wanted, its indexes and nothing else
    Unreadable,       // not a table file, or damaged
    NoSuchTable,      // no table of that name
    OtherDefinition,  // the table's fields, constraints or indexes differ, or the file is kept otherwise
    ForeignObjects,   // also a trigger, a view or another table
};
struct SchemaCheck {
    SchemaVerdict verdict;
    std::string reason;  // what differs, in words ("it holds the trigger 'x'"); empty when it matches
};
// Whether a file from outside can serve as the table defined by want as it is: one table named
// table with want's fields and definition (the table's own name aside), want's indexes, nothing
// else. A file that is damaged (TableFileIntact) is Unreadable whatever its definition, so that
// OtherDefinition too means its rows can be read. Never throws for what the file holds.
SchemaCheck CheckTableSchema(const std::filesystem::path& file, std::string_view table, const TableSchema& want);

// Whether SQLite's full integrity check (PRAGMA integrity_check) accepts a table file from outside:
// always its verdict, reached faster where the table's indexes allow (see db_integrity.cpp). Throws
// sqlite::Error for a file SQLite cannot read at all.
// route, when given, says how the verdict was reached.
enum class IntactRoute { QuickCheck, Reads, FullCheck };
bool TableFileIntact(const std::filesystem::path& file, std::string_view table, IntactRoute* route = nullptr);

// Creates the table file target (which must not exist) holding an empty table named table, defined
// as the table sourceTable of the file source with its indexes. Removes target on failure.
void CreateTableLike(const std::filesystem::path& source, std::string_view sourceTable,
                     const std::filesystem::path& target, std::string_view table);

// Appends every record of the table sourceTable of the file source (from outside) to the table
// targetTable of the file target, field by field name, in the source's record order, in one
// transaction inside SQLite. Throws DbError naming the target's file when the target lacks a
// field of the source or refuses a record, and then nothing is copied. Returns the records copied.
std::int64_t CopyRecords(const std::filesystem::path& source, std::string_view sourceTable,
                         const std::filesystem::path& target, std::string_view targetTable);

// Renames the table inside a table file (a file of our own, its schema checked). The change is
// not flushed to disk: the caller flushes the file before anything depends on it.
void RenameTable(const std::filesystem::path& file, std::string_view from, std::string_view to);

// SQLite's own exclusive lock on a live table file, as a writer takes it, held until destroyed: no
// other program, ours or not, can read or write the table meanwhile. Taking it rolls back what a
// crashed writer left in a hot journal, and a file kept with a write-ahead log is checkpointed into
// a rollback-journal file first, so that no journal beside the file outlives it. Nothing is written
// to the table. Throws DbError "<Table X.adt> is in use by another program" when another connection
// holds any lock on it.
class WriterLock {
public:
    WriterLock(const std::filesystem::path& file, const std::string& display);
    ~WriterLock();
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    std::unique_ptr<sqlite::Database> db_;
};

}  // namespace qwyn::db
