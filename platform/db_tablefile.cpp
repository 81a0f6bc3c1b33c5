/*
 * Works on table files outside an open Table: it compares, creates, fills, renames and write-locks
 * them. A small SQL tokenizer turns CREATE TABLE and CREATE INDEX statements into forms without
 * object names. ReadSchema uses these to describe a table by its field list, table definition and
 * sorted index definitions, and CheckTableSchema compares a file against a wanted TableSchema and
 * returns a verdict with a reason. CreateTableLike copies a source table's definition, indexes and
 * text encoding into a new file, and CopyRecords fills it by attaching the source and matching
 * fields by name. WriterLock holds an exclusive SQLite transaction on a file until it is
 * destroyed.
 */
#include "platform/db.hpp"
#include "platform/db_internal.hpp"

#include "platform/ascii.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>

namespace qwyn::db {

namespace fs = std::filesystem;

using ascii::EqualsNoCase;
using detail::Cause;
using detail::OpenOutside;
using sqlite::QuoteIdentifier;

namespace {

// Bytes at or above 0x80 count as word characters, so a UTF-8 name is never split inside a
// character.
bool IsWordChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// The tokens of an SQL statement: blanks and comments left out, bare words in upper case (SQLite
// reads them without regard to case), quoted names and strings as written.
std::vector<std::string> Tokens(std::string_view sql) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = sql.size();
    while (i < n) {
        const char c = sql[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            // A line comment runs to the newline, which the next pass skips as a blank.
            i = sql.find('\n', i);
            if (i == std::string_view::npos) i = n;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            // An unclosed block comment swallows the rest of the statement.
            i = sql.find("*/", i + 2);
            i = i == std::string_view::npos ? n : i + 2;
        } else if (c == '"' || c == '\'' || c == '`' || c == '[') {
            // A quoted token runs to its closing character. Inside it, a doubled quote stands for
            // one and does not close it; brackets have no such escape. An unclosed quote takes the
            // rest of the input. For example, create table "T" ( a text ) gives CREATE, TABLE,
            // "T", (, A, TEXT and ).
            const char close = c == '[' ? ']' : c;
            std::size_t j = i + 1;
            while (j < n) {
                if (sql[j] == close) {
                    if (close != ']' && j + 1 < n && sql[j + 1] == close) {
                        j += 2;
                        continue;
                    }
                    ++j;
                    break;
                }
                ++j;
            }
            out.emplace_back(sql.substr(i, j - i));
            i = j;
        } else if (IsWordChar(c)) {
            std::size_t j = i;
            while (j < n && IsWordChar(sql[j])) ++j;
            std::string word(sql.substr(i, j - i));
            for (char& ch : word)
                if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
            out.push_back(std::move(word));
            i = j;
        } else {
            // Any other character, such as a parenthesis or comma, is a token of its own.
            out.emplace_back(1, c);
            ++i;
        }
    }
    return out;
}

// Joins with single spaces, so two statements that tokenize alike compare equal as strings.
std::string Join(const std::vector<std::string>& tokens, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < tokens.size(); ++i) {
        if (i > from) out += ' ';
        out += tokens[i];
    }
    return out;
}

// Index of the object's name in "CREATE [UNIQUE] TABLE|INDEX [IF NOT EXISTS] name ...".
std::size_t NameToken(const std::vector<std::string>& t) {
    // Starts at 1 to skip CREATE. With no TABLE or INDEX at all the result is one past the end,
    // which callers treat as no name. For CREATE UNIQUE INDEX IF NOT EXISTS ix ON x, INDEX is
    // token 2 and the name is token 6.
    std::size_t i = 1;
    while (i < t.size() && t[i] != "TABLE" && t[i] != "INDEX") ++i;
    ++i;
    if (i + 2 < t.size() && t[i] == "IF" && t[i + 1] == "NOT" && t[i + 2] == "EXISTS") i += 3;
    return i;
}

