/*
 * Tests the helpers that work on whole table files: ReadTableSchema, CheckTableSchema,
 * CreateTableLike, CopyRecords, RenameTable and Table::CopyTo. kLive is the reference definition,
 * which every test starts from in AutoPmt.adt. Schemas read from it are compared against other
 * files, and the other files are byte-checked with Contents to prove they were only read. Failures
 * surface as db::DbError or as a SchemaVerdict with a reason string that the tests search for key
 * words.
 */
#include "platform/db.hpp"
#include "support/data_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace qwyn;
using qwyn::test::QueryText;
using qwyn::test::TempDataDir;

namespace {

namespace fs = std::filesystem;

// The NOT NULL on PmtName and the unique index on PmtNo are what make the refusal cases below
// fail.
const char* const kLive =
    "CREATE TABLE AutoPmt (PmtName TEXT NOT NULL, PmtAmt REAL, PmtNo INTEGER, PmtMemo BLOB, PmtNote TEXT);"
    "CREATE INDEX AutoPmtName ON AutoPmt (PmtName);"
    "CREATE UNIQUE INDEX AutoPmtNo ON AutoPmt (PmtNo)";

// Reads the whole file as raw bytes, used for before-and-after comparisons.
std::string Contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class TableFileTest : public ::testing::Test {
protected:
    void SetUp() override { dir.Sql("AutoPmt.adt", kLive); }
    TempDataDir dir;
};

// Every byte of every kind of value, NULLs included, in the source's record order.
TEST_F(TableFileTest, CopyRecordsKeepsValuesAndOrderByFieldName) {
    // The source declares its columns in another order and has no PmtNote, so the copy must match
    // fields by name and leave PmtNote NULL.
    dir.Sql("Src.adt",
            "CREATE TABLE Src (PmtNo INTEGER, PmtMemo BLOB, PmtName TEXT, PmtAmt REAL);"
            "CREATE INDEX SrcName ON Src (PmtName)");
    {
        sqlite::Database src(dir / "Src.adt", SQLITE_OPEN_READWRITE);
        sqlite::Statement st(src, "INSERT INTO Src (rowid, PmtNo, PmtMemo, PmtName, PmtAmt) VALUES (?, ?, ?, ?, ?)");
        std::string all;
        // All 256 byte values, prefixed to each memo blob, check that no byte is altered in
        // transit.
        for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
        // Rowids 9, 2, 5 are inserted out of order. Row 2 has a NULL memo. Row 9 has non-ASCII
        // bytes in its name, and the amounts include a negative fraction and 1e300.
        struct Row { int rowid; int no; bool nullMemo; const char* name; double amt; } rows[] = {
            {9, 3, false, "z\x80\xff", 0.1}, {2, 1, true, "a", -45358.75}, {5, 2, false, "m", 1e300}};
        for (const auto& r : rows) {
            st.BindInt(1, r.rowid);
            st.BindInt(2, r.no);
            if (r.nullMemo) st.BindNull(3);
            else st.BindBlob(3, all + r.name);
            st.BindText(4, r.name);
            st.BindDouble(5, r.amt);
            st.Step();
            st.Reset();
        }
        // After this, the source in rowid order holds rowids 2, 7 and 9 with PmtNo 1, NULL and 3.
        // Three rows must be copied, and group_concat skips the NULL to give "1,3".
        src.Exec("DELETE FROM Src WHERE rowid = 5; INSERT INTO Src (rowid, PmtNo, PmtName) VALUES (7, NULL, 'n')");
    }
    const fs::path target = dir / "New.adt";
    db::CreateTableLike(dir / "AutoPmt.adt", "AutoPmt", target, "AutoPmt");
    // The source table is named "SRC" while it was created as Src, so the name is matched without
    // regard to case.
    EXPECT_EQ(db::CopyRecords(dir / "Src.adt", "SRC", target, "AutoPmt"), 3);

    const std::string columns = "quote(PmtName), quote(PmtAmt), quote(PmtNo), quote(PmtMemo)";
    // quote() renders blobs as hex and reals in full, so the equal strings prove every value and
    // the rowid order came across.
    const std::string want = QueryText(dir / "Src.adt", "SELECT " + columns + " FROM Src ORDER BY rowid");
    EXPECT_EQ(QueryText(target, "SELECT " + columns + " FROM AutoPmt ORDER BY rowid"), want);
    EXPECT_EQ(QueryText(target, "SELECT group_concat(PmtNo, ',') FROM (SELECT PmtNo FROM AutoPmt ORDER BY rowid)"),
              "1,3\n");
    EXPECT_EQ(QueryText(target, "SELECT count(*) FROM AutoPmt WHERE PmtNote IS NULL"), "3\n");
}

TEST_F(TableFileTest, CopyRecordsRefusesAllOrNothingAndNamesTheTable) {
    std::ofstream(dir / "Junk.adt") << "this is not a table";
    // A missing target field, a NOT NULL breach, a duplicate unique PmtNo, a file without the
    // table, and a file that is not a table file at all.
    struct Case { const char* name; const char* sourceSql; const char* says; } cases[] = {
        {"missing field", "CREATE TABLE S (PmtName TEXT, PmtExtra TEXT); INSERT INTO S VALUES ('a', 'b')",
         "no field 'PmtExtra'"},
        {"refused record", "CREATE TABLE S (PmtName TEXT, PmtNo INTEGER); INSERT INTO S VALUES ('a', 1), (NULL, 2)",
         "a record is refused"},
        {"duplicate key", "CREATE TABLE S (PmtName TEXT, PmtNo INTEGER); INSERT INTO S VALUES ('a', 7), ('b', 7)",
         "a record is refused"},
        {"no such table", "CREATE TABLE Other (PmtName TEXT)", "does not hold the table S"},
        {"not a table file", nullptr, "not a table file"},
    };
    for (const auto& c : cases) {
        const fs::path source = c.sourceSql ? dir / "S.adt" : dir / "Junk.adt";
        fs::remove(dir / "S.adt");
        if (c.sourceSql) dir.Sql("S.adt", c.sourceSql);
        // The target is reset to the single row 'kept' before each case, so the check after the
        // copy shows nothing was added even when some rows could have been.
        dir.Sql("AutoPmt.adt", "DELETE FROM AutoPmt; INSERT INTO AutoPmt (PmtName, PmtNo) VALUES ('kept', 0)");
        try {
            db::CopyRecords(source, "S", dir / "AutoPmt.adt", "AutoPmt");
            ADD_FAILURE() << c.name << ": copied";
        } catch (const db::DbError& e) {
            const std::string what = e.what();
            // Every error names the target file as "Table AutoPmt.adt", whatever the cause.
            EXPECT_NE(what.find("Table AutoPmt.adt"), std::string::npos) << c.name << ": " << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << c.name << ": " << what;
        }
        EXPECT_EQ(QueryText(dir / "AutoPmt.adt", "SELECT group_concat(PmtName) FROM AutoPmt"), "kept\n") << c.name;
    }
    // The junk source was never written to.
    EXPECT_EQ(Contents(dir / "Junk.adt"), "this is not a table");
}

TEST_F(TableFileTest, CheckTableSchemaTellsWhatAFileHolds) {
    using V = db::SchemaVerdict;
    // The lowercase name finds the table, and the schema keeps the stored spelling "AutoPmt".
    const db::TableSchema live = db::ReadTableSchema(dir / "AutoPmt.adt", "autopmt");
    ASSERT_EQ(live.table, "AutoPmt");
    ASSERT_EQ(live.fields.size(), 5u);
    ASSERT_EQ(live.indexSql.size(), 2u);

    const std::string table = std::string(kLive) + ";";
    // Each case builds Check.adt from SQL and expects a verdict and a word in its reason. The
    // second case shows that spelling, case, quoting, comments and index names do not matter, but
    // columns, types, constraints and the index set do. Triggers, views and other tables give
    // ForeignObjects, an empty file gives NoSuchTable, and WAL journal mode gives OtherDefinition.
    struct Case { const char* name; std::string sql; V verdict; const char* says; } cases[] = {
        {"same", table, V::Matches, ""},
        {"same, written otherwise",
         "create table \"AutoPmt\" ( PmtName text not null, PmtAmt real, PmtNo integer, PmtMemo blob, -- memo\n"
         " PmtNote text ); create unique index X on AutoPmt(PmtNo); create index Y on AutoPmt(PmtName)",
         V::Matches, ""},
        {"extra field", table + "ALTER TABLE AutoPmt ADD COLUMN PmtMore TEXT", V::OtherDefinition, "PmtMore"},
        {"other type",
         "CREATE TABLE AutoPmt (PmtName TEXT NOT NULL, PmtAmt TEXT, PmtNo INTEGER, PmtMemo BLOB, PmtNote TEXT);",
         V::OtherDefinition, "PmtAmt"},
        {"check constraint",
         "CREATE TABLE AutoPmt (PmtName TEXT NOT NULL, PmtAmt REAL, PmtNo INTEGER, PmtMemo BLOB, PmtNote TEXT,"
         " CHECK (PmtAmt > 0)); CREATE INDEX AutoPmtName ON AutoPmt (PmtName);"
         " CREATE UNIQUE INDEX AutoPmtNo ON AutoPmt (PmtNo)",
         V::OtherDefinition, "defined otherwise"},
        {"index missing", table + "DROP INDEX AutoPmtNo", V::OtherDefinition, "indexes"},
        {"trigger", table + "CREATE TRIGGER T AFTER INSERT ON AutoPmt BEGIN DELETE FROM AutoPmt; END",
         V::ForeignObjects, "trigger 'T'"},
        {"view", table + "CREATE VIEW V AS SELECT * FROM AutoPmt", V::ForeignObjects, "view 'V'"},
        {"second table", table + "CREATE TABLE Other (A)", V::ForeignObjects, "table 'Other'"},
        {"only another table", "CREATE TABLE Other (A)", V::ForeignObjects, "table 'Other'"},
        {"empty file", "", V::NoSuchTable, "AutoPmt"},
        {"write-ahead log", table + "PRAGMA journal_mode = WAL", V::OtherDefinition, "write-ahead"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir / "Check.adt";
        fs::remove(file);
        // An empty sql string stands for a zero-byte file; std::ofstream{file} creates it.
        if (c.sql.empty()) std::ofstream{file};
        else dir.Sql("Check.adt", c.sql);
        // Sql may leave WAL side files behind. They are removed so the check after
        // CheckTableSchema can tell whether the check itself made any.
        fs::remove(dir / "Check.adt-wal");
        fs::remove(dir / "Check.adt-shm");
        const std::string before = Contents(file);
        const db::SchemaCheck got = db::CheckTableSchema(file, "AutoPmt", live);
        EXPECT_EQ(got.verdict, c.verdict) << c.name << ": " << got.reason;
        EXPECT_NE(got.reason.find(c.says), std::string::npos) << c.name << ": " << got.reason;
        EXPECT_EQ(Contents(file), before) << c.name << ": the file is only read";
        // Neither a WAL nor a rollback journal may appear, so the check opens the file without
        // starting a journal.
        EXPECT_FALSE(fs::exists(dir / "Check.adt-wal") || fs::exists(dir / "Check.adt-journal")) << c.name;
    }

    // 4096 bytes with no database header are reported as Unreadable rather than NoSuchTable.
    std::ofstream(dir / "Junk.adt") << std::string(4096, 'x');
    EXPECT_EQ(db::CheckTableSchema(dir / "Junk.adt", "AutoPmt", live).verdict, V::Unreadable);
    fs::remove(dir / "Check.adt");
    dir.Sql("Check.adt", table + "INSERT INTO AutoPmt (PmtName, PmtNo) VALUES ('a', 1), ('b', 2)");
    {
        std::fstream f(dir / "Check.adt", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096 + 8);  // the table's page: its cell pointers
        f << std::string(32, '\xee');
    }
    // Corrupt cell pointers must be caught and reported as Unreadable, not as a table with another
    // definition.
    EXPECT_EQ(db::CheckTableSchema(dir / "Check.adt", "AutoPmt", live).verdict, V::Unreadable);
    EXPECT_EQ(db::CheckTableSchema(dir / "Missing.adt", "AutoPmt", live).verdict, V::Unreadable);
}

// A backup copy is named after its file inside; once checked it can be renamed and serve.
TEST_F(TableFileTest, CopyOfALiveTableMatchesUnderItsOwnName) {
    // A copy made by Table::CopyTo names the table inside after its file, Stamp_3.2_AutoPmt.
    dir.Sql("AutoPmt.adt", "INSERT INTO AutoPmt (PmtName, PmtNo) VALUES ('a', 1), ('b', 2)");
    const db::TableSchema live = db::ReadTableSchema(dir / "AutoPmt.adt", "AutoPmt");
    {
        db::Connection conn(dir.Path());
        db::Table t;
        t.SetConnection(&conn);
        t.SetTableName("AutoPmt");
        // The table is opened inside its own block so the connection and table are closed before
        // the copy is checked.
        t.Open();
        t.CopyTo(dir / "Stamp_3.2_AutoPmt.adt");
    }
    const fs::path copy = dir / "Stamp_3.2_AutoPmt.adt";
    EXPECT_EQ(db::CheckTableSchema(copy, "Stamp_3.2_AutoPmt", live).verdict, db::SchemaVerdict::Matches);
    // After the rename, the same file matches the live definition under the live name and still
    // holds both rows.
    db::RenameTable(copy, "Stamp_3.2_AutoPmt", "AutoPmt");
    EXPECT_EQ(db::CheckTableSchema(copy, "AutoPmt", live).verdict, db::SchemaVerdict::Matches);
    EXPECT_EQ(QueryText(copy, "SELECT group_concat(PmtName) FROM AutoPmt"), "a,b\n");
}

TEST_F(TableFileTest, CreateTableLikeMakesAnEmptyTableOfTheSameDefinition) {
    dir.Sql("AutoPmt.adt", "INSERT INTO AutoPmt (PmtName) VALUES ('a')");
    const fs::path target = dir / "work" / "Fresh.adt";
    fs::create_directory(dir / "work");
    // The source name "AUTOPMT" differs in case. Indexes keep their names but are attached to
    // Fresh, as the sqlite_master listing shows.
    db::CreateTableLike(dir / "AutoPmt.adt", "AUTOPMT", target, "Fresh");
    EXPECT_EQ(QueryText(target, "SELECT type, name, tbl_name FROM sqlite_master ORDER BY type DESC, name"),
              "table|Fresh|Fresh\nindex|AutoPmtName|Fresh\nindex|AutoPmtNo|Fresh\n");
    EXPECT_EQ(QueryText(target, "SELECT count(*) FROM Fresh"), "0\n");
    const db::TableSchema live = db::ReadTableSchema(dir / "AutoPmt.adt", "AutoPmt");
    EXPECT_EQ(db::CheckTableSchema(target, "Fresh", live).verdict, db::SchemaVerdict::Matches);

    const std::string before = Contents(target);
    // An existing target raises DbError and stays byte for byte as it was.
    EXPECT_THROW(db::CreateTableLike(dir / "AutoPmt.adt", "AutoPmt", target, "Fresh"), db::DbError);
    EXPECT_EQ(Contents(target), before) << "an existing file is never replaced";
    // A source that lacks the named table raises DbError before any target file is created.
    EXPECT_THROW(db::CreateTableLike(dir / "AutoPmt.adt", "Nothing", dir / "work" / "N.adt", "N"), db::DbError);
    EXPECT_FALSE(fs::exists(dir / "work" / "N.adt"));
}

}  // namespace
