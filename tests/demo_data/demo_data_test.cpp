/*
 * Tests CreateDemoData by building the demo tables in a temporary directory and reading them back
 * in two ways: through the project's sqlite wrapper (Column), and through the external sqlite3
 * tool run in a child process (Sqlite3). Checks that use the external tool are skipped when it is
 * not installed. The tests cover the exact set of files produced, the schema and content of Path
 * and Colors, byte-exact storage of high-byte and binary values, row counts set through options,
 * and refusal to write into a directory that already holds a table file.
 */
#include "host/demo_data.hpp"
#include "platform/sqlite.hpp"
#include "shared/backup_tables.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace qwyn::demo {
namespace {

namespace fs = std::filesystem;

// status stays -1 when the pipe cannot be made or the child did not exit normally; out holds
// stdout and stderr merged, with trailing line breaks removed.
struct CliResult {
    int status = -1;
    std::string out;
};

// Runs the sqlite3 command-line tool on a file, without a shell.
CliResult Sqlite3(const fs::path& file, const std::string& sql) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        // The child sends both its output streams into the pipe and closes the original
        // descriptors, so only the duplicated ones stay open.
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        execlp("sqlite3", "sqlite3", "-readonly", file.c_str(), sql.c_str(), static_cast<char*>(nullptr));
        // Reached only if execlp fails. _exit skips the atexit handlers and stdio flushing that
        // the child inherited from the test process.
        _exit(127);
    }
    // The parent must close its write end, or read would never see end-of-file and the loop below
    // would block forever.
    close(fds[1]);
    CliResult r;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int st = 0;
    // The child is reaped only after its output is drained, so a child that fills the pipe cannot
    // deadlock against a parent waiting on it.
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    return r;
}

// The result is zero only when the shell ran the tool and the tool exited with 0.
bool HaveSqlite3() { return std::system("sqlite3 -version > /dev/null 2>&1") == 0; }

// Opens the file read-only and collects column col of every row, in step order, as byte strings.
std::vector<std::string> Column(const fs::path& file, const std::string& sql, int col = 0) {
    sqlite::Database db(file, SQLITE_OPEN_READONLY);
    sqlite::Statement st(db, sql);
    std::vector<std::string> out;
    while (st.Step()) out.push_back(st.ColumnBytes(col));
    return out;
}

