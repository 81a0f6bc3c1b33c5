/*
 * Exercises the settings helpers that read and write rows of the Path table, keyed by user id and
 * report link. Each test gets a temporary data directory holding the table and one row belonging
 * to JOHN, which must never change. A db::Table is pointed at it through a Connection. Rows()
 * checks results by reading the file directly through SQLite, bypassing the table object.
 */
#include "shared/settings.hpp"
#include "support/data_dir.hpp"

#include <gtest/gtest.h>

using namespace qwyn;
using qwyn::test::TempDataDir;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.MakePathTable();
        // A row under another user with the same report link, used to prove that lookups are
        // scoped to the user id.
        dir.Sql("Path.adt", "INSERT INTO Path VALUES ('JOHN', 'BACKUP', 'host row', '', NULL, 'x')");
        path.SetConnection(&conn);
        path.SetTableName("Path.ADT");
        // The compound index on user id and report link is the key the helpers look rows up by.
        path.SetIndexFieldNames("PATH_USERID;PATH_REPORTLINK");
    }
    // Joins the columns of each matching row with '|', showing a NULL run date as 'null'. Rows are
    // ordered by rowid, which is insertion order here. The where clause is spliced in as raw SQL.
    std::string Rows(const std::string& where = "1") {
        qwyn::sqlite::Database db(dir / "Path.adt", SQLITE_OPEN_READONLY);
        qwyn::sqlite::Statement st(db, "select Path_UserID || '|' || Path_ReportLink || '|' || Path_Path || '|' ||"
                                       " Path_FileName || '|' || ifnull(Path_RunDate,'null') from Path where " +
                                           where + " order by rowid");
        std::string out;
        while (st.Step()) out += st.ColumnBytes(0) + "\n";
        return out;
    }
    TempDataDir dir;
    db::Connection conn{dir.Path()};
    db::Table path;
};

TEST_F(SettingsTest, GetCreatesMissingRowsWithTheirDefaultsAndFindsThemAfterwards) {
    // With the create flag false, a missing row gives false and nothing is written: the later Rows
    // check shows BACKUP created only once, at the next creating call.
    EXPECT_FALSE(GetSettingRow(kSysUser, "BACKUP", "", "", 0, false, path));
    // A created row takes the given default in Path_Path and becomes the current record, so
    // FieldByName reads it at once.
    EXPECT_TRUE(GetSettingRow(kSysUser, "AUTO_ADD_LOOKUPS", "1", "", 0, true, path));
    EXPECT_EQ(path.FieldByName("Path_Path").AsString(), "1");
    EXPECT_TRUE(GetSettingRow(kSysUser, "BACKUP", "", "", 0, true, path));
    EXPECT_EQ(path.FieldByName("Path_ReportLink").AsString(), "BACKUP");
    EXPECT_EQ(Rows("Path_UserID='$SYS'"), "$SYS|AUTO_ADD_LOOKUPS|1||null\n$SYS|BACKUP|||null\n");
    // Found again, not created twice.
    EXPECT_TRUE(GetSettingRow(kSysUser, "AUTO_ADD_LOOKUPS", "0", "", 0, true, path));
    EXPECT_EQ(path.FieldByName("Path_Path").AsString(), "1");
    EXPECT_EQ(Rows("Path_UserID='JOHN'"), "JOHN|BACKUP|host row||null\n") << "host rows are not touched";
}

TEST_F(SettingsTest, KeysMatchOnlyExactly) {
    // Rows that differ only in case or by a trailing blank do not count as the key, so a third,
    // exact BACKUP row is created beside them.
    dir.Sql("Path.adt", "INSERT INTO Path VALUES ('$SYS', 'backup', 'lower', '', NULL, NULL),"
                        " ('$SYS', 'BACKUP ', 'blank', '', NULL, NULL)");
    EXPECT_TRUE(GetSettingRow(kSysUser, "BACKUP", "new", "", 0, true, path));
    EXPECT_EQ(path.FieldByName("Path_Path").AsString(), "new");
    EXPECT_EQ(Rows("Path_ReportLink like 'backup%' and Path_UserID='$SYS'"),
              "$SYS|backup|lower||null\n$SYS|BACKUP |blank||null\n$SYS|BACKUP|new||null\n");
}

