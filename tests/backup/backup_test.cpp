/*
 * Tests RunBackup from end to end against a demo data directory. The fixture builds the directory,
 * opens a connection with the two tables RunBackup needs, and lists the files present beforehand.
 * Run fixes the clock, so every entry name carries a stamp the tests can spell out, and Recorder
 * keeps the progress texts. The tests read each archive back with standard zip tools. They check
 * the Path record, what is refused before anything is written, removal of copies left behind,
 * failure half-way, lock trouble under a second user, and the name helpers.
 */
#include "host/demo_data.hpp"
#include "platform/db_lock.hpp"
#include "shared/backup.hpp"
#include "shared/backup_tables.hpp"
#include "shared/config.hpp"
#include "shared/settings.hpp"
#include "support/data_dir.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

namespace qwyn {
namespace {

namespace fs = std::filesystem;
using test::RunProgram;

// The same password the backup writes with and the zip tools below open with, so the tests and the
// program agree on it.
const std::string kPassword = Config::FromText("").ArchivePassword();

// Leaves out the lock folder, since merely opening a table can create it and the before-and-after
// listings would then differ for a reason unrelated to the backup.
std::set<std::string> FilesIn(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != ".qwyn-locks") out.insert(e.path().filename().string());
    return out;
}

// Every row of a table file, in rowid order.
std::string Rows(const fs::path& file, const std::string& table) {
    // The table name is quoted as an identifier, and ordering by rowid makes two dumps of the same
    // rows compare equal as text.
    return test::QueryText(file, "SELECT * FROM \"" + table + "\" ORDER BY rowid");
}

class Backup : public ::testing::Test {
protected:
    void SetUp() override {
        // The archive goes to out, outside the data directory, so FilesIn(data) sees only what the
        // backup leaves in the data directory.
        data = temp / "data";
        out = temp / "out";
        fs::create_directories(out);
        demo::CreateDemoData(data, {});
        conn = std::make_unique<db::Connection>(data);
        work.SetConnection(conn.get());
        path.SetConnection(conn.get());
        path.SetTableName("Path.adt");
        // Taken after the connection is open, so any file that opening creates counts as already
        // there.
        tablesBefore = FilesIn(data);
    }

    // The version defaults to 3.2, the one the expected entry names below spell out.
    BackupRecord Run(const fs::path& archive, const std::string& version = "3.2") {
        BackupOptions o;
        o.archive = archive;
        o.progVersion = version;
        o.password = kPassword;
        // The fields run year, month, day, hour, minute, second, millisecond, as the
        // AppendTimeStamp test in the helpers file shows.
        o.clock = [] { return DateTimeParts{2024, 3, 7, 14, 5, 9, 42}; };
        return RunBackup(*conn, work, path, o, progress);
    }

    // Keeps every step text in order, but only the most recent count.
    struct Recorder : Progress {
        std::vector<std::string> steps;
        std::uint64_t lastDone = 0, lastTotal = 0;
        void Step(const std::string& t) override { steps.push_back(t); }
        void Count(std::uint64_t d, std::uint64_t t) override { lastDone = d, lastTotal = t; }
    } progress;