// "CREATE TABLE x (A TEXT)" -> "( A TEXT )": what defines the table whatever its name.
std::string TableDefinition(std::string_view sql) {
    // The tokens before the name and those after it are joined around a bar, so CREATE TABLE x (A
    // TEXT) gives CREATE TABLE | ( A TEXT ). A statement whose name cannot be found is kept whole.
    const auto t = Tokens(sql);
    const std::size_t name = NameToken(t);
    if (name >= t.size()) return Join(t, 0);
    std::vector<std::string> head(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(name));
    return Join(head, 0) + " | " + Join(t, name + 1);
}

// "CREATE UNIQUE INDEX ix ON x (A)" -> "CREATE UNIQUE INDEX ON ( A )": names do not matter.
std::string IndexDefinition(std::string_view sql) {
    // Keeps the tokens before the index name, then ON, then everything after the table name, so
    // both names are dropped. Without ON right after the name, the statement is kept whole.
    const auto t = Tokens(sql);
    const std::size_t name = NameToken(t);
    if (name + 2 >= t.size() || t[name + 1] != "ON") return Join(t, 0);
    std::vector<std::string> out(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(name));
    out.push_back("ON");
    for (std::size_t i = name + 3; i < t.size(); ++i) out.push_back(t[i]);
    return Join(out, 0);
}

// The table is found without regard to case, and all later lookups use its stored spelling; a
// missing table raises DbError naming display. Indexes without SQL, which SQLite makes itself for
// UNIQUE and PRIMARY KEY constraints, are left out. The rest are sorted so that the order they
// were created in does not matter.
TableSchema ReadSchema(sqlite::Database& db, std::string_view table, const std::string& display) {
    TableSchema schema;
    std::string sql;
    {
        sqlite::Statement st(db, "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
        st.BindText(1, table);
        if (!st.Step()) throw DbError(display + " does not hold the table " + std::string(table));
        schema.table = st.ColumnBytes(0);
        sql = st.ColumnBytes(1);
    }
    schema.tableSql = TableDefinition(sql);
    {
        sqlite::Statement st(db, "SELECT name, type FROM pragma_table_info(?)");
        st.BindText(1, schema.table);
        while (st.Step()) schema.fields.push_back({st.ColumnBytes(0), st.ColumnBytes(1)});
    }
    {
        sqlite::Statement st(db, "SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL");
        st.BindText(1, schema.table);
        while (st.Step()) schema.indexSql.push_back(IndexDefinition(st.ColumnBytes(0)));
    }
    std::sort(schema.indexSql.begin(), schema.indexSql.end());
    return schema;
}

// Why two field lists differ, in words; empty when they are the same.
std::string FieldDifference(const std::vector<FieldDef>& want, const std::vector<FieldDef>& got) {
    // Checks run in this order: each wanted field is present and of the same type, both compared
    // without regard to case; no extra field exists; then names match position by position,
    // exactly. For example, wanted (id INTEGER, Name TEXT) against (ID INTEGER, Name TEXT) passes
    // the first two checks and fails the last, on id against ID.
    auto find = [](const std::vector<FieldDef>& in, const std::string& name) {
        return std::find_if(in.begin(), in.end(), [&](const FieldDef& f) { return EqualsNoCase(f.name, name); });
    };
    for (const auto& w : want) {
        auto g = find(got, w.name);
        if (g == got.end()) return "the field '" + w.name + "' is missing";
        if (!EqualsNoCase(g->declType, w.declType))
            return "the field '" + w.name + "' is of type " + g->declType + ", not " + w.declType;
    }
    for (const auto& g : got)
        if (find(want, g.name) == want.end()) return "it has a field '" + g.name + "' that the table lacks";
    for (std::size_t i = 0; i < want.size(); ++i)
        if (want[i].name != got[i].name) return "its fields are in another order or spelled otherwise";
    return {};
}

// Tables SQLite makes itself for AUTOINCREMENT and ANALYZE, which are allowed beside the table.
bool IsInternalTable(const std::string& name) {
    return name == "sqlite_sequence" || name == "sqlite_stat1" || name == "sqlite_stat4";
}

// Bytes 18 and 19 of the header: 1 for a rollback journal, 2 for write-ahead logging.
bool KeptInWalMode(const fs::path& file) {
    std::array<char, 20> head{};
    std::ifstream in(file, std::ios::binary);
    // True when the first 20 bytes can be read and either of the two is other than 1; a shorter or
    // unreadable file gives false.
    return in.read(head.data(), head.size()) && (head[18] != 1 || head[19] != 1);
}

// SQLite's words after ours, unless they are the same.
std::string Words(const sqlite::Error& e) {
    // Extended result codes are masked to their primary code. For a file that is not a database or
    // is corrupt, only our words are given.
    const int code = e.Code() & 0xff;
    const std::string cause = Cause(e);
    return code == SQLITE_NOTADB || code == SQLITE_CORRUPT || cause == e.what() ? cause : cause + " (" + e.what() + ")";
}

}  // namespace

