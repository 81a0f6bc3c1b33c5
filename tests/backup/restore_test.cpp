/*
 * Tests the restore of a backup archive, its verification and undo, and recovery after a restore
 * or undo is killed. The fixture builds demo data, snapshots the tables, backs them up with a
 * fixed clock and version, then empties every table. A restore that goes through therefore shows
 * as tables equal to inArchive, and a refused one as tables still equal to changed. RestoreFrom
 * drives a RestoreSession in its required order: Extract, then the password, version and table
 * checks, then Replace. Verifies asks CheckArchive the same question. Helpers rebuild or corrupt
 * the archive with external tools, and further cases cover entry names, swapped folders, locks,
 * size limits and killed processes.
 */
#include "host/demo_data.hpp"
#include "platform/db_lock.hpp"
#include "platform/file_swap.hpp"
#include "shared/backup.hpp"
#include "shared/backup_tables.hpp"
#include "shared/config.hpp"
#include "shared/data_dir.hpp"
#include "shared/restore.hpp"
#include "support/data_dir.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <thread>

namespace qwyn {
namespace {

namespace fs = std::filesystem;
using test::RunProgram;

const std::string kPassword = Config::FromText("").ArchivePassword();
// The stamp of the fixture's fixed clock and its version, which begin every entry name of the
// fixture's archive.
const std::string kPrefix = "QwynBackup03072024140509042_3.2_";

using Snapshot = std::map<std::string, std::string>;

// Dumps every backed-up table as text, so two states of the data directory compare with ==.
Snapshot Tables(const fs::path& dir) {
    Snapshot s;
    for (const char* t : BackupTables)
        s[t] = test::QueryText(dir / (std::string(t) + ".adt"), std::string("SELECT * FROM \"") + t + "\" ORDER BY rowid");
    return s;
}

// Makes the index DtDayIdx of a Detail copy hold the keys of another field while its definition
// stays as it was: only the full integrity check notices.
void BreakIndex(const fs::path& file) {
    std::string table, sql;
    {
        // Reads the table the index belongs to and the index's own definition, so it can be put
        // back unchanged later.
        sqlite::Database db(file, SQLITE_OPEN_READWRITE);
        sqlite::Statement st(db, "SELECT tbl_name, sql FROM sqlite_master WHERE name = 'DtDayIdx'");
        ASSERT_TRUE(st.Step());
        table = st.ColumnBytes(0);
        sql = st.ColumnBytes(1);
    }
    // Defensive mode is turned off because it refuses writable_schema edits. Each call opens its
    // own connection, so the next open reads the edited schema.
    const auto setSql = [&](const std::string& text) {
        sqlite::Database db(file, SQLITE_OPEN_READWRITE);
        sqlite3_db_config(db.Handle(), SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
        db.Exec("PRAGMA writable_schema = ON");
        sqlite::Statement st(db, "UPDATE sqlite_master SET sql = ? WHERE name = 'DtDayIdx'");
        st.BindText(1, text);
        st.Step();
    };
    // Points the index at DtCatName, and the REINDEX fills it with that field's keys.
    setSql("CREATE INDEX \"DtDayIdx\" ON \"" + table + "\" (\"DtCatName\")");
    {
        sqlite::Database db(file, SQLITE_OPEN_READWRITE);
        db.Exec("REINDEX \"DtDayIdx\"");
    }
    // The original definition is back, but the stored keys are still DtCatName's, so the index no
    // longer agrees with its rows.
    setSql(sql);
    sqlite::Database db(file, SQLITE_OPEN_READWRITE);
    // The quick check does not compare index entries with the rows; only the full integrity check
    // does.
    sqlite::Statement quick(db, "PRAGMA quick_check");
    ASSERT_TRUE(quick.Step());
    ASSERT_EQ("ok", quick.ColumnBytes(0)) << "the quick check should not see it";
}

class Restore : public ::testing::Test {
protected:
    void SetUp() override {
        data = temp / "data";
        demo::CreateDemoData(data, {});
        archive = temp / "a.zip";
        conn = std::make_unique<db::Connection>(data);
        inArchive = Tables(data);
        // The archive is made before the tables are emptied, so it holds the inArchive state.
        Backup(archive, "3.2");
        // Then the data changes: every table loses its rows.
        for (const char* t : BackupTables) {
            sqlite::Database db(data / (std::string(t) + ".adt"), SQLITE_OPEN_READWRITE);
            db.Exec(std::string("DELETE FROM \"") + t + "\"");
        }
        changed = Tables(data);
    }

    // Runs a whole restore of file; the error text, or "" when it went through.
    std::string RestoreFrom(const fs::path& file, const std::string& version = "3.2",
                            std::function<void(std::size_t)> hook = {}) {
        // Each check returns a short text that the test cases search for. A problem starting with
        // "Missing" is shortened to "missing" and the table name; any other problem is returned
        // whole.
        try {
            RestoreSession session(*conn, kPassword);
            session.Extract(file, progress);
            if (session.WrongPassword()) return kWrongArchivePassword;
            if (session.Names().version.empty()) return "no version";
            if (session.Names().version != version) return "version " + session.Names().version;
            if (auto m = session.FirstMissingTable()) {
                const std::string problem = session.FirstTableProblem().value_or("");
                return problem.rfind("Missing", 0) == 0 ? "missing " + *m : problem;
            }
            session.Replace(progress, hook);
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    // What verify says of file: whether a restore would accept it, checked against the live tables.
    bool Verifies(const fs::path& file, const std::string& version = "3.2") {
        const fs::path scratch = temp / "verify";
        fs::create_directories(scratch);
        try {
            const ArchiveReport report = CheckArchive(file, kPassword, scratch, conn.get());
            // A readable archive of another version counts as not verified, as RestoreFrom refuses
            // it too.
            return report.Restorable() && report.names.version == version;
        } catch (const RestoreError&) {
            return false;
        }
    }

    void ExpectNothingLeft() {
        for (const auto& e : fs::directory_iterator(data)) {
            const std::string n = e.path().filename().string();
            if (n == ".qwyn-undo" || n == ".qwyn-locks") continue;  // tables from before the restore; locks
            // The size test keeps the suffix read in range; an underscore would mark a copy with
            // the archive's prefix left behind.
            EXPECT_TRUE(n.size() > 4 && n.substr(n.size() - 4) == ".adt" && n.find('_') == std::string::npos) << n;
        }
    }

    // An archive of the unpacked copies with changes, made by Info-ZIP's zip.
    fs::path Repacked(const std::string& name, const std::function<void(const fs::path&)>& change,
                      const std::string& password = kPassword, const std::vector<std::string>& extra = {}) {
        const fs::path dir = temp / ("r-" + name);
        fs::create_directories(dir);
        // Unpacks the fixture's archive, so each case starts from good entries.
        EXPECT_EQ(0, RunProgram({"unzip", "-q", "-P", kPassword, archive.string(), "-d", dir.string()}).status);
        change(dir);
        const fs::path out = temp / (name + ".zip");
        // In the shell, "zip" is $0 and the folder is $1, shifted away after the cd; the rest
        // become zip's password, output and entry names. -y stores links as links.
        std::vector<std::string> argv{"sh", "-c", "cd \"$1\" && shift && exec zip -q -y -P \"$@\"", "zip", dir.string(),
                                      password, out.string()};
        // Every file in the folder becomes an entry under its bare name, plus any extra arguments.
        for (const auto& e : fs::directory_iterator(dir)) argv.push_back(e.path().filename().string());
        for (const auto& x : extra) argv.push_back(x);
        const auto r = RunProgram(argv);
        EXPECT_EQ(0, r.status) << r.out;
        return out;
    }

    // A backup of the data as it is, stamped 03/07/2024 14:05:09.042.
    void Backup(const fs::path& file, const std::string& version) {
        db::Table work, path;
        work.SetConnection(conn.get());
        path.SetConnection(conn.get());
        path.SetTableName("Path.adt");
        BackupOptions o;
        o.archive = file;
        o.progVersion = version;
        o.password = kPassword;
        // The same fixed clock as the backup tests, so the entry names start with kPrefix.
        o.clock = [] { return DateTimeParts{2024, 3, 7, 14, 5, 9, 42}; };
        NullProgress none;
        RunBackup(*conn, work, path, o, none);
    }

    // An archive whose names hold an empty version (two underscores in a row), as another tool
    // could make; backups refuse an empty version.
    // The archive with one byte of the entry of table changed in the middle of its data: the other
    // entries open with the password, this one does not unpack.
    fs::path DamagedEntry(const std::string& table) {
        // In each zip local header, the name length sits at offset 26, the extra length at 28 and
        // the compressed size at 18, and the name begins at 30. The script finds the entry's
        // header, skips past name and extra, and flips one byte halfway into the compressed data
        // with XOR 0x55.
        const fs::path out = temp / ("damaged-" + table + ".zip");
        const auto made = RunProgram({"/usr/bin/python3", "-c", R"(
import struct, sys
src, out, name = sys.argv[1], sys.argv[2], sys.argv[3].encode()
data = bytearray(open(src, 'rb').read())
i = data.find(b'PK\x03\x04')
while data[i + 30:i + 30 + struct.unpack_from('<H', data, i + 26)[0]] != name:
    i = data.find(b'PK\x03\x04', i + 4)
start = i + 30 + struct.unpack_from('<H', data, i + 26)[0] + struct.unpack_from('<H', data, i + 28)[0]
data[start + struct.unpack_from('<I', data, i + 18)[0] // 2] ^= 0x55
open(out, 'wb').write(data)
)", archive.string(), out.string(), kPrefix + table + ".adt"});
        EXPECT_EQ(0, made.status) << made.out;
        return out;
    }

    fs::path EmptyVersionArchive() {
        // Rewrites every entry without its version, leaving two underscores where the version
        // stood.
        return Repacked("noversion", [](const fs::path& d) {
            for (const char* t : BackupTables)
                fs::rename(d / (kPrefix + t + ".adt"), d / (std::string("QwynBackup03072024140509042__") + t + ".adt"));
        });
    }

    test::TempDir temp;
    fs::path data, archive;
    std::unique_ptr<db::Connection> conn;
    Snapshot inArchive, changed;
    NullProgress progress;
};

// Verification and restore have to agree on a good archive, and the work folder is gone
// afterwards.
TEST_F(Restore, RoundTripBringsBackEveryTableAndLeavesNothingBehind) {
    EXPECT_TRUE(Verifies(archive));
    ASSERT_EQ("", RestoreFrom(archive));
    EXPECT_EQ(inArchive, Tables(data));
    ExpectNothingLeft();
    EXPECT_FALSE(fs::exists(swap::WorkFolder(data)));
}

TEST_F(Restore, PeerArchiveOfPlainTableCopiesRestoresLikeOurs) {
    // Copies made by sqlite3's VACUUM INTO keep the table's own name inside.
    const fs::path peer = Repacked("peer", [&](const fs::path& dir) {
        for (const char* t : BackupTables) {
            const fs::path f = dir / (kPrefix + t + ".adt");
            sqlite::Database db(f, SQLITE_OPEN_READWRITE);
            // Each copy gets back the table's bare name inside, which the restore has to accept as
            // well as the prefixed name.
            db.Exec("ALTER TABLE \"" + kPrefix + t + "\" RENAME TO \"" + t + "\"");
        }
    });
    ASSERT_EQ("", RestoreFrom(peer));
    EXPECT_EQ(inArchive, Tables(data));
}

TEST_F(Restore, BadArchivesAreRefusedWithNothingChanged) {
    test::WriteFile(temp / "text.zip", "this is no archive");
    const std::string whole = test::ReadFile(archive);
    test::WriteFile(temp / "cut.zip", whole.substr(0, whole.size() / 2));
    // Only the 22-byte end record: the 4-byte signature and 18 zero bytes make a valid archive
    // with no entries.
    test::WriteFile(temp / "empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    fs::create_directories(temp / "plain");
    // Entry names without the two underscores yield no version, even where one matches a live
    // table file.
    test::WriteFile(temp / "plain" / "nounderscore.adt", "x");
    test::WriteFile(temp / "plain" / "Path.adt", "x");
    RunProgram({"zip", "-q", "-j", "-P", kPassword, (temp / "plain.zip").string(), (temp / "plain/nounderscore.adt").string(),
                (temp / "plain/Path.adt").string()});

    struct Case {
        std::string name;
        fs::path file;
        std::string version;
        std::string expected;  // a piece of the message
    };
    const std::vector<Case> cases = {
        {"not a zip", temp / "text.zip", "3.2", "not a ZIP"},
        {"truncated", temp / "cut.zip", "3.2", ""},
        {"no entries", temp / "empty.zip", "3.2", "no version"},
        {"no underscores, a live name", temp / "plain.zip", "3.2", "no version"},
        {"other version", archive, "4.0", "version 3.2"},
        {"other password", Repacked("pw", [](const fs::path&) {}, "another"), "3.2", "archive password"},
        {"damaged entry among good ones", DamagedEntry("Colors"), "3.2",
         "The table \"Colors\" in the backup ZIP file cannot be used: the entry \"" + kPrefix + "Colors.adt\" is damaged."},
        {"missing table", Repacked("miss", [](const fs::path& d) { fs::remove(d / (kPrefix + "Chart.adt")); }), "3.2",
         "missing Chart"},
        {"not a table", Repacked("junk", [](const fs::path& d) { test::WriteFile(d / (kPrefix + "Report.adt"), "junk"); }),
         "3.2", "Report"},
        {"trigger", Repacked("trig",
                             [](const fs::path& d) {
                                 sqlite::Database db(d / (kPrefix + "Cat.adt"), SQLITE_OPEN_READWRITE);
                                 db.Exec("CREATE TRIGGER t AFTER INSERT ON \"" + kPrefix + "Cat\" BEGIN SELECT 1; END");
                             }),
         "3.2", "Cat"},
        {"view", Repacked("view",
                          [](const fs::path& d) {
                              sqlite::Database db(d / (kPrefix + "Cat.adt"), SQLITE_OPEN_READWRITE);
                              db.Exec("CREATE VIEW v AS SELECT 1");
                          }),
         "3.2", "Cat"},
        {"empty version", EmptyVersionArchive(), "3.2", "no version"},
        {"field the live table lacks", Repacked("field",
                                                [](const fs::path& d) {
                                                    sqlite::Database db(d / (kPrefix + "Chart.adt"), SQLITE_OPEN_READWRITE);
                                                    db.Exec("ALTER TABLE \"" + kPrefix + "Chart\" ADD COLUMN Extra TEXT");
                                                }),
         "3.2", "Extra"},
        {"index that disagrees with its rows", Repacked("index", [](const fs::path& d) { BreakIndex(d / (kPrefix + "Detail.adt")); }),
         "3.2", "damaged"},
        {"index that disagrees, in a copy defined otherwise",
         Repacked("index-other",
                  [](const fs::path& d) {
                      sqlite::Database(d / (kPrefix + "Detail.adt"), SQLITE_OPEN_READWRITE).Exec("DROP INDEX \"DtCatIdx\"");
                      BreakIndex(d / (kPrefix + "Detail.adt"));
                  }),
         "3.2", "damaged"},
        {"a record the live definition refuses",
         Repacked("mismatch",
                  [](const fs::path& d) {
                      sqlite::Database db(d / (kPrefix + "AutoPmt.adt"), SQLITE_OPEN_READWRITE);
                      db.Exec("DROP TABLE \"" + kPrefix + "AutoPmt\"");
                      db.Exec("CREATE TABLE \"" + kPrefix + "AutoPmt\" (ApID TEXT, ApCatName TEXT)");
                      db.Exec("INSERT INTO \"" + kPrefix + "AutoPmt\" VALUES ('not a number', 'x')");
                  }),
         "3.2", "datatype mismatch"},
        {"write-ahead log holding changes",
         Repacked("wal", [](const fs::path& d) { test::WriteFile(d / (kPrefix + "Cat.adt-wal"), std::string(4096, 'w')); }),
         "3.2", "write-ahead log"},
    };
    // Each refused archive must also fail verification, leave every table as it was, leave nothing
    // in the data directory and remove the work folder.
    for (const Case& c : cases) {
        EXPECT_FALSE(Verifies(c.file, c.version)) << c.name << ": verify accepts what restore refuses";
        const std::string message = RestoreFrom(c.file, c.version);
        EXPECT_FALSE(message.empty()) << c.name;
        EXPECT_NE(std::string::npos, message.find(c.expected)) << c.name << ": " << message;
        if (!c.expected.empty()) {
            EXPECT_EQ(message.find(c.expected), message.rfind(c.expected)) << c.name << " says it twice: " << message;
        }
        EXPECT_EQ(changed, Tables(data)) << c.name;
        ExpectNothingLeft();
        EXPECT_FALSE(fs::exists(swap::WorkFolder(data))) << c.name;
    }
}

TEST_F(Restore, EntriesWithPathsLinksOrTwiceAreRefusedBeforeAnythingIsWritten) {
    const fs::path outside = temp / "outside";
    fs::create_directories(outside / "a" / "b");
    test::WriteFile(outside / "x", "x");
    fs::create_symlink("/etc/passwd", outside / "link");
    struct Case {
        std::string name;
        std::vector<std::string> argv;
    };
    const std::string z = (temp / "evil.zip").string();
    const std::vector<Case> cases = {
        {"dot dot", {"sh", "-c", "cd \"$0\"/a/b && zip -q -P p \"$1\" ../../x", outside.string(), z}},
        {"absolute", {"zip", "-q", "-P", "p", z, (outside / "x").string()}},
        {"link", {"sh", "-c", "cd \"$0\" && zip -q -y -P p \"$1\" link x", outside.string(), z}},
        {"twice", {"/usr/bin/python3", "-c",
                   "import sys, zipfile, warnings; warnings.simplefilter('ignore')\n"
                   "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                   "    z.writestr('A_1_Cat.adt', 'one'); z.writestr('A_1_Cat.adt', 'two')",
                   z}},
    };
    for (const Case& c : cases) {
        fs::remove(z);
        ASSERT_EQ(0, RunProgram(c.argv).status) << c.name;
        const std::string message = RestoreFrom(z);
        EXPECT_NE(std::string::npos, message.find("is not valid")) << c.name << ": " << message;
        EXPECT_EQ(changed, Tables(data));
        EXPECT_FALSE(fs::exists(swap::WorkFolder(data)));
    }
}

TEST_F(Restore, FailureWhileTheSeventhTableIsPreparedChangesNoTable) {
    // The hook is called with the 0-based index of each table as it is prepared, so 6 is the
    // seventh; the message must say that no live table was changed.
    const std::string message = RestoreFrom(archive, "3.2", [](std::size_t i) {
        if (i == 6) throw std::runtime_error("disk trouble");
    });
    EXPECT_NE(std::string::npos, message.find("disk trouble")) << message;
    EXPECT_NE(std::string::npos, message.find("No table was changed.")) << message;
    EXPECT_EQ(changed, Tables(data));
    ExpectNothingLeft();
}

// Another user who may write the data directory swaps the restore's work folder for a link to a
// folder of theirs, while the archive is unpacked or while the tables are prepared: no copy of a
// table is written there, nothing is read from there, and no table changes.
TEST_F(Restore, AWorkFolderSwappedForALinkIsNeverUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's folder needs root";
    // work is the path where the restore keeps its files, theirs the other user's folder, and
    // moved the real work folder once it has been set aside.
    const fs::path work = swap::WorkFolder(data), theirs = temp / "theirs", moved = temp / "moved";
    // The work folder goes aside; in its place a link to theirs, which holds the restore's folders
    // and, for the tables being prepared, copies of the other user's choosing.
    const auto swapIn = [&](bool plant) {
        fs::rename(work, moved);
        for (const char* sub : {"", "unpacked", "new"}) fs::create_directories(theirs / sub);
        for (const auto& e : fs::directory_iterator(moved / "unpacked"))
            if (plant) fs::copy_file(e.path(), theirs / "unpacked" / e.path().filename());
        for (const auto& e : fs::recursive_directory_iterator(theirs)) ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        fs::create_directory_symlink(theirs, work);
    };
    const auto theirFiles = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(theirs))
            if (!e.is_directory()) out.push_back(e.path().filename().string());
        return out;
    };
    struct Unpacking : Progress {
        std::function<void()> once;
        void Step(const std::string&) override {}
        void Count(std::uint64_t, std::uint64_t) override {
            // std::exchange empties once before calling it, so the swap happens at the first count
            // of the unpacking and never again.
            if (once) std::exchange(once, nullptr)();
        }
    } unpacking;
    unpacking.once = [&] { swapIn(false); };
    std::string message;
    try {
        RestoreSession session(*conn, kPassword);
        session.Extract(archive, unpacking);
        session.Replace(progress);
    } catch (const std::exception& e) {
        message = e.what();
    }
    // The copies go on into the folder held open; the path that now leads elsewhere stops the restore.
    EXPECT_NE(std::string::npos, message.find("was replaced")) << message;
    // Unpacking went on into the real folder, which stays open by handle, so nothing may appear in
    // theirs.
    EXPECT_EQ(theirFiles(), std::vector<std::string>{}) << "a table copy was written into the other user's folder";
    EXPECT_EQ(changed, Tables(data));

    for (const fs::path& p : {work, moved, theirs}) fs::remove_all(p);
    // The first run's folders are removed, and this run swaps during preparation instead, with
    // planted copies ready in theirs.
    const std::string prepared = RestoreFrom(archive, "3.2", [&](std::size_t i) {
        if (i == 3) swapIn(true);
    });
    EXPECT_NE(std::string::npos, prepared.find("was replaced")) << prepared;
    EXPECT_NE(std::string::npos, prepared.find("No table was changed.")) << prepared;
    // No prepared table may be created through the link.
    EXPECT_TRUE(fs::is_empty(theirs / "new")) << "a new table was made in the other user's folder";
    EXPECT_EQ(changed, Tables(data));
}

TEST_F(Restore, ALiveTableInUseStopsTheRestoreBeforeAnyChange) {
    db::Table busy;
    busy.SetConnection(conn.get());
    busy.SetTableName("Detail.adt");
    // A table held open through the connection counts as in use, and the restore must name it and
    // stop.
    busy.Open();
    const std::string message = RestoreFrom(archive);
    EXPECT_NE(std::string::npos, message.find("Detail")) << message;
    busy.Close();
    EXPECT_EQ(changed, Tables(data));
}

// Entry names are matched as the file systems they came from match them.
TEST_F(Restore, TableEntriesAreFoundWithoutRegardToLetterCase) {
    const fs::path lower = Repacked("lower", [](const fs::path& d) {
        for (const char* t : BackupTables) {
            std::string name = t;
            // Both the table names and the .adt suffix are lowercased, so the entries match only
            // when letter case is ignored.
            for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            fs::rename(d / (kPrefix + t + ".adt"), d / (kPrefix + name + ".ADT"));
        }
    });
    EXPECT_TRUE(Verifies(lower));
    ASSERT_EQ("", RestoreFrom(lower));
    EXPECT_EQ(inArchive, Tables(data));
}

// Another program in the middle of a write on a table (SQLite's own lock, no lock file of ours)
// stops the restore; its change then lands in the live table, not in the tables kept for undo.
TEST_F(Restore, AnOutsideSqliteWriterStopsTheRestoreAndKeepsItsChange) {
    sqlite::Database writer(data / "Detail.adt", SQLITE_OPEN_READWRITE);
    // BEGIN IMMEDIATE takes SQLite's write lock without any lock file of ours; the restore must
    // notice it anyway.
    writer.Exec("BEGIN IMMEDIATE");
    writer.Exec("DELETE FROM \"Detail\"");
    writer.Exec("INSERT INTO \"Detail\" (\"DtCatName\") VALUES ('written by another program')");
    const std::string message = RestoreFrom(archive);
    EXPECT_NE(std::string::npos, message.find("Table Detail.adt is in use by another program.")) << message;
    EXPECT_NE(std::string::npos, message.find("No table was changed.")) << message;
    // Committing after the refusal shows the writer's change lands in the live table, and
    // HasKeptTables shows no set of tables was kept for undo.
    writer.Exec("COMMIT");
    EXPECT_EQ("written by another program\n", test::QueryText(data / "Detail.adt", "SELECT DtCatName FROM Detail"));
    EXPECT_FALSE(HasKeptTables(*conn));
}

// Locks live with the data: a backup of a process whose environment differs is seen all the same.
TEST_F(Restore, ABackupOfAProcessWithAnotherEnvironmentIsSeen) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", (temp / "session-a").c_str(), 1);
    // The lock is taken under one runtime directory and the restore runs under another; it is
    // still seen because it lives with the data.
    auto backupLock = std::make_unique<db::FileLock>(data / "Detail.adt", false, "Table Detail.adt");
    ::setenv("XDG_RUNTIME_DIR", (temp / "session-b").c_str(), 1);
    const std::string message = RestoreFrom(archive);
    EXPECT_NE(std::string::npos, message.find("Detail.adt")) << message;
    EXPECT_EQ(changed, Tables(data));
    backupLock.reset();
    // Once the lock is released, the same restore goes through.
    EXPECT_EQ("", RestoreFrom(archive));
    if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
}

// An entry that inflates far past its declared size is cut at that size: verify under a file-size
// limit neither fails on the limit nor calls the archive good. And a write that fails while a
// restore unpacks is the restore's own message.
TEST_F(Restore, ALyingEntryIsBoundedByItsDeclaredSize) {
    const fs::path dir = temp / "lying";
    fs::create_directories(dir);
    ASSERT_EQ(0, RunProgram({"unzip", "-q", "-P", kPassword, archive.string(), "-d", dir.string()}).status);
    const fs::path lying = temp / "lying.zip";
    // The entry is written as 64 MiB of zeros, which deflate to a small entry. Its declared size
    // is then set to 1000 in both the local header (offset 22) and the central directory record
    // (offset 24).
    const auto made = RunProgram({"/usr/bin/python3", "-c", R"(
import os, struct, sys, zipfile
out, src, big = sys.argv[1:4]
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    for f in sorted(os.listdir(src)):
        if f == big: z.writestr(f, b'\0' * (64 << 20))
        else: z.write(os.path.join(src, f), f)
data = bytearray(open(out, 'rb').read())
name = big.encode()
for sig, size_at, name_len_at, name_at in ((b'PK\x03\x04', 22, 26, 30), (b'PK\x01\x02', 24, 28, 46)):
    i = data.find(sig)
    while i >= 0:
        n = struct.unpack_from('<H', data, i + name_len_at)[0]
        if data[i + name_at:i + name_at + n] == name: struct.pack_into('<I', data, i + size_at, 1000)
        i = data.find(sig, i + 4)
open(out, 'wb').write(data)
)", lying.string(), dir.string(), kPrefix + "Detail.adt"});
    ASSERT_EQ(0, made.status) << made.out;

    // Runs work in a child under a file-size limit. SIGXFSZ is ignored so that an oversize write
    // fails instead of killing the child. It returns the exit code: 98 for any exception, and -1
    // when the child did not exit normally.
    const auto inChildUnderLimit = [&](std::uint64_t limit, const std::function<int()>& work) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const struct rlimit lim {limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &lim);
            int code = 99;
            try {
                code = work();
            } catch (...) {
                code = 98;
            }
            ::_exit(code);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // The 8 MiB limit lies below the 64 MiB that would be written if the declared size were
    // ignored.
    EXPECT_EQ(0, inChildUnderLimit(8 << 20, [&] {
        const fs::path scratch = temp / "verify-lying";
        fs::create_directories(scratch);
        const ArchiveReport report = CheckArchive(lying, kPassword, scratch, conn.get());
        // Present but damaged: neither missing nor too large.
        return !report.Restorable() && report.missing.empty() && report.unusable == std::vector<std::string>{"Detail"} &&
                       report.problems.size() == 1 && report.problems[0].find("is damaged") != std::string::npos
                   ? 0
                   : 1;
    })) << "verify wrote past the declared size, called the archive good or named another cause";
    // A restore of the same archive refuses it with the same cause.
    EXPECT_EQ("The table \"Detail\" in the backup ZIP file cannot be used: the entry \"" + kPrefix + "Detail.adt\" is damaged.",
              RestoreFrom(lying));
    // With a 4096-byte limit, unpacking even the good archive fails on writing. Code 2 means
    // another RestoreError message, and 1 means no error at all.
    EXPECT_EQ(0, inChildUnderLimit(4096, [&] {
        try {
            RestoreSession session(*conn, kPassword);
            session.Extract(archive, progress);
        } catch (const RestoreError& e) {
            return std::string(e.what()).find("cannot be written") != std::string::npos ? 0 : 2;
        }
        return 1;
    })) << "a failed write while unpacking is not the restore's message";
    EXPECT_EQ(changed, Tables(data));
}

TEST(RestoreSpace, MegabytesNeverOverflow) {
    EXPECT_EQ("1 MB", Megabytes(1));
    // The result is rounded up, as 2^20 + 1 bytes giving 2 MB shows.
    EXPECT_EQ("1 MB", Megabytes(1 << 20));
    EXPECT_EQ("2 MB", Megabytes((1 << 20) + 1));
    // The maximum, 2^64 - 1 bytes, must come out as 2^44 MB; adding 2^20 - 1 before dividing would
    // wrap around first.
    EXPECT_EQ("17592186044416 MB", Megabytes(std::numeric_limits<std::uint64_t>::max()));
}

TEST_F(Restore, UndoPutsBackTheTablesFromBeforeAndCanItselfBeUndone) {
    EXPECT_FALSE(HasKeptTables(*conn));
    // With no kept tables, undo has nothing to put back and throws.
    EXPECT_THROW(UndoRestore(*conn), RestoreError);
    ASSERT_EQ("", RestoreFrom(archive));
    ASSERT_TRUE(HasKeptTables(*conn));
    UndoRestore(*conn);
    EXPECT_EQ(changed, Tables(data));
    // The first undo keeps the restored tables in turn, so a second undo brings them back.
    UndoRestore(*conn);
    EXPECT_EQ(inArchive, Tables(data));
    EXPECT_TRUE(DiscardKeptTables(*conn));
    EXPECT_FALSE(fs::exists(swap::KeptFolder(data)));
    // The first discard removes the kept tables and says so; the second finds none.
    EXPECT_FALSE(DiscardKeptTables(*conn));
    EXPECT_THROW(UndoRestore(*conn), RestoreError);
}

// An undo whose process dies at any of its renames is completed or undone at the next opening.
TEST_F(Restore, UndoKilledPartWayIsSettledAtTheNextOpening) {
    ASSERT_EQ("", RestoreFrom(archive));
    // Static, so the hook lambda, which captures nothing, can reach them.
    static int stopAt;
    static int steps;
    int sawOld = 0, sawNew = 0;
    // Stops at each odd step from 1 to 27. Each run starts from the state the previous one left,
    // since every undo that completes swaps the two sets of tables.
    for (stopAt = 1; stopAt <= 27; stopAt += 2) {
        const Snapshot before = Tables(data);
        const pid_t pid = ::fork();
        if (pid == 0) {
            steps = 0;
            swap::SetStepHook([](const std::string&) {
                // _exit runs no destructors or handlers, as a killed process would not.
                if (++steps == stopAt) ::_exit(9);  // dies like a killed process: no clean-up runs
            });
            try {
                db::Connection c(data);
                UndoRestore(c);
            } catch (...) {
            }
            ::_exit(0);
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        // Opening the data directory settles the half-done undo, one way or the other.
        const db::Connection reopened = OpenDataDir(data);
        const Snapshot after = Tables(data);
        EXPECT_TRUE(after == changed || after == inArchive) << "a mix at step " << stopAt;
        (after == before ? sawOld : sawNew)++;
        EXPECT_FALSE(fs::exists(swap::WorkFolder(data))) << stopAt;
        // Whichever way it was settled, a set of tables is still kept for undo.
        EXPECT_TRUE(HasKeptTables(reopened)) << stopAt;
    }
    // Both outcomes must occur, so the test shows that settling can finish the undo as well as
    // take it back.
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
}

// A restore killed at any moment leaves, after the next opening, every table old or every table new.
TEST(RestoreKilled, NextOpeningFinishesOrUndoesIt) {
    test::TempDir temp;
    const fs::path data = temp / "data";
    const fs::path zip = temp / "big.zip";
    const std::string ctl = QWYNCTL;
    // QWYNCTL is the path of the command-line tool. 150000 Detail rows make the restore long
    // enough for the kill times below to land in different phases.
    ASSERT_EQ(0, RunProgram({ctl, "demo-data", data.string(), "--detail-rows", "150000"}).status);
    const Snapshot full = Tables(data);
    ASSERT_EQ(0, RunProgram({ctl, "backup", data.string(), zip.string(), "--prog-version", "1"}).status);
    int sawOld = 0, sawNew = 0;
    for (int delayMs : {5, 40, 100, 180, 260, 350, 450, 600, 800, 1100, 1500}) {
        // Each round starts from emptied tables, so a restore that finished shows as full and one
        // taken back as empty.
        for (const char* t : BackupTables) {
            sqlite::Database db(data / (std::string(t) + ".adt"), SQLITE_OPEN_READWRITE);
            db.Exec(std::string("DELETE FROM \"") + t + "\"");
        }
        const Snapshot empty = Tables(data);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(ctl.c_str(), ctl.c_str(), "restore", data.c_str(), zip.c_str(), "--prog-version", "1", "--yes",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(pid, SIGKILL);
        int st = 0;
        ::waitpid(pid, &st, 0);
        // Opening the directory again completes or takes back the killed restore.
        const db::Connection reopened = OpenDataDir(data);  // recovers
        const Snapshot now = Tables(data);
        EXPECT_TRUE(now == full || now == empty) << "a mix after " << delayMs << " ms";
        (now == full ? sawNew : sawOld)++;
        EXPECT_FALSE(fs::exists(swap::WorkFolder(data))) << delayMs;
        // No work folder, restore journal or file with an underscore, such as an entry copy, may
        // remain.
        EXPECT_FALSE(fs::exists(data / ".qwyn-restore.journal")) << delayMs;
        for (const auto& e : fs::directory_iterator(data))
            EXPECT_EQ(std::string::npos, e.path().filename().string().find('_')) << e.path();
    }
    // Which outcome each kill time yields depends on timing, so the counts are printed rather than
    // asserted.
    std::cout << "killed restores: " << sawOld << " left the old tables, " << sawNew << " the new ones\n";
}

}  // namespace
}  // namespace qwyn