    test::TempDir temp;
    fs::path data, out;
    std::unique_ptr<db::Connection> conn;
    db::Table work, path;
    std::set<std::string> tablesBefore;
};

TEST_F(Backup, ArchiveHoldsEveryTableEncryptedUnderBareNamesAndOpensInStandardTools) {
    const fs::path archive = out / "QwynBackup.zip";
    // The archive holds the tables as they were before the backup recorded itself in Path.
    std::map<std::string, std::string> before;
    // Each name in BackupTables is both the file stem and the table name inside that file.
    for (const char* t : BackupTables) before[t] = Rows(data / (std::string(t) + ".adt"), t);
    const BackupRecord rec = Run(archive);
    // The recorded folder has no trailing separator, and the file name is bare.
    EXPECT_EQ(out.string(), rec.dir);
    EXPECT_EQ("QwynBackup.zip", rec.fileName);
    // The copies exported into the data directory must all be gone once the archive is made.
    EXPECT_EQ(tablesBefore, FilesIn(data)) << "no copy left in the data directory";

    // Progress texts in their order.
    std::vector<std::string> expected{"Exporting data ..."};
    // One step per table, in BackupTables order, between the opening step and the zip step; the
    // final empty text clears the status.
    for (const char* t : BackupTables) expected.push_back(std::string("Exporting ") + t + " ...");
    expected.insert(expected.end(), {"Creating ZIP file ...", "Deleting temp files ...", ""});
    EXPECT_EQ(expected, progress.steps);

    // zipinfo: twelve bare names, all encrypted ("B" in the second column of the mode: -rw... B?).
    const auto list = RunProgram({"zipinfo", "-1", archive.string()});
    ASSERT_EQ(0, list.status) << list.out;
    std::set<std::string> names;
    // Splits the zipinfo -1 output on newlines; a last line without a newline would not be
    // counted.
    for (std::size_t p = 0, e; (e = list.out.find('\n', p)) != std::string::npos; p = e + 1)
        names.insert(list.out.substr(p, e - p));
    std::set<std::string> want;
    // Each entry is the stamp, an underscore, the version, an underscore and the table file name,
    // with no folder part.
    for (const char* t : BackupTables) want.insert(std::string("QwynBackup03072024140509042_3.2_") + t + ".adt");
    EXPECT_EQ(want, names);
    const auto verbose = RunProgram({"zipinfo", "-v", archive.string()});
    std::size_t encrypted = 0;
    // 21 is the length of the label "file security status:"; the leading blanks after it are
    // skipped and the next nine characters must read "encrypted".
    for (std::size_t p = 0; (p = verbose.out.find("file security status:", p)) != std::string::npos; ++p)
        encrypted += verbose.out.compare(verbose.out.find_first_not_of(' ', p + 21), 9, "encrypted") == 0;
    // Twelve matches one encrypted status for each of the twelve entries expected above.
    EXPECT_EQ(12u, encrypted);

    EXPECT_EQ(0, RunProgram({"7z", "t", "-p" + kPassword, archive.string()}).status);
    const fs::path x = temp / "x";
    const auto unz = RunProgram({"unzip", "-q", "-P", kPassword, archive.string(), "-d", x.string()});
    ASSERT_EQ(0, unz.status) << unz.out;
    for (const char* t : BackupTables) {
        // Inside the unpacked copy the table carries the entry name without .adt, so Rows queries
        // it under that name.
        const fs::path copy = x / (std::string("QwynBackup03072024140509042_3.2_") + t + ".adt");
        EXPECT_EQ(before[t],
                  Rows(copy, std::string("QwynBackup03072024140509042_3.2_") + t))
            << t;
    }
    // A wrong password has to make the test of the entries fail, which shows the encryption is
    // real.
    EXPECT_NE(0, RunProgram({"unzip", "-t", "-P", "wrong", archive.string()}).status);
}

TEST_F(Backup, RecordsTheBackupRowAfterCopyingPath) {
    const fs::path archive = out / "b.zip";
    Run(archive);
    // Finds the BACKUP setting row of kSysUser and leaves path positioned on it for the field
    // reads.
    ASSERT_TRUE(GetSettingRow(kSysUser, "BACKUP", "", "", 0, false, path));
    EXPECT_EQ(out.string(), path.FieldByName("Path_Path").AsString());
    EXPECT_EQ("b.zip", path.FieldByName("Path_FileName").AsString());
    // The run date is wall time in days, not the fixed clock; 1/1440 of a day is one minute of
    // tolerance.
    EXPECT_NEAR(NowDateTime(), path.FieldByName("Path_RunDate").AsFloat(), 1.0 / 1440);
}

TEST_F(Backup, SecondBackupToTheSameNameHoldsOnlyItsOwnEntries) {
    const fs::path archive = out / "same.zip";
    Run(archive, "1.0");
    // Same archive name with another version: the archive is replaced, not added to.
    Run(archive, "2.0");
    const auto list = RunProgram({"zipinfo", "-1", archive.string()});
    EXPECT_EQ(std::string::npos, list.out.find("_1.0_"));
    EXPECT_NE(std::string::npos, list.out.find("_2.0_Detail.adt"));
}

// A version names the copies and is read back from the archive's names: one that cannot be read
// back, or that would lead the copies into another folder, is refused before anything is written.
TEST_F(Backup, RefusesAVersionThatCannotNameTheTablesBeforeWritingAnything) {
    // Decoys shaped like table_version copies and a folder shaped like a backup prefix; a refused
    // version must not touch them.
    test::WriteFile(data / "Tax_2023.adt", "not ours");
    test::WriteFile(data / "Tax_notes.txt", "not ours either");
    fs::create_directories(data / "QwynBackup03072024140509042_1.0");
    const std::set<std::string> before = FilesIn(data);
    // The empty version; one holding a slash; one holding an underscore, the separator the names
    // are read back by; a backslash; a trailing newline; and 21 nines.
    for (const std::string& version : {std::string(), std::string("1.0/Tax"), std::string("1_2"), std::string("a\\b"),
                                      std::string("3.2\n"), std::string(21, '9')}) {
        const fs::path archive = out / "v.zip";
        EXPECT_THROW(Run(archive, version), BackupArgumentError) << version;
        // Refused before anything is written: no archive is made and the data directory listing
        // does not change.
        EXPECT_FALSE(fs::exists(archive)) << version;
        EXPECT_EQ(before, FilesIn(data)) << version;
    }
    EXPECT_EQ("not ours", test::ReadFile(data / "Tax_2023.adt"));
    EXPECT_EQ("not ours either", test::ReadFile(data / "Tax_notes.txt"));
    // Twenty nines pass, so 21 characters is the first length refused.
    EXPECT_NO_THROW(Run(out / "ok.zip", std::string(20, '9')));
}

// Copies a killed backup left in the data directory go with the next backup, unless another backup
// is running (they may be its own); files that only look alike stay.
TEST_F(Backup, RemovesCopiesAKilledBackupLeftWhenNoOtherBackupRuns) {
    // Shaped like a backup copy, but with a stamp other than the fixed clock's, so it cannot
    // belong to this run.
    const std::string left = "QwynBackup01012024120000000_3.2_Detail.adt";
    const auto plant = [&] {
        test::WriteFile(data / left, "left by a killed backup");
        // The journal beside the copy has to go with it.
        test::WriteFile(data / (left + "-journal"), "x");
    };
    // Starts like a copy but does not end in .adt, so it counts as only looking alike and stays.
    test::WriteFile(data / "QwynBackup_notes.adt.txt", "mine");
    plant();
    {
        // While this lock is held, another backup counts as running, so the leftover could be its
        // own and is kept.
        db::FileLock other(data / "backup-running", false, "another backup");
        Run(out / "a.zip");
        EXPECT_TRUE(fs::exists(data / left));
    }
    // The lock was released at the end of the scope above, so this backup removes the leftover and
    // its journal.
    Run(out / "b.zip");
    EXPECT_FALSE(fs::exists(data / left));
    EXPECT_FALSE(fs::exists(data / (left + "-journal")));
    EXPECT_EQ("mine", test::ReadFile(data / "QwynBackup_notes.adt.txt"));
}

TEST_F(Backup, RefusesNamesThatWouldReplaceATableOrAFileTheTablesNeed) {
    // An archive path that is a link to a live table.
    fs::create_symlink(data / "Detail.adt", out / "link.zip");
    db::Table probe;  // makes the lock folder
    probe.SetConnection(conn.get());
    probe.SetTableName("Cat.adt");
    probe.Open();
    probe.Close();
    // A live table, the same name in other letter case, another .adt file, the journal of a table,
    // a file inside the lock folder, and the undo folder are each refused.
    for (const fs::path& name : {data / "Detail.adt", data / "detail.ADT", data / "Other.adt", out / "link.zip",
                                data / "Detail.adt-journal", data / ".qwyn-locks" / "x.zip", data / ".qwyn-undo"}) {
        EXPECT_THROW(Run(name), BackupError) << name;
    }
    EXPECT_THROW(Run(out), BackupError) << "a folder";
    // The refused attempts left the table's contents in place.
    EXPECT_GT(fs::file_size(data / "Detail.adt"), 0u);
    // An archive in the data directory is replaced by the next backup of that name, as any other file.
    EXPECT_NO_THROW(Run(data / "QwynBackup.zip"));
    // The second backup to that name must replace the first; only then does a 3.3 entry appear.
    EXPECT_NO_THROW(Run(data / "QwynBackup.zip", "3.3"));
    EXPECT_NE(std::string::npos,
              RunProgram({"zipinfo", "-1", (data / "QwynBackup.zip").string()}).out.find("_3.3_Cat.adt"));
}

TEST_F(Backup, FailureHalfWayLeavesNoCopyNoArchiveAndKeepsTheOldOne) {
    const fs::path archive = out / "keep.zip";
    test::WriteFile(archive, "the previous archive");
    // A previous BACKUP record is in place, and a failed backup must leave it untouched.
    ASSERT_TRUE(SetSettingRow(kSysUser, "BACKUP", "/old", "old.zip", 1.5, path));
    path.Close();
    // 4096 bytes of text are not a database, so exporting Detail fails after the backup has
    // started.
    test::WriteFile(data / "Detail.adt", std::string(4096, 'x'));  // not a table file
    try {
        Run(archive);
        FAIL() << "the backup went through";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Detail")) << e.what();
    }
    // Whatever was exported before the failure is removed again.
    EXPECT_EQ(tablesBefore, FilesIn(data));
    EXPECT_EQ("the previous archive", test::ReadFile(archive));
    // No partly written archive or temporary file is left beside the old archive.
    EXPECT_EQ(std::set<std::string>{"keep.zip"}, FilesIn(out));
    path.Close();
    ASSERT_TRUE(GetSettingRow(kSysUser, "BACKUP", "", "", 0, false, path));
    // The Path row is only written after a backup succeeds.
    EXPECT_EQ("old.zip", path.FieldByName("Path_FileName").AsString());
}

// Another user who may write the data directory made the lock every backup shares unreadable: a
// backup of a second user stops there and says why, rather than run without it (a restore refuses
// to run on the same lock file, so the two would no longer see each other).
TEST_F(Backup, StopsAndSaysWhyWhenItsLockCannotBeTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's lock file needs root";
    // The lock file that every backup shares, in the lock folder beside the data.
    const fs::path lock = db::LockFolder(data) / "backup-running.lock";
    fs::create_directories(db::LockFolder(data));
    test::WriteFile(lock, "");
    // Open modes let the second user create and write everything the backup touches, except the
    // lock itself.
    for (const fs::path& p : {temp.Path(), data, out, db::LockFolder(data)}) ::chmod(p.c_str(), 0777);
    for (const auto& e : fs::directory_iterator(data)) ::chmod(e.path().c_str(), e.is_directory() ? 0777 : 0666);
    for (const auto& e : fs::directory_iterator(db::LockFolder(data))) ::chmod(e.path().c_str(), 0666);
    // The lock now belongs to a user other than both the test and the child.
    ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    // The backup's message, run as a second user; "" when it went through.
    const auto backupAsOtherUser = [&](const std::string& name) {
        int pipe[2];
        if (::pipe(pipe) != 0) return std::string("no pipe");
        const pid_t pid = ::fork();
        // The child sets the group before the user, because once the user id is dropped setgid
        // would be refused; _exit keeps the child from running the rest of the test.
        if (pid == 0) {
            ::close(pipe[0]);
            std::string why;
            if (::setgid(65533) != 0 || ::setuid(65533) != 0) why = "setuid failed";
            else try {
                Run(out / name);
            } catch (const std::exception& e) {
                why = e.what();
            }
            (void)!::write(pipe[1], why.data(), why.size());
            ::_exit(0);
        }
        ::close(pipe[1]);
        std::string why;
        char buf[512];
        // Reads until end of file, which comes once the child exits, since the parent closed its
        // own write end.
        for (ssize_t n; (n = ::read(pipe[0], buf, sizeof buf)) > 0;) why.append(buf, static_cast<std::size_t>(n));
        ::close(pipe[0]);
        ::waitpid(pid, nullptr, 0);
        return why;
    };
    ::chmod(lock.c_str(), 0644);
    // With 0644 the second user can open the lock file, and the backup goes through.
    ASSERT_EQ(backupAsOtherUser("shared.zip"), "") << "with a lock file it can open, the second user backs up";
    ::chmod(lock.c_str(), 0);
    // With mode 0 the file cannot be opened, so the backup must stop, and the message must name
    // the lock path and the system's reason.
    const std::string why = backupAsOtherUser("unlocked.zip");
    EXPECT_NE(why.find(lock.string()), std::string::npos) << why;
    EXPECT_NE(why.find("Permission denied"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(out / "unlocked.zip"));
}

TEST(BackupNames, ExportPrefixAndRecordedFolder) {
    // The folder, "QwynBackup", the 17-digit stamp, "_", the version and "_"; a trailing slash on
    // the folder is not doubled.
    EXPECT_EQ("/data/QwynBackup03072024140509042_3.2_",
              ExportPrefix("/data", "3.2", {2024, 3, 7, 14, 5, 9, 42}));
    // An empty version leaves two underscores in a row.
    EXPECT_EQ("/data/QwynBackup03072024140509042__", ExportPrefix("/data/", "", {2024, 3, 7, 14, 5, 9, 42}));
    // An archive at the root records "/" as its folder, not an empty string.
    EXPECT_EQ("/", RecordFor("/x.zip").dir);
    EXPECT_EQ("/home/u", RecordFor("/home/u/x.zip").dir);
}

}  // namespace
}  // namespace qwyn
