#include "shared/restore_preview.hpp"

#include "platform/sqlite.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qwyn {
namespace {

namespace fs = std::filesystem;

void Make(const fs::path& file, const std::string& sql) {
    sqlite::Database db(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.Exec(sql);
}

// Rows matched by key: one the same, one changed, NULL against '', one only now (dated after the
// archive's newest day), one only in the archive.
TEST(RestorePreview, CountsRowsByKeyWithTheirDates) {
    test::TempDir temp;
    const std::string table = "CREATE TABLE T (Id INTEGER PRIMARY KEY, DtDay REAL, Name TEXT);";
    Make(temp / "now.adt", table + "INSERT INTO T VALUES (1, 10, 'same'), (2, 20, 'now'), (3, 30, NULL), (4, 100, 'new'), (5, 40, 'same')");
    Make(temp / "old.adt", table + "INSERT INTO T VALUES (1, 10, 'same'), (2, 20, 'then'), (3, 30, ''), (5, 40, 'same'), (6, 50, 'gone')");
    const TablePreview p = PreviewTable(temp / "now.adt", "T", temp / "old.adt", "T");
    EXPECT_TRUE(p.byKey);
    EXPECT_EQ(5u, p.rowsNow);
    EXPECT_EQ(5u, p.rowsArchive);
    EXPECT_EQ(1u, p.onlyNow);
    EXPECT_EQ(1u, p.onlyArchive);
    EXPECT_EQ(2u, p.changed);
    EXPECT_EQ(1u, p.removedNewer);
    EXPECT_EQ(100.0, p.newestNow.value_or(0));
    EXPECT_EQ(50.0, p.newestArchive.value_or(0));

    RestorePreview all{{p}};
    all.tables[0].table = "Detail";
    EXPECT_FALSE(all.Identical());
    EXPECT_EQ("1 entry made since 02/18/1900 will be removed. In all, the restore removes 1 row, brings back 1 and "
              "changes 2.",
              all.Summary());
    EXPECT_NE(std::string::npos, all.Json().find("\"removed\": 1, \"brought_back\": 1, \"changed\": 2, \"matched_by\": \"key\""))
        << all.Json();
}

// Without a key the rows are a multiset: a changed row is one removed and one brought back, and a
// row held twice counts twice.
TEST(RestorePreview, ComparesTablesWithoutAKeyAsMultisets) {
    test::TempDir temp;
    Make(temp / "now.adt", "CREATE TABLE M (A TEXT, B INTEGER); INSERT INTO M VALUES ('x', 1), ('x', 1), ('y', 2)");
    Make(temp / "old.adt", "CREATE TABLE M (A TEXT, B INTEGER); INSERT INTO M VALUES ('x', 1), ('y', 3)");
    const TablePreview p = PreviewTable(temp / "now.adt", "M", temp / "old.adt", "M");
    EXPECT_FALSE(p.byKey);
    EXPECT_EQ(2u, p.onlyNow);
    EXPECT_EQ(1u, p.onlyArchive);
    EXPECT_EQ(0u, p.changed);

    // Equal rows in both, in another order: nothing changes, and the preview says so.
    Make(temp / "same.adt", "CREATE TABLE M (A TEXT, B INTEGER); INSERT INTO M VALUES ('y', 2), ('x', 1), ('x', 1)");
    const RestorePreview same{{PreviewTable(temp / "now.adt", "M", temp / "same.adt", "M")}};
    EXPECT_TRUE(same.Identical());
    EXPECT_EQ("The backup file holds the same data as you have now: restoring changes nothing.", same.Summary());
}

}  // namespace
}  // namespace qwyn