// immutable=1 tells SQLite the file cannot change, so it takes no locks on it and does no change
// detection.
std::unique_ptr<sqlite::Database> detail::OpenOutside(const fs::path& file) {
    auto db = std::make_unique<sqlite::Database>(sqlite::FileUri(file, "mode=ro&immutable=1"),
                                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    db->Harden();
    return db;
}

// Opens read-only but not immutable, so SQLite's usual locking applies. SQLite errors become a
// DbError naming the file, while a DbError from ReadSchema passes through as it is.
TableSchema ReadTableSchema(const fs::path& file, std::string_view table) {
    const std::string display = file.filename().string();
    try {
        sqlite::Database db(sqlite::FileUri(file, "mode=ro"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
        db.Harden();
        return ReadSchema(db, table, display);
    } catch (const sqlite::Error& e) {
        throw DbError(display + " cannot be read: " + Cause(e));
    }
}

// Returns the first problem found, in this order: not a regular file; any object other than the
// table, its indexes and SQLite's own tables; a missing table; damage; a different field list,
// table definition or index set; and a header that is not a plain rollback journal's. Any SQLite
// error or DbError on the way is reported as Unreadable.
SchemaCheck CheckTableSchema(const fs::path& file, std::string_view table, const TableSchema& want) {
    using V = SchemaVerdict;
    try {
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) return {V::Unreadable, "it is not a file"};
        auto db = OpenOutside(file);
        bool found = false;
        {
            sqlite::Statement st(*db, "SELECT type, name, tbl_name FROM sqlite_master ORDER BY rowid");
            while (st.Step()) {
                const std::string type = st.ColumnBytes(0), name = st.ColumnBytes(1), owner = st.ColumnBytes(2);
                // Only indexes belonging to the table are allowed; a trigger or view, even one on
                // the table, counts as a foreign object.
                if (type == "table" && EqualsNoCase(name, table)) found = true;
                else if (type == "table" && IsInternalTable(name)) continue;
                else if (type == "index" && EqualsNoCase(owner, table)) continue;
                else if (type == "table") return {V::ForeignObjects, "it holds another table '" + name + "'"};
                else return {V::ForeignObjects, "it holds the " + type + " '" + name + "'"};
            }
        }
        if (!found) return {V::NoSuchTable, "it does not hold the table " + std::string(table)};
        const TableSchema got = ReadSchema(*db, table, file.filename().string());
        // Whatever its definition, a damaged file is used neither in place nor as a source of rows.
        if (!TableFileIntact(file, table)) return {V::Unreadable, "the table file is damaged"};
        if (auto diff = FieldDifference(want.fields, got.fields); !diff.empty()) return {V::OtherDefinition, diff};
        if (got.tableSql != want.tableSql) return {V::OtherDefinition, "its fields are defined otherwise"};
        if (got.indexSql != want.indexSql) return {V::OtherDefinition, "its indexes differ"};
        if (KeptInWalMode(file)) return {V::OtherDefinition, "it is kept with a write-ahead log"};
        return {V::Matches, {}};
    } catch (const sqlite::Error& e) {
        return {V::Unreadable, Words(e)};
    } catch (const DbError& e) {
        return {V::Unreadable, e.what()};
    }
}

// Reads the source table's CREATE statement, its index statements and its text encoding through a
// read-only connection. It then builds them in a new target file within one transaction, renaming
// the table to table when the stored name differs. target must not exist; if building fails, the
// file made here is removed.
void CreateTableLike(const fs::path& source, std::string_view sourceTable, const fs::path& target,
                     std::string_view table) {
    const std::string display = "Table " + Connection::BaseName(std::string(table)) + ".adt";
    std::string sourceName, tableSql, encoding;
    std::vector<std::string> indexSql;
    try {
        sqlite::Database src(sqlite::FileUri(source, "mode=ro"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
        src.Harden();
        sqlite::Statement st(src, "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
        st.BindText(1, sourceTable);
        if (!st.Step())
            throw DbError(display + " cannot be created: " + source.filename().string() + " does not hold the table " +
                          std::string(sourceTable));
        sourceName = st.ColumnBytes(0);
        tableSql = st.ColumnBytes(1);
        sqlite::Statement ix(src, "SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL");
        ix.BindText(1, sourceName);
        while (ix.Step()) indexSql.push_back(ix.ColumnBytes(0));
        sqlite::Statement enc(src, "PRAGMA encoding");
        if (enc.Step()) encoding = enc.ColumnBytes(0);
    } catch (const sqlite::Error& e) {
        throw DbError(display + " cannot be created from " + source.filename().string() + ": " + Cause(e));
    }

    // A new file, never one that is there already.
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) throw DbError(display + " cannot be created: " + target.string() + " cannot be made or already exists");
    // Only the empty file is left, and SQLite takes an empty file as a new database.
    fd.Close();
    try {
        sqlite::Database db(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        db.Harden();
        if (encoding == "UTF-16le" || encoding == "UTF-16be") db.Exec("PRAGMA encoding = '" + encoding + "'");
        db.Exec("BEGIN IMMEDIATE");
        db.Exec(tableSql);
        for (const auto& sql : indexSql) db.Exec(sql);
        // Renaming rewrites the table's name in its indexes too.
        if (sourceName != table)
            db.Exec("ALTER TABLE " + QuoteIdentifier(sourceName) + " RENAME TO " + QuoteIdentifier(table));
        db.Exec("COMMIT");
    } catch (const sqlite::Error& e) {
        std::error_code ec;
        fs::remove(target, ec);
        throw DbError(display + " cannot be created: " + Cause(e));
    }
}

// Copies every record of the source table into the target table, field by field by name, in the
// source's rowid order, and returns how many rows were inserted. The source is attached read-only
// and immutable to the target connection, so one statement reads both tables. Every source field
// must exist in the target, matched without regard to case; target fields the source lacks get
// their defaults.
std::int64_t CopyRecords(const fs::path& source, std::string_view sourceTable, const fs::path& target,
                         std::string_view targetTable) {
    const std::string display = "Table " + Connection::BaseName(std::string(targetTable)) + ".adt";
    const std::string from = source.filename().string();
    auto fail = [&](const std::string& cause) -> DbError {
        return DbError(display + " cannot be filled from " + from + ": " + cause);
    };
    std::unique_ptr<sqlite::Database> db;
    try {
        db = std::make_unique<sqlite::Database>(sqlite::FileUri(target), SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI |
                                                                              SQLITE_OPEN_NOMUTEX);
        db->Harden();
    } catch (const sqlite::Error& e) {
        throw fail(Cause(e));
    }

    // The fields of both, as each file spells them.
    auto fieldsOf = [&](const char* schema, std::string_view table, std::string& name) {
        std::vector<std::string> fields;
        sqlite::Statement st(*db, std::string("SELECT name FROM ") + schema +
                                      ".sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
        st.BindText(1, table);
        if (!st.Step()) return fields;
        name = st.ColumnBytes(0);
        sqlite::Statement info(*db, "SELECT name FROM pragma_table_info(?, ?)");
        info.BindText(1, name);
        info.BindText(2, schema);
        while (info.Step()) fields.push_back(info.ColumnBytes(0));
        return fields;
    };
    std::string targetName, sourceName;
    std::vector<std::string> targetFields, sourceFields;
    try {
        targetFields = fieldsOf("main", targetTable, targetName);
        if (targetFields.empty()) throw fail(target.filename().string() + " does not hold the table " + std::string(targetTable));
        sqlite::Statement at(*db, "ATTACH DATABASE ? AS src");
        at.BindText(1, sqlite::FileUri(source, "mode=ro&immutable=1"));
        at.Step();
        sourceFields = fieldsOf("src", sourceTable, sourceName);
        if (sourceFields.empty()) throw fail("it does not hold the table " + std::string(sourceTable));
    } catch (const sqlite::Error& e) {
        throw fail(Words(e));
    }

    std::string into, select;
    for (const auto& field : sourceFields) {
        auto t = std::find_if(targetFields.begin(), targetFields.end(),
                              [&](const std::string& f) { return EqualsNoCase(f, field); });
        if (t == targetFields.end()) throw fail("the table has no field '" + field + "'");
        // The comma operator appends the separator to both lists.
        if (!into.empty()) into += ", ", select += ", ";
        into += QuoteIdentifier(*t);
        select += QuoteIdentifier(field);
    }
    std::int64_t copied = 0;
    try {
        db->Exec("BEGIN IMMEDIATE");
        db->Exec("INSERT INTO main." + QuoteIdentifier(targetName) + " (" + into + ") SELECT " + select +
                 " FROM src." + QuoteIdentifier(sourceName) + " ORDER BY rowid");
        // Read before COMMIT: the number of rows the INSERT changed.
        copied = db->Changes();
        db->Exec("COMMIT");
    } catch (const sqlite::Error& e) {
        // After some errors SQLite has already rolled back. sqlite3_get_autocommit is nonzero when
        // no transaction is open, so ROLLBACK is issued only otherwise.
        if (!sqlite3_get_autocommit(db->Handle())) {
            try {
                db->Exec("ROLLBACK");
            } catch (...) {
            }
        }
        // A constraint failure, such as a duplicate key, is reported with SQLite's full message.
        if ((e.Code() & 0xff) == SQLITE_CONSTRAINT) throw fail("a record is refused (" + std::string(e.what()) + ")");
        throw fail(Words(e));
    }
    return copied;
}

// Renames a table inside a file that no Table has open; ALTER TABLE also rewrites the table's name
// in its indexes.
void RenameTable(const fs::path& file, std::string_view from, std::string_view to) {
    const std::string display = file.filename().string();
    // A journal beside it would be played into the file on opening, after any check of it.
    std::error_code ec;
    for (const char* suffix : {"-journal", "-wal"})
        if (fs::exists(fs::path(file.string() + suffix), ec))
            throw DbError(display + " cannot be changed: a journal file lies beside it");
    try {
        sqlite::Database db(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        db.Harden();
        // Not flushed here: the whole file is, before it counts (see the header).
        db.Exec("PRAGMA synchronous = OFF");
        db.Exec("ALTER TABLE " + QuoteIdentifier(from) + " RENAME TO " + QuoteIdentifier(to));
    } catch (const sqlite::Error& e) {
        throw DbError(display + " cannot be changed: " + Words(e));
    }
}

// Holds an exclusive SQLite transaction on the file for the object's lifetime. A file kept in WAL
// mode is switched to a rollback journal first: under WAL, readers go on despite a writer's
// exclusive transaction, while in rollback-journal mode it keeps them out. A busy or locked file
// is reported as in use by another program.
WriterLock::WriterLock(const fs::path& file, const std::string& display) {
    try {
        db_ = std::make_unique<sqlite::Database>(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, 200);
        // Asked of SQLite, not read from the file: closing a descriptor of our own would drop
        // this process's locks on it.
        bool wal = false;
        {
            sqlite::Statement st(*db_, "PRAGMA journal_mode");
            wal = st.Step() && EqualsNoCase(st.ColumnBytes(0), "wal");
        }
        if (wal) db_->Exec("PRAGMA journal_mode = DELETE");
        db_->Exec("BEGIN EXCLUSIVE");
    } catch (const sqlite::Error& e) {
        db_.reset();
        const int code = e.Code() & 0xff;
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED) throw DbError(display + " is in use by another program.");
        throw DbError(display + " cannot be locked: " + Words(e));
    }
}

// Rolling back ends the exclusive transaction and so releases the lock; failures are ignored since
// a destructor must not throw.
WriterLock::~WriterLock() {
    if (!db_) return;
    try {
        db_->Exec("ROLLBACK");
    } catch (...) {
    }
}

}  // namespace qwyn::db
