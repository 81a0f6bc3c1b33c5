// Reading any record without moving the cursor, as grids do.

#include "platform/db.hpp"
#include "support/data_dir.hpp"

#include <gtest/gtest.h>

using namespace qwyn;
using qwyn::test::TempDataDir;

namespace {

// Wraps a C string as a text Value for comparisons against ValueAt.
db::Value Text(const char* s) { return db::Value(std::string(s)); }

// Each test gets Cat.adt with three rows inserted as Food 3, Rent 1, Gas 2, so insertion order
// differs from CatNo order.
class ValueAtTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.Sql("Cat.adt", "CREATE TABLE Cat (CatName TEXT, CatNo INTEGER)");
        dir.Sql("Cat.adt", "INSERT INTO Cat VALUES ('Food', 3), ('Rent', 1), ('Gas', 2)");
    }
    TempDataDir dir;
    db::Connection conn{dir.Path()};
};

// Table and query are both ordered by CatNo, Rent, Gas, Food, so the same checks run against each
// through the DataSet base. ValueAt takes a row then a column. After one Next the cursor is on row
// 1, Gas, and reading rows 0 and 2 must leave it there.
TEST_F(ValueAtTest, TablesAndQueriesReadAnyRecordAndKeepTheCursor) {
    db::Table t;
    t.SetConnection(&conn);
    t.SetTableName("Cat");
    t.SetIndexFieldNames("CatNo");
    t.Open();
    db::Query q;
    q.SetConnection(&conn);
    q.SetSQL({"SELECT CatName, CatNo FROM Cat ORDER BY CatNo"});
    q.Open();
    for (db::DataSet* ds : {static_cast<db::DataSet*>(&t), static_cast<db::DataSet*>(&q)}) {
        SCOPED_TRACE(ds->DisplayName());
        ds->Next();
        EXPECT_EQ(ds->ValueAt(0, 0), Text("Rent"));
        EXPECT_EQ(ds->ValueAt(2, 1), db::Value(std::int64_t{3}));
        EXPECT_EQ(ds->ValueAt(1, 0), Text("Gas"));
        EXPECT_EQ(ds->RecNo(), 1u);
        EXPECT_EQ(ds->FieldByName("CatName").AsString(), "Gas");
        // Row 3 and column 2 are each one past the end and raise DbError.
        EXPECT_THROW(ds->ValueAt(3, 0), db::DbError);
        EXPECT_THROW(ds->ValueAt(0, 2), db::DbError);
    }
    t.Close();
    // A closed table has no records to read, so ValueAt raises DbError.
    EXPECT_THROW(t.ValueAt(0, 0), db::DbError);
}

// With no index set, the order is insertion order, so after Next the current record is Rent at row
// 1.
TEST_F(ValueAtTest, APendingEditStaysPendingAndShowsOnItsOwnRecord) {
    db::Table t;
    t.SetConnection(&conn);
    t.SetTableName("Cat");
    t.Open();
    t.Next();
    t.Edit();
    t.FieldByName("CatName").SetAsString("Housing");
    // The pending edit is visible through ValueAt on its own row only. The file still reads Rent
    // until a post, and the table stays in Edit with Modified set.
    EXPECT_EQ(t.ValueAt(1, 0), Text("Housing"));
    EXPECT_EQ(t.ValueAt(0, 0), Text("Food"));
    EXPECT_EQ(t.ValueAt(2, 0), Text("Gas"));
    EXPECT_EQ(t.State(), db::DataSetState::Edit);
    EXPECT_TRUE(t.Modified());
    EXPECT_EQ(qwyn::test::QueryText(dir / "Cat.adt", "select CatName from Cat where CatNo = 1"), "Rent\n");
    t.Cancel();
    // Cancel drops the edit, and row 1 reads as stored again.
    EXPECT_EQ(t.ValueAt(1, 0), Text("Rent"));

    // A record being appended has no position yet: the current one reads as stored.
    t.Append();
    t.FieldByName("CatName").SetAsString("New");
    EXPECT_EQ(t.ValueAt(1, 0), Text("Rent"));
    EXPECT_EQ(t.State(), db::DataSetState::Insert);
    t.Cancel();
    // The cancelled append added nothing: three records, as before.
    EXPECT_EQ(t.RecordCount(), 3u);
}

}  // namespace