// Lists only names directly inside dir, without descending into subdirectories.
std::set<std::string> FilesIn(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

class DemoData : public ::testing::Test {
protected:
    // temp_ is declared before root_, so it is constructed first and root_ can read its path.
    test::TempDir temp_{"qwyn-demo"};
    const fs::path root_ = temp_.Path();
};

TEST_F(DemoData, MakesTheTwelveTablesAsPlainSqliteFiles) {
    // Neither level exists yet, so this also checks that missing parent directories are created.
    const fs::path dir = root_ / "nested" / "data";
    CreateDemoData(dir, {});
    std::set<std::string> expected;
    for (const char* name : BackupTables) expected.insert(std::string(name) + ".adt");
    // An exact set comparison, so any extra file, such as a leftover journal, fails the test.
    EXPECT_EQ(FilesIn(dir), expected);  // no journal files left behind

    // The skip comes after the file-set check, so that check still runs without the tool.
    if (!HaveSqlite3()) GTEST_SKIP() << "sqlite3 command-line tool not installed";
    for (const char* name : BackupTables) {
        const fs::path file = dir / (std::string(name) + ".adt");
        const CliResult count = Sqlite3(file, std::string("select count(*) from \"") + name + "\"");
        EXPECT_EQ(count.status, 0) << name << ": " << count.out;
        EXPECT_GT(std::atoi(count.out.c_str()), 0) << name;
        // The output equals the bare name only when sqlite_master lists exactly one table, since
        // several rows would be joined by line breaks.
        EXPECT_EQ(Sqlite3(file, "select name from sqlite_master where type='table'").out, name);
        EXPECT_EQ(Sqlite3(file, "pragma journal_mode").out, "delete") << name;
    }
}

TEST_F(DemoData, PathAndColorsHaveWhatTheLibraryReliesOn) {
    CreateDemoData(root_, {});
    const fs::path path = root_ / "Path.adt";
    // Each entry reads like "Path_UserID TEXT", name and declared type joined by a space.
    const std::vector<std::string> cols = Column(path, "select name || ' ' || type from pragma_table_info('Path')");
    for (const char* c : {"Path_UserID TEXT", "Path_ReportLink TEXT", "Path_Path TEXT", "Path_FileName TEXT",
                          "Path_RunDate REAL"})
        EXPECT_NE(std::find(cols.begin(), cols.end(), c), cols.end()) << c;
    EXPECT_EQ(Column(path, "select count(*) from Path where Path_UserID = '$SYS'"), std::vector<std::string>{"0"});
    EXPECT_FALSE(Column(path, "select Path_ReportLink from Path where Path_UserID = 'JOHN'").empty());
    EXPECT_FALSE(Column(path, "select 1 from Path where Path_RunDate is null").empty());

    const fs::path colors = root_ / "Colors.adt";
    // Requires an index named PRIMARY whose key columns appear in exactly this order.
    EXPECT_EQ(Column(colors, "select name from pragma_index_info('PRIMARY') order by seqno"),
              (std::vector<std::string>{"ColForm", "ColMain", "ColSub", "ColElement", "ColSubElement"}));
    EXPECT_GE(Column(colors, "select distinct ColForm from Colors").size(), 4u);
    // At least one row must hold a Color that differs from its default.
    EXPECT_FALSE(Column(colors, "select 1 from Colors where Color <> ColorDef").empty());
    EXPECT_FALSE(Column(colors, "select 1 from Colors where ColForm = 'Main' and ColMain = 'Main Book' and "
                                "ColSub = 'Records' and ColElement = 'Income Grid'")
                     .empty());
    EXPECT_EQ(Column(colors, "select count(*) from Colors where typeof(Color) <> 'integer' or "
                             "typeof(ColorDef) <> 'integer'"),
              std::vector<std::string>{"0"});
}

TEST_F(DemoData, HighByteTextIsStoredAsBytes) {
    CreateDemoData(root_, {});
    EXPECT_EQ(Column(root_ / "CatLook.adt", "select ClCatDesc from CatLook where ClID in (2, 3) order by ClID"),
              (std::vector<std::string>{"Caf\xE9 Central", "Casa del Se\xF1or"}));
    // hex() shows the stored bytes exactly, so any change of encoding on the way in would alter
    // this string.
    EXPECT_EQ(Column(root_ / "Cat.adt", "select hex(CatNote) from Cat where CatName = 'Travel'"),
              std::vector<std::string>{"5472697073206162726F61643A20616D6F756E747320696E20" "80"
                                       "20636F6E766572746564"});
    // Binary columns keep zero bytes.
    EXPECT_EQ(Column(root_ / "Chart.adt", "select length(ChSettings) from Chart where ChID = 2"),
              std::vector<std::string>{"12"});
}

TEST_F(DemoData, GeneratedRowCounts) {
    CreateDemoData(root_, {.detailRows = 5000, .colorRows = 2500});
    // The query returns three columns, but Column reads only column 0, so only the row count is
    // compared.
    EXPECT_EQ(Column(root_ / "Detail.adt", "select count(*), count(DtMemo), min(DtTaxYear) >= 2015 from Detail"),
              std::vector<std::string>{"5000"});
    // The options give 5000 detail rows, 1500 of them without a memo.
    EXPECT_EQ(Column(root_ / "Detail.adt", "select count(*) from Detail where DtMemo is null"),
              std::vector<std::string>{"1500"});
    EXPECT_EQ(Column(root_ / "Colors.adt", "select count(*) from Colors"), std::vector<std::string>{"2500"});
    EXPECT_EQ(Column(root_ / "Colors.adt", "select count(distinct ColForm) from Colors"),
              std::vector<std::string>{"3"});
}

TEST_F(DemoData, RefusesADirectoryThatHoldsTables) {
    // The name differs in case from the generated Cat.adt, so the existing-table check must ignore
    // case.
    const fs::path existing = root_ / "CAT.ADT";
    std::ofstream(existing) << "keep me";
    try {
        CreateDemoData(root_, {});
        FAIL() << "no exception";
    } catch (const DemoDataError& e) {
        // The error message must name the refused directory.
        EXPECT_NE(std::string(e.what()).find(root_.string()), std::string::npos) << e.what();
    }
    // Nothing was written beside the existing file, and that file kept its content.
    EXPECT_EQ(FilesIn(root_), std::set<std::string>{"CAT.ADT"});
    std::ifstream in(existing);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep me");

    // Other files do not count.
    const fs::path other = root_ / "other";
    fs::create_directories(other);
    std::ofstream(other / "notes.txt") << "x";
    EXPECT_NO_THROW(CreateDemoData(other, {}));
    // 13 entries are the twelve tables plus notes.txt.
    EXPECT_EQ(FilesIn(other).size(), 13u);
}

}  // namespace
}  // namespace qwyn::demo
