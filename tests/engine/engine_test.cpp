/*
 * Exercises the db layer's Connection, Table, Query and Transaction on SQLite files in a temporary
 * data directory, where each .adt file holds a table. Before each test the fixture writes a
 * three-row Cat table. Its Open helper configures a Table in this order: connection, name,
 * exclusive flag, then Open. The tests cover case-insensitive names, navigation and Locate, the
 * Append, Edit, Post and Cancel states, byte-exact text, live queries posting back to their table,
 * the tables a query attaches, copying and zapping, exclusive use, transactions, and error
 * messages. They also cover per-table lock files kept in a lock folder, with links, pipes and
 * unreadable files refused. A final test drives CopyTo's progress callback and its cancellation.
 */
#include "platform/db.hpp"
#include "platform/db_lock.hpp"
#include "support/data_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

using namespace qwyn;
using qwyn::test::TempDataDir;

namespace {

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The rows are chosen so that 'Food' and 'food' differ only in case, CatNo order (1, 2, 3)
        // differs from insert order, and one memo holds a zero byte.
        dir.Sql("Cat.adt", "CREATE TABLE Cat (CatName TEXT, CatAmt REAL, CatNo INTEGER, CatMemo BLOB)");
        dir.Sql("Cat.adt",
                "INSERT INTO Cat VALUES ('Food', 12.5, 3, NULL), ('Rent', 900, 1, x'00ff'), ('food', 1, 2, NULL)");
    }
    // Every setter runs before Open. The unique_ptr lets a caller open and close in one
    // expression, as in Open("Cat")->Close().
    std::unique_ptr<db::Table> Open(const std::string& name, bool exclusive = false) {
        auto t = std::make_unique<db::Table>();
        t->SetConnection(&conn);
        t->SetTableName(name);
        t->SetExclusive(exclusive);
        t->Open();
        return t;
    }
    // dir is declared before conn, so the directory exists when the Connection is built, which
    // matters because a Connection on a missing directory throws.
    TempDataDir dir;
    db::Connection conn{dir.Path()};
};

TEST_F(EngineTest, OpensByNameWithoutRegardToCaseAndReadsFields) {
    // All four spellings must reach Cat.adt. FieldByName("CATNAME") shows that field names also
    // ignore case.
    for (const char* name : {"Cat", "Cat.adt", "CAT.ADT", "cat.Adt"}) {
        db::Table t;
        t.SetConnection(&conn);
        t.SetTableName(name);
        t.Open();
        ASSERT_EQ(t.RecordCount(), 3u) << name;
        ASSERT_EQ(t.FieldDefs().size(), 4u);
        EXPECT_EQ(t.FieldDefs()[0].name, "CatName");
        EXPECT_EQ(t.FieldByName("CATNAME").AsString(), "Food");
        EXPECT_DOUBLE_EQ(t.FieldByName("CatAmt").AsFloat(), 12.5);
        EXPECT_EQ(t.FieldByName("CatNo").AsInteger(), 3);
        EXPECT_TRUE(t.FieldByName("CatMemo").IsNull());
    }
}

// Lock files live in the data directory, which others may write: a lock file or lock folder that
// is a link is refused, and what it points to stays as it was.
TEST_F(EngineTest, PlantedLinksInTheLockFolderAreNotFollowed) {
    const std::filesystem::path outside = dir / "outside.txt";
    {
        std::ofstream(outside) << "sentinel";
    }
    // After this the test expects the lock for Cat at cat.adt.lock inside the lock folder, and
    // replaces that file with a link.
    Open("Cat")->Close();  // the lock folder exists now
    std::filesystem::remove(db::LockFolder(dir.Path()) / "cat.adt.lock");
    std::filesystem::create_symlink(outside, db::LockFolder(dir.Path()) / "cat.adt.lock");
    // Both exclusive and shared opens are refused while the lock path is a link.
    EXPECT_THROW(Open("Cat", true), db::DbError);
    EXPECT_THROW(Open("Cat"), db::DbError);

    std::filesystem::remove_all(db::LockFolder(dir.Path()));
    const std::filesystem::path elsewhere = dir / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    // This time the whole lock folder is a link to another directory.
    std::filesystem::create_symlink(elsewhere, db::LockFolder(dir.Path()));
    EXPECT_THROW(Open("Cat", true), db::DbError);
    // Nothing was created through the linked folder.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    std::ifstream in(outside);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ("sentinel", text);
}