TEST_F(SettingsTest, SetCreatesOrRewritesAndRunDateZeroKeepsTheStoredDate) {
    EXPECT_TRUE(SetSettingRow(kSysUser, "BACKUP", "/home/me", "a.zip", 45358.5, path));
    EXPECT_EQ(Rows("Path_UserID='$SYS'"), "$SYS|BACKUP|/home/me|a.zip|45358.5\n");
    // A run date of 0 leaves the stored 45358.5 in place, while path and file name are both
    // overwritten, the file name with an empty string.
    EXPECT_TRUE(SetSettingRow(kSysUser, "BACKUP", "/tmp", "", 0, path));
    EXPECT_EQ(Rows("Path_UserID='$SYS'"), "$SYS|BACKUP|/tmp||45358.5\n");
    EXPECT_EQ(path.FieldByName("Path_Path").AsString(), "/tmp");
}

TEST_F(SettingsTest, FailedWritesAreSwallowedButReported) {
    ASSERT_TRUE(GetSettingRow(kSysUser, "DEF_TAX_YEAR", "0", "", 0, true, path));
    // Another program holds the table for writing.
    qwyn::sqlite::Database other(dir / "Path.adt", SQLITE_OPEN_READWRITE);
    other.Exec("BEGIN IMMEDIATE");
    bool written = true;
    // The checked setter still returns true and reports the failed write only through written.
    EXPECT_TRUE(SetSettingRowChecked(kSysUser, "DEF_TAX_YEAR", "2024", "", 45000, path, written));
    EXPECT_FALSE(written);
    // Creating a row under the lock gives false instead of throwing, and leaves the table in
    // Browse with no unposted insert.
    EXPECT_FALSE(GetSettingRow(kSysUser, "NEW_KEY", "1", "", 0, true, path));
    EXPECT_EQ(path.State(), db::DataSetState::Browse) << "nothing half-made is left to post";
    other.Exec("ROLLBACK");
    // After the lock is gone, the file still holds only the original row: neither failed write
    // reached it.
    EXPECT_EQ(Rows("Path_UserID='$SYS'"), "$SYS|DEF_TAX_YEAR|0||null\n");
    EXPECT_TRUE(SetSettingRowChecked(kSysUser, "DEF_TAX_YEAR", "2024", "", 45000, path, written));
    EXPECT_TRUE(written);
}

TEST_F(SettingsTest, PasswordBytesRoundTripThroughTheTable) {
    std::string stored;
    // The 100 bytes from 33 to 132 include values above 127, which are not valid UTF-8 on their
    // own. They must come back byte for byte.
    for (int c = 33; c <= 132; ++c) stored += static_cast<char>(c);
    ASSERT_TRUE(SetSettingRow(kSysUser, "REQUIRE_LOGON", "1", stored, 1, path));
    // Closing the table makes the following read go back to the file rather than to the record
    // buffer.
    path.Close();
    ASSERT_TRUE(GetSettingRow(kSysUser, "REQUIRE_LOGON", "0", "", 0, true, path));
    EXPECT_EQ(path.FieldByName("Path_FileName").AsString(), stored);
}

// With no Path file at all, both helpers raise DbError instead of swallowing it, and neither
// creates the file.
TEST(SettingsErrors, MissingTableReachesTheCaller) {
    TempDataDir dir;
    db::Connection conn(dir.Path());
    db::Table path;
    path.SetConnection(&conn);
    path.SetTableName("Path.adt");
    EXPECT_THROW(GetSettingRow(kSysUser, "BACKUP", "", "", 0, true, path), db::DbError);
    EXPECT_THROW(SetSettingRow(kSysUser, "BACKUP", "", "", 0, path), db::DbError);
    EXPECT_FALSE(std::filesystem::exists(dir / "Path.adt"));
}

}  // namespace
