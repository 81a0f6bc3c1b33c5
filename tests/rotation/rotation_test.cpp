/*
 * Tests the backup rotation helpers that name archives and read archive names back, derive a safe
 * source name from a data directory, plan which archives to keep or remove, and run a locked
 * publish into a backup folder. The `FolderRun` tests set up files, permissions and ownership by
 * hand, then check what a run removes, keeps, creates and refuses. `PlanRotation` is always given
 * the name of the archive just made, and that archive counts toward the number kept. `ClaimSource`
 * both checks and records the one data directory each source name stands for in a folder.
 */
#include "shared/rotation.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

using namespace qwyn;
namespace fs = std::filesystem;

namespace {

// The stamp and the optional serial are taken from the end of the name, so whatever comes between
// the prefix and the stamp is the source, even when it holds hyphens, digits or "_01". A
// five-digit time, serial 00, any extra suffix, or a prefix in other case is rejected.
TEST(Rotation, NamesAreReadFromTheEnd) {
    struct Case {
        const char* file;
        bool parsed;
        const char* source;
        const char* stamp;
        int serial;
    } cases[] = {
        {"QwynBackup-data-20240301-020304.zip", true, "data", "20240301-020304", 0},
        {"QwynBackup-data-20240301-020304_07.zip", true, "data", "20240301-020304", 7},
        {"QwynBackup-my-data-2-20240301-020304.zip", true, "my-data-2", "20240301-020304", 0},
        {"QwynBackup-20231231-20240301-020304_01.zip", true, "20231231", "20240301-020304", 1},
        {"QwynBackup-a_01-20240301-020304.zip", true, "a_01", "20240301-020304", 0},
        {"QwynBackup-20240301-020304.zip", true, "", "20240301-020304", 0},  // the older naming
        {"QwynBackup-20240301-020304_02.zip", true, "", "20240301-020304", 2},
        {"QwynBackup--20240301-020304.zip", false, "", "", 0},
        {"QwynBackup-data-20240301-02030.zip", false, "", "", 0},
        {"QwynBackup-data-20240301-020304_00.zip", false, "", "", 0},
        {"QwynBackup-data-20240301-020304.zip.part", false, "", "", 0},
        {"QwynBackup-old.zip", false, "", "", 0},
        {"qwynbackup-data-20240301-020304.zip", false, "", "", 0},
    };
    // Each case is checked in order, and the file name is attached to every failure message so the
    // failing row can be found.
    for (const Case& c : cases) {
        const auto n = rotation::ParseName(c.file);
        ASSERT_EQ(n.has_value(), c.parsed) << c.file;
        // Rows expected not to parse have no fields to compare.
        if (!n) continue;
        EXPECT_EQ(n->source, c.source) << c.file;
        EXPECT_EQ(n->stamp, c.stamp) << c.file;
        EXPECT_EQ(n->serial, c.serial) << c.file;
    }
    // Serial 3 is written with two digits, so it appears as "_03".
    const DateTimeParts when{2024, 3, 1, 2, 3, 4, 0};
    EXPECT_EQ(rotation::FileName("my-data", when, 3), "QwynBackup-my-data-20240301-020304_03.zip");
    // `FileName` is called without a serial here, and the hyphenated source "x-1" must still come
    // back whole from `ParseName`.
    EXPECT_EQ(rotation::ParseName(rotation::FileName("x-1", when))->source, "x-1");
}

// Only the last path component is used, and a trailing slash is ignored. Each byte outside
// letters, digits, '.', '-' and '_' becomes '_', so the two UTF-8 bytes of "é" give "__". A
// leading dot is replaced too, and the root directory falls back to "data".
TEST(Rotation, SourceNamesAreSafe) {
    const std::pair<const char*, const char*> cases[] = {
        {"/home/ann/QwynData", "QwynData"},  {"/home/ann/QwynData/", "QwynData"},
        {"/srv/Données 2024", "Donn__es_2024"}, {"/srv/.hidden", "_hidden"},
        {"/srv/a.b-c_d", "a.b-c_d"},         {"/", "data"},
    };
    for (const auto& [dir, name] : cases) EXPECT_EQ(rotation::SourceName(dir), name) << dir;
}

// Only complete archives of this data directory count; others' and the older naming stay.
TEST(Rotation, PlanKeepsTheNewestOfItsOwn) {
    test::TempDir dir;
    const auto put = [&](const std::string& name, const std::string& bytes = "zip") { test::WriteFile(dir / name, bytes); };
    put("QwynBackup-a-20240101-000000.zip");
    put("QwynBackup-a-20240102-000000.zip");
    put("QwynBackup-a-20240102-000000_01.zip");
    // An empty archive is neither kept nor removed.
    put("QwynBackup-a-20240103-000000.zip", "");  // an empty claim of a killed run
    put("QwynBackup-a-b-20230101-000000.zip");    // another data directory, "a-b"
    put("QwynBackup-20220101-000000.zip");        // older naming
    put("notes.txt");
    // A directory with an archive's name is ignored.
    fs::create_directory(dir / "QwynBackup-a-20200101-000000.zip");
    const auto names = [](const std::vector<fs::path>& v) {
        std::vector<std::string> out;
        for (const auto& p : v) out.push_back(p.filename().string());
        return out;
    };
    const std::string made = "QwynBackup-a-20240104-000000.zip";
    // With 2 kept and the archive just made counting as one of them, only the newest existing
    // archive stays. On the same stamp, "_01" sorts after the unnumbered name.
    const rotation::Plan plan = rotation::PlanRotation(dir.Path(), "a", 2, made);
    EXPECT_EQ(names(plan.keep), std::vector<std::string>{"QwynBackup-a-20240102-000000_01.zip"});
    EXPECT_EQ(names(plan.remove),
              (std::vector<std::string>{"QwynBackup-a-20240101-000000.zip", "QwynBackup-a-20240102-000000.zip"}));
    // Files in the older naming, which have an empty source, are listed apart and are never
    // removed.
    EXPECT_EQ(names(plan.older), std::vector<std::string>{"QwynBackup-20220101-000000.zip"});
    // Source "a-b" sees only its own single archive. With 1 kept, and that one being the archive
    // just made, the existing one is removed.
    EXPECT_TRUE(rotation::PlanRotation(dir.Path(), "a-b", 1, "QwynBackup-a-b-20240104-000000.zip").remove.size() == 1);
    // A limit of 10 exceeds the number of archives, so nothing is removed.
    EXPECT_TRUE(rotation::PlanRotation(dir.Path(), "a", 10, made).remove.empty());
}

// In a shared folder (sticky, as /tmp) another user's files under our names are not ours: they
// neither count among the archives kept nor are removed, as archives or as leftovers.
TEST(Rotation, AnotherUsersFilesAreNeitherCountedNorRemoved) {
    test::TempDir dir;
    const fs::path folder = dir / "shared";
    fs::create_directory(folder);
    // Sets mode 01777, the sticky, world-writable mode that /tmp uses.
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    for (const char* mine : {"QwynBackup-a-20240101-000000.zip", "QwynBackup-a-20240102-000000.zip",
                             "QwynBackup-a-20240103-000000.zip"})
        test::WriteFile(folder / mine, "zip");
    const char* planted[] = {"QwynBackup-a-20991231-000000.zip", "QwynBackup-a-20991231-000000_01.zip",
                             "QwynBackup-a-20991231-000001.zip" /* empty, like a killed run's */};
    for (const char* name : planted) {
        test::WriteFile(folder / name, name == planted[2] ? "" : "theirs");
        // Changing a file's owner needs root, so the test is skipped when `chown` fails.
        if (::chown((folder / name).c_str(), 65534, 65534) != 0) GTEST_SKIP() << "needs root to make another user's files";
    }
    // Keep 3: the archive just made plus the two newest of our own. The planted 2099 archives
    // would otherwise be the newest.
    const rotation::Plan plan = rotation::PlanRotation(folder, "a", 3, "QwynBackup-a-20240104-000000.zip");
    ASSERT_EQ(plan.keep.size(), 2u);
    EXPECT_EQ(plan.keep[0].filename(), "QwynBackup-a-20240102-000000.zip");
    EXPECT_EQ(plan.keep[1].filename(), "QwynBackup-a-20240103-000000.zip");
    ASSERT_EQ(plan.remove.size(), 1u);
    EXPECT_EQ(plan.remove[0].filename(), "QwynBackup-a-20240101-000000.zip");
    // The planted empty file would look like a killed run's claim, but it belongs to another user,
    // so it is not a leftover.
    EXPECT_TRUE(rotation::Leftovers(folder).empty());
    { rotation::FolderRun run(folder); }
    for (const char* name : planted) EXPECT_TRUE(fs::exists(folder / name)) << name;
}

TEST(Rotation, ARunClaimsNamesWithoutReplacingAndCleansUpAlone) {
    test::TempDir dir;
    const fs::path folder = dir / "backups";
    const DateTimeParts when{2024, 3, 1, 2, 3, 4, 0};
    test::WriteFile(dir / "x", "");
    fs::create_directory(folder);
    // The five leftovers are staging-style names and an empty archive in the older naming. The
    // first run removes every one of them.
    for (const char* leftover : {".qwynctl-backup-Ab12Cd.zip", "..qwynctl-backup-Ab12Cd.zip.0a1b2c3d",
                                 "..qwynctl-backup-Ab12Cd.zip.0a1b2c3d.Xy12zW",
                                 ".QwynBackup-20240101-000000.zip.k3j4h5g6", "QwynBackup-20240101-000000.zip"})
        test::WriteFile(folder / leftover, "");
    // A non-empty file already holds the name that `Publish` will try first.
    test::WriteFile(folder / "QwynBackup-s-20240301-020304.zip", "taken");
    {
        rotation::FolderRun first(folder);
        EXPECT_EQ(first.Removed().size(), 5u);
        // A second run meanwhile finds the lock held and leaves the first one's staging file be.
        const fs::path staging = first.Staging();
        // The second run does not hold the lock, so it removes nothing.
        rotation::FolderRun second(folder);
        EXPECT_TRUE(second.Removed().empty());
        EXPECT_TRUE(fs::exists(staging));
        struct stat st {};
        ASSERT_EQ(::stat(staging.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        test::WriteFile(staging, "archive");
        // The first name is taken, so `Publish` moves on to serial 01 rather than replacing it.
        // The staging file's contents become the archive, and the staging file is gone afterwards.
        const fs::path made = first.Publish("s", when);
        EXPECT_EQ(made.filename(), "QwynBackup-s-20240301-020304_01.zip");
        EXPECT_EQ(test::ReadFile(made), "archive");
        EXPECT_EQ(test::ReadFile(folder / "QwynBackup-s-20240301-020304.zip"), "taken");
        EXPECT_FALSE(fs::exists(staging));
        (void)second.Staging();
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // Only the lock file and the two archives remain once both runs have ended.
    EXPECT_EQ(left, (std::vector<std::string>{".qwynctl.lock", "QwynBackup-s-20240301-020304.zip",
                                              "QwynBackup-s-20240301-020304_01.zip"}))
        << "a run that ends removes its staging file";
    // A missing folder is made private; a missing parent is an error.
    { rotation::FolderRun made(dir / "new"); }
    struct stat st {};
    ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_THROW(rotation::FolderRun(dir / "no" / "such"), std::runtime_error);
}

// The first data directory to back up into a folder under a name owns that name there.
TEST(Rotation, ANameStandsForOneDataDirectoryPerFolder) {
    test::TempDir dir;
    const fs::path folder = dir / "backups";
    fs::create_directories(folder);
    fs::create_directories(dir / "a" / "data");
    fs::create_directories(dir / "b" / "data");
    // With record false, a claim is only checked, and no list file is created.
    EXPECT_NO_THROW(rotation::ClaimSource(folder, "data", dir / "b" / "data", false)) << "a trial records nothing";
    EXPECT_FALSE(fs::exists(folder / rotation::FolderRun::kSourcesName));
    struct Case {
        fs::path dataDir;
        const char* source;
        bool accepted;
    } cases[] = {
        {dir / "a" / "data", "data", true},
        {dir / "a" / "data" / "", "data", true},          // the same, spelt otherwise
        {dir / "a" / ".." / "a" / "data", "data", true},
        {dir / "b" / "data", "data", false},              // another with the same folder name
        {dir / "b" / "data", "data2", true},
    };
    for (const Case& c : cases) {
        // Each case runs as a trial first and then recorded. A repeated record of the same pair
        // adds no line.
        for (const bool record : {false, true}) {
            if (c.accepted)
                EXPECT_NO_THROW(rotation::ClaimSource(folder, c.source, c.dataDir, record)) << c.dataDir;
            else
                EXPECT_THROW(rotation::ClaimSource(folder, c.source, c.dataDir, record), std::runtime_error) << c.dataDir;
        }
    }
    // Each line is the source, a tab, and the normalized path, in the order the sources were first
    // recorded.
    EXPECT_EQ(test::ReadFile(folder / rotation::FolderRun::kSourcesName),
              "data\t" + (dir / "a" / "data").string() + "\ndata2\t" + (dir / "b" / "data").string() + "\n");
}

// The list of names is read only when it is a plain file of a size such a list can have: neither a
// large (here sparse) file nor a pipe costs memory or hangs the run, and the refusal names the file.
TEST(Rotation, TheListOfNamesIsBounded) {
    test::TempDir dir;
    const fs::path folder = dir / "backups";
    fs::create_directories(folder);
    const fs::path list = folder / rotation::FolderRun::kSourcesName;
    // Returns the error text, or an empty string when the claim is accepted.
    const auto refusal = [&](bool record) {
        try {
            rotation::ClaimSource(folder, "data", dir / "data", record);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    test::WriteFile(list, "");
    // Makes a sparse 2 GiB file (2 << 30 bytes) without writing any data.
    ASSERT_EQ(::truncate(list.c_str(), off_t(2) << 30), 0);
    for (const bool record : {false, true}) {
        const std::string why = refusal(record);
        EXPECT_NE(why.find(list.string()), std::string::npos) << why;
        EXPECT_NE(why.find("larger than 1 MB"), std::string::npos) << why;
    }
    fs::remove(list);
    // A named pipe at the list's path must be refused instead of read, since a read could block.
    ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
    for (const bool record : {false, true}) EXPECT_NE(refusal(record).find("not a plain file"), std::string::npos);
    fs::remove(list);
    // Exactly 1 << 20 bytes (1 MiB) is still accepted. Lines of '#' are not taken as claims, so
    // recording "data" succeeds.
    test::WriteFile(list, std::string(1 << 20, '#'));  // at the bound: read, and its lines ignored
    EXPECT_EQ(refusal(true), "");
}

}  // namespace