// A lock file that cannot serve is refused with its real cause, never taken for granted: a pipe
// under its name, and one that another user made unreadable (as a user who may write the data).
TEST_F(EngineTest, ALockFileThatCannotServeIsRefusedWithItsCause) {
    Open("Cat")->Close();
    const std::filesystem::path lock = db::LockFolder(dir.Path()) / "cat.adt.lock";
    // Returns an empty string when the open succeeds, and the error text otherwise; closing right
    // away releases the lock again.
    const auto refusal = [&](bool exclusive) {
        try {
            Open("Cat", exclusive)->Close();
        } catch (const db::DbError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    std::filesystem::remove(lock);
    // A named pipe takes the lock file's place, and both modes must name its path and say it is
    // not a plain file.
    ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
    for (const bool exclusive : {false, true}) {
        const std::string why = refusal(exclusive);
        EXPECT_NE(why.find(lock.string()), std::string::npos) << why;
        EXPECT_NE(why.find("not a plain file"), std::string::npos) << why;
    }
    std::filesystem::remove(lock);

    // chown and setuid below need root, so everything after this point is skipped for other users.
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's lock file needs root";
    // The data directory, lock folder and table file are opened to everyone, so the child's
    // refusals can come only from the lock file or folder.
    for (const auto& p : {dir.Path(), db::LockFolder(dir.Path())}) ::chmod(p.c_str(), 0777);
    ::chmod((dir / "Cat.adt").c_str(), 0666);
    // As another user: 0 when granted, 1 when refused for the lock file's permissions, 2 otherwise.
    const auto asOtherUser = [&](bool exclusive) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child runs as 65533, neither root nor the lock's owner 65534, and exits with 3
            // if it cannot switch.
            if (::setgid(65533) != 0 || ::setuid(65533) != 0) ::_exit(3);
            const std::string why = refusal(exclusive);
            ::_exit(why.empty() ? 0 : why.find("Permission denied") != std::string::npos ? 1 : 2);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    test::WriteFile(lock, "");
    // The lock now belongs to 65534 with mode 0644, so the child may read it but not write it, and
    // a shared open still succeeds.
    ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    ::chmod(lock.c_str(), 0644);
    EXPECT_EQ(asOtherUser(false), 0) << "a lock file of another user serves everyone";
    ::chmod(lock.c_str(), 0);
    // With mode 0 the child cannot open the lock at all, and both modes are refused with a
    // permission error.
    EXPECT_EQ(asOtherUser(false), 1);
    EXPECT_EQ(asOtherUser(true), 1);
    // Where no lock file is and none can be made, a reader goes without one; a writer does not.
    std::filesystem::remove(lock);
    ::chmod(db::LockFolder(dir.Path()).c_str(), 0755);
    EXPECT_EQ(asOtherUser(false), 0);
    EXPECT_EQ(asOtherUser(true), 1);
    // A lock folder that is there but closed to this user is no reason to go without a lock either.
    ASSERT_EQ(::chown(db::LockFolder(dir.Path()).c_str(), 65534, 65534), 0);
    ::chmod(db::LockFolder(dir.Path()).c_str(), 0);
    EXPECT_EQ(asOtherUser(false), 1);
    ::chmod(db::LockFolder(dir.Path()).c_str(), 0755);
}

TEST_F(EngineTest, IndexFieldNamesOrderRowsAndNavigationEnds) {
    db::Table t;
    t.SetConnection(&conn);
    t.SetTableName("Cat");
    // Rows come back ordered by CatNo: Rent (1), food (2), Food (3).
    t.SetIndexFieldNames("CatNo");
    t.Open();
    std::vector<std::string> seen;
    // Eof becomes true only after Next moves past the last row.
    for (t.First(); !t.Eof(); t.Next()) seen.push_back(t.FieldByName("CatName").AsString());
    EXPECT_EQ(seen, (std::vector<std::string>{"Rent", "food", "Food"}));
}

TEST_F(EngineTest, LocateIsExactCaseSensitiveAndWhole) {
    auto tp = Open("Cat");
    auto& t = *tp;
    // Finds 'food', the second row, and not 'Food', so the match is case-sensitive.
    EXPECT_TRUE(t.Locate("CatName", {db::Value(std::string("food"))}));
    EXPECT_EQ(t.FieldByName("CatNo").AsInteger(), 2);
    // A prefix and a value with a trailing space both fail, so only whole values match.
    EXPECT_FALSE(t.Locate("CatName", {db::Value(std::string("Foo"))}));
    EXPECT_FALSE(t.Locate("CatName", {db::Value(std::string("Food "))}));
    EXPECT_EQ(t.FieldByName("CatNo").AsInteger(), 2) << "a failed search keeps the position";
    // Several fields are separated by ';', and the values are given in the same order.
    EXPECT_TRUE(t.Locate("CatName;CatNo", {db::Value(std::string("Food")), db::Value(std::int64_t{3})}));
    EXPECT_FALSE(t.Locate("CatName;CatNo", {db::Value(std::string("Food")), db::Value(std::int64_t{2})}));
    // An unknown field name throws instead of just returning false.
    EXPECT_THROW(t.Locate("NoSuch", {db::Value(std::string("x"))}), db::DbError);
}

TEST_F(EngineTest, AppendEditPostCancelAndModified) {
    auto tp = Open("Cat");
    auto& t = *tp;
    t.Append();
    // Append starts a blank row, and Modified stays false until a field is set.
    EXPECT_FALSE(t.Modified());
    t.FieldByName("CatName").SetAsString("Gas");
    t.FieldByName("CatAmt").SetAsFloat(45358.75);
    EXPECT_TRUE(t.Modified());
    t.Post();
    EXPECT_EQ(t.RecordCount(), 4u);
    EXPECT_EQ(t.FieldByName("CatName").AsString(), "Gas");
    // Fields never set stay null after Post.
    EXPECT_TRUE(t.FieldByName("CatNo").IsNull());

    t.Edit();
    t.FieldByName("CatNo").SetAsInteger(9);
    // Cancel brings back the value from before Edit.
    t.Cancel();
    EXPECT_TRUE(t.FieldByName("CatNo").IsNull());
    t.Edit();
    t.FieldByName("CatNo").SetAsInteger(9);
    t.Post();
    // Reads the file directly, so this shows that Post wrote both values to disk.
    EXPECT_EQ(qwyn::test::QueryText(dir / "Cat.adt", "select CatNo, CatAmt from Cat where CatName='Gas'"),
              "9|45358.75\n");
    // After Post the table is back to browsing, where setting a field throws.
    EXPECT_THROW(t.FieldByName("CatNo").SetAsInteger(1), db::DbError) << "writing needs Edit or Append";
}

TEST_F(EngineTest, TextKeepsEveryByte) {
    std::string all;
    // All 256 byte values, including zero and bytes above 0x7F.
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    {
        auto tp = Open("Cat");
    auto& t = *tp;
        t.Append();
        t.FieldByName("CatName").SetAsString(all);
        t.FieldByName("CatMemo").SetAsString(all);
        t.Post();
    }
    auto tp = Open("Cat");
    auto& t = *tp;
    // Locating by the full string shows that comparison works on raw bytes too.
    ASSERT_TRUE(t.Locate("CatName", {db::Value(all)}));
    EXPECT_EQ(t.FieldByName("CatName").AsString(), all);
    EXPECT_EQ(t.FieldByName("CatMemo").AsString(), all);
}

TEST_F(EngineTest, LiveQueryPostsBackToItsTable) {
    dir.Sql("Colors.adt", "CREATE TABLE Colors (ColForm TEXT, ColSubElement TEXT, Color INTEGER, ColorDef INTEGER)");
    dir.Sql("Colors.adt", "INSERT INTO Colors VALUES ('Main','Title',255,255), ('Main','Cell',0,65280), "
                          "('Other','Title',1,1)");
    db::Query q;
    q.SetConnection(&conn);
    // A live query posts its edits back to the table it reads from.
    q.SetRequestLive(true);
    // The statement is given as lines, and each ? is bound from AddParam in order.
    q.SetSQL({"SELECT ColSubElement, Color, ColorDef FROM Colors", "WHERE ColForm = ?"});
    q.AddParam(db::Value(std::string("Main")));
    q.Open();
    ASSERT_EQ(q.RecordCount(), 2u);
    ASSERT_TRUE(q.Locate("ColSubElement", {db::Value(std::string("Cell"))}));
    q.Edit();
    q.FieldByName("Color").SetAsInteger(q.FieldByName("ColorDef").AsInteger());
    q.Post();
    EXPECT_EQ(q.FieldByName("Color").AsInteger(), 65280);
    q.Close();
    EXPECT_EQ(qwyn::test::QueryText(dir / "Colors.adt", "select Color from Colors where ColSubElement='Cell'"),
              "65280\n");

    db::Query exec;
    exec.SetConnection(&conn);
    exec.SetSQL({"UPDATE Colors SET Color = ColorDef", "WHERE ColForm = ?"});
    exec.AddParam(db::Value(std::string("x' OR '1'='1")));
    // ExecSQL returns the number of rows changed. The quote-laden text is bound as one value and
    // matches no ColForm, so it changes none.
    EXPECT_EQ(exec.ExecSQL(), 0) << "values are bound, never spliced";
}

TEST_F(EngineTest, ManyTablesAndQueriesAtOnce) {
    std::vector<std::unique_ptr<db::Table>> open;
    // Fourteen tables, each with one row whose A equals its index, all held open at once.
    for (int i = 0; i < 14; ++i) {
        const std::string name = "T" + std::to_string(i);
        dir.Sql(name + ".adt", "CREATE TABLE " + name + " (A INTEGER); INSERT INTO " + name + " VALUES (" +
                                   std::to_string(i) + ")");
        auto t = std::make_unique<db::Table>();
        t->SetConnection(&conn);
        t->SetTableName(name + ".adt");
        t->Open();
        open.push_back(std::move(t));
    }
    db::Query q;
    q.SetConnection(&conn);
    // One statement reads T3, T12 and Cat: 3 + 12 = 15, and Cat has 3 rows.
    q.SetSQL({"SELECT T3.A + T12.A AS S, (SELECT COUNT(*) FROM Cat) AS N FROM T3, T12"});
    q.Open();
    EXPECT_EQ(q.FieldByName("S").AsInteger(), 15);
    EXPECT_EQ(q.FieldByName("N").AsInteger(), 3);
    // The last table opened is still readable after the query, and its A is 13.
    EXPECT_EQ(open.back()->FieldByName("A").AsInteger(), 13);
}

// A query attaches the tables its statement names and no others: a table held exclusively
// elsewhere stands in the way only of statements that name it.
TEST_F(EngineTest, QueryAttachesTheTablesItsStatementNames) {
    dir.Sql("Busy.adt", "CREATE TABLE Busy (CatNo INTEGER); INSERT INTO Busy VALUES (1)");
    auto busy = Open("Busy", true);
    struct Case {
        const char* sql;
        const char* error;  // nullptr: runs, giving 3 rows
    };
    const Case cases[] = {
        {"SELECT CatName FROM Cat WHERE CatName <> 'Busy'", nullptr},
        {"SELECT CatName FROM cat -- Busy\n/* Busy */", nullptr},
        {"SELECT \"CatName\" FROM [CAT] WHERE `CatNo` IS NOT :Busy", nullptr},
        {"SELECT c.CatName FROM \"Cat\" AS c", nullptr},
        {"SELECT CatName FROM Cat WHERE CatNo NOT IN (SELECT CatNo FROM Busy)", "Table Busy.adt"},
        {"SELECT CatName FROM [Busy]", "Table Busy.adt"},
        {"SELECT CatName FROM Missing", "no such table: Missing"},
    };
    for (const auto& c : cases) {
        db::Query q;
        q.SetConnection(&conn);
        q.SetSQL({c.sql});
        if (!c.error) {
            q.Open();
            EXPECT_EQ(q.RecordCount(), 3u) << c.sql;
            continue;
        }
        try {
            q.Open();
            ADD_FAILURE() << c.sql << " ran";
        } catch (const db::DbError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.sql << ": " << e.what();
        }
    }
}

TEST_F(EngineTest, CopyToNewFileAndZap) {
    auto tp = Open("Cat", true);
    auto& t = *tp;
    // The copy's table takes the file's stem, Stamp01_Cat, as the query below shows.
    const auto copy = dir / "Stamp01_Cat.adt";
    t.CopyTo(copy);
    EXPECT_THROW(t.CopyTo(copy), db::DbError) << "an existing file is never overwritten";
    // Zap empties the table, leaving Eof true, while the copy taken before keeps all 3 rows.
    t.Zap();
    EXPECT_EQ(t.RecordCount(), 0u);
    EXPECT_TRUE(t.Eof());
    t.Close();
    EXPECT_EQ(qwyn::test::QueryText(copy, "select count(*) from Stamp01_Cat"), "3\n");
    EXPECT_EQ(Open("Stamp01_Cat.adt")->RecordCount(), 3u);
    EXPECT_EQ(Open("Cat")->RecordCount(), 0u);
}

TEST_F(EngineTest, ExclusiveOpenIsRefusedWhileTheTableIsInUse) {
    {
        auto shared = Open("Cat");
        // A shared open blocks an exclusive one, both on the same Connection and on a second
        // Connection using a differently cased name.
        EXPECT_THROW(Open("Cat", true), db::DbError);
        db::Connection other(dir.Path());
        db::Table t;
        t.SetConnection(&other);
        t.SetTableName("CAT.ADT");
        t.SetExclusive(true);
        EXPECT_THROW(t.Open(), db::DbError);
        // A failed Open leaves the table inactive.
        EXPECT_FALSE(t.Active());
    }
    // The shared table was released at the end of the block, so an exclusive open now succeeds.
    auto exclusive = Open("Cat", true);
    try {
        Open("Cat");
        FAIL() << "open while held exclusively";
    } catch (const db::DbError& e) {
        // The refusal names the table file.
        EXPECT_NE(std::string(e.what()).find("Cat.adt"), std::string::npos) << e.what();
    }
}

TEST_F(EngineTest, TransactionKeepsChangesOnlyWhenCommitted) {
    // The commit case keeps only the appended Gas row, so the count is 1. The exception case
    // undoes the Zap, so all 3 rows remain, both in the table and in the file.
    struct Case { const char* name; bool commit; std::size_t count; const char* fileCount; } cases[] = {
        {"commit", true, 1u, "1\n"}, {"exception", false, 3u, "3\n"}};
    for (const auto& c : cases) {
        // Each case starts again from the same three rows.
        dir.Sql("Cat.adt", "DELETE FROM Cat; INSERT INTO Cat VALUES ('Food', 12.5, 3, NULL), ('Rent', 900, 1, x'00ff'),"
                           " ('food', 1, 2, NULL)");
        auto tp = Open("Cat", true);
        auto& t = *tp;
        try {
            // When the exception leaves this block, tx is destroyed uncommitted and its changes
            // are undone.
            db::Transaction tx(t);
            t.Zap();
            t.Append();
            t.FieldByName("CatName").SetAsString("Gas");  // left pending: Commit posts it
            if (c.commit) tx.Commit();
            else throw std::runtime_error("stop");
            EXPECT_FALSE(tx.Active());
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(t.RecordCount(), c.count) << c.name;
        // Either way the table ends up browsing: the pending Append is posted by Commit or dropped
        // with the rest.
        EXPECT_EQ(t.State(), db::DataSetState::Browse) << c.name;
        EXPECT_EQ(t.FieldByName("CatName").AsString(), c.commit ? "Gas" : "Food") << c.name;
        EXPECT_EQ(qwyn::test::QueryText(dir / "Cat.adt", "select count(*) from Cat"), c.fileCount) << c.name;
    }
}

TEST_F(EngineTest, TransactionIsUndoneWhenTheTableClosesAndIsNotNested) {
    auto tp = Open("Cat");
    auto& t = *tp;
    db::Transaction tx(t);
    // A second transaction on a table that already has one throws.
    EXPECT_THROW(db::Transaction{t}, db::DbError);
    t.Zap();
    // Closing the table undoes the open transaction, after which Commit throws and the file still
    // has 3 rows.
    t.Close();
    EXPECT_FALSE(tx.Active());
    EXPECT_THROW(tx.Commit(), db::DbError);
    EXPECT_EQ(qwyn::test::QueryText(dir / "Cat.adt", "select count(*) from Cat"), "3\n");
}

// A new file renamed into a table's place is the same table: exclusive use holds across it.
TEST_F(EngineTest, ExclusiveUseIsKeyedByThePathNotTheFile) {
    // New.adt holds a table named Cat, so after the rename it is a valid Cat table.
    dir.Sql("New.adt", "CREATE TABLE Cat (CatName TEXT)");
    auto first = Open("Cat", true);
    std::filesystem::rename(dir / "New.adt", dir / "Cat.adt");
    // The first exclusive hold still refuses both modes, even though the file at the path has
    // changed.
    EXPECT_THROW(Open("CAT.adt", true), db::DbError);
    EXPECT_THROW(Open("Cat"), db::DbError);
    first->Close();
    auto second = Open("Cat", true);
    EXPECT_EQ(second->RecordCount(), 0u) << "the new file is the table now";
}

TEST(EngineErrors, NameTheFileAndCreateNothing) {
    TempDataDir dir;
    // A Connection to a missing directory throws and does not create it.
    EXPECT_THROW(db::Connection(dir / "missing"), db::DbError);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

    db::Connection conn(dir.Path());
    std::ofstream(dir / "Junk.adt") << "this is not a table";
    dir.Sql("Other.adt", "CREATE TABLE Something (A)");
    struct Case { const char* table; const char* mentions; } cases[] = {
        {"Path.adt", "Path.adt"}, {"Junk", "Junk.adt"}, {"Other", "Other.adt"}, {"../Junk", "../Junk"}};
    for (const auto& c : cases) {
        db::Table t;
        t.SetConnection(&conn);
        t.SetTableName(c.table);
        try {
            t.Open();
            ADD_FAILURE() << c.table << " opened";
        } catch (const db::DbError& e) {
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
        }
        EXPECT_FALSE(t.Active());
    }
    // The missing table was not created, and the junk file kept its content.
    EXPECT_FALSE(std::filesystem::exists(dir / "Path.adt"));
    std::ifstream junk(dir / "Junk.adt");
    std::string content((std::istreambuf_iterator<char>(junk)), {});
    EXPECT_EQ(content, "this is not a table");
}

}  // namespace

namespace {

TEST(TableCopy, TicksWhileALargeTableIsCopied) {
    qwyn::test::TempDataDir dir;
    // A recursive CTE fills 20000 rows, so the copy runs long enough to call the callback.
    dir.Sql("Big.adt", "CREATE TABLE Big (A INTEGER, B TEXT);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
                       " INSERT INTO Big SELECT i, printf('row %d', i) FROM n");
    qwyn::db::Connection conn(dir.Path());
    qwyn::db::Table t;
    t.SetConnection(&conn);
    t.SetTableName("Big");
    t.Open();
    int ticks = 0;
    // The callback takes no arguments and is called during the copy.
    t.CopyTo(dir / "Copy.adt", [&] { ++ticks; });
    EXPECT_GT(ticks, 0);
    EXPECT_EQ(qwyn::test::QueryText(dir / "Copy.adt", "SELECT count(*) FROM Copy"), "20000\n");
    // A tick that throws stops the copy (a cancelled backup): its exception comes out, no copy stays.
    try {
        t.CopyTo(dir / "Copy2.adt", [] { throw std::runtime_error("cancelled"); });
        ADD_FAILURE() << "the copy ran to its end";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("cancelled", e.what());
    }
    // When the callback throws, the half-made copy is removed, and the source table keeps all its
    // rows.
    EXPECT_FALSE(std::filesystem::exists(dir / "Copy2.adt"));
    EXPECT_EQ(qwyn::test::QueryText(dir / "Big.adt", "SELECT count(*) FROM Big"), "20000\n");
}

}  // namespace
