#include "shared/settings.hpp"
#include "support/data_dir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

using qwyn::test::TempDataDir;

namespace {

struct Result { int status; std::string out; };

Result Ctl(const std::string& args) {
    const std::string cmd = std::string(QWYNCTL) + " " + args + " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = ::pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(Qwynctl, DemoDataThenSettingsWithoutThePassword) {
    TempDataDir dir;
    const auto data = dir / "data";
    ASSERT_EQ(Ctl("demo-data " + data.string() + " --detail-rows 50").status, 0);
    for (const char* t : {"Path", "Colors", "Detail"})
        EXPECT_TRUE(std::filesystem::exists(data / (std::string(t) + ".adt"))) << t;

    qwyn::db::Connection conn(data);
    qwyn::db::Table path;
    path.SetConnection(&conn);
    path.SetTableName("Path");
    const std::string stored = "h(Kh1Xh=!&";
    ASSERT_TRUE(qwyn::SetSettingRow(qwyn::kSysUser, "REQUIRE_LOGON", "1", stored, 45358.5, path));
    ASSERT_TRUE(qwyn::SetSettingRow(qwyn::kSysUser, "DEF_TAX_YEAR", "2024", "", 45358.25, path));
    path.Close();

    const auto r = Ctl("settings " + data.string());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("REQUIRE_LOGON"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(password set)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(stored), std::string::npos) << "the stored password never shows";
    EXPECT_NE(r.out.find("2024-03-07 06:00:00"), std::string::npos) << r.out;
}

TEST(Qwynctl, RefusesAndReportsBadInput) {
    TempDataDir dir;
    dir.MakePathTable();
    struct Case { std::string args; int status; } cases[] = {
        {"", 2},
        {"frobnicate", 2},
        {"demo-data", 2},
        {"demo-data " + dir.Path().string() + " --detail-rows many", 2},
        {"demo-data " + dir.Path().string(), 1},  // holds a table file already
        {"settings " + (dir / "missing").string(), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(Ctl(c.args).status, c.status) << c.args;
    EXPECT_FALSE(std::filesystem::exists(dir / "Detail.adt")) << "nothing written into a used directory";
}

}  // namespace

namespace {

TEST(Qwynctl, BackupThenVerify) {
    TempDataDir dir;
    const auto data = dir / "data";
    const auto archive = (dir / "b.zip").string();
    ASSERT_EQ(Ctl("demo-data " + data.string()).status, 0);
    const Result backup = Ctl("backup " + data.string() + " " + archive + " --prog-version 3.2");
    ASSERT_EQ(backup.status, 0) << backup.out;
    EXPECT_NE(backup.out.find("Exporting Detail ..."), std::string::npos) << backup.out;
    EXPECT_NE(backup.out.find("Tallyvane has been exported to file \"" + archive + "\""), std::string::npos);
    EXPECT_NE(Ctl("settings " + data.string()).out.find("b.zip"), std::string::npos);

    const Result ok = Ctl("verify " + archive + " --prog-version 3.2");
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_NE(ok.out.find("version: 3.2"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("missing: (none)"), std::string::npos) << ok.out;
    const Result other = Ctl("verify " + archive + " --prog-version 4.0");
    EXPECT_EQ(other.status, 1) << other.out;

    // A damaged archive and bad arguments.
    qwyn::test::WriteFile(dir / "bad.zip", "not a zip");
    EXPECT_EQ(Ctl("verify " + (dir / "bad.zip").string()).status, 1);
    EXPECT_EQ(Ctl("backup " + data.string() + " " + archive).status, 2);
    EXPECT_EQ(Ctl("verify").status, 2);
    // A table that cannot be copied ends the backup with status 1 and its name.
    qwyn::test::WriteFile(data / "Cat.adt", std::string(1024, 'q'));
    const Result failed = Ctl("backup " + data.string() + " " + (dir / "c.zip").string() + " --prog-version 3.2");
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.out.find("Cat"), std::string::npos) << failed.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "c.zip"));
}

}  // namespace

namespace {

std::vector<std::string> Archives(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Qwynctl, RotatingBackupsKeepTheNewestAndTouchNothingElse) {
    TempDataDir dir;
    const auto data = dir / "data";
    const auto into = dir / "into";
    std::filesystem::create_directories(into);
    qwyn::test::WriteFile(into / "notes.txt", "mine");
    qwyn::test::WriteFile(into / "QwynBackup-old.zip", "not ours by name");
    ASSERT_EQ(Ctl("demo-data " + data.string()).status, 0);
    std::vector<std::string> made;
    for (int i = 0; i < 5; ++i) {
        const Result r = Ctl("backup " + data.string() + " --into " + into.string() + " --keep 3 --prog-version 3.2");
        ASSERT_EQ(r.status, 0) << r.out;
        const auto at = r.out.find("exported to file \"");
        made.push_back(std::filesystem::path(r.out.substr(at + 18, r.out.find('"', at + 18) - at - 18)).filename());
    }
    std::vector<std::string> want(made.end() - 3, made.end());
    want.push_back("QwynBackup-old.zip");
    want.push_back("notes.txt");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Archives(into), want);
    for (std::size_t i = made.size() - 3; i < made.size(); ++i)
        EXPECT_EQ(Ctl("verify " + (into / made[i]).string() + " --prog-version 3.2").status, 0) << made[i];

    // A backup that fails removes nothing.
    qwyn::test::WriteFile(data / "Cat.adt", std::string(1024, 'q'));
    EXPECT_EQ(Ctl("backup " + data.string() + " --into " + into.string() + " --keep 1 --prog-version 3.2").status, 1);
    EXPECT_EQ(Archives(into), want);
    EXPECT_EQ(Ctl("backup " + data.string() + " --keep 1 --prog-version 3.2").status, 2);
}

TEST(Qwynctl, UndoRestoreFromTheCommandLine) {
    TempDataDir dir;
    const auto data = dir / "data";
    const auto zip = (dir / "a.zip").string();
    ASSERT_EQ(Ctl("demo-data " + data.string()).status, 0);
    EXPECT_EQ(Ctl("undo-restore " + data.string() + " --yes").status, 1) << "nothing kept";
    ASSERT_EQ(Ctl("backup " + data.string() + " " + zip + " --prog-version 3.2").status, 0);
    dir.Sql("data/Cat.adt", "DELETE FROM Cat");
    const Result restored = Ctl("restore " + data.string() + " " + zip + " --prog-version 3.2 --yes");
    ASSERT_EQ(restored.status, 0) << restored.out;
    EXPECT_NE(restored.out.find("Data successfully restored."), std::string::npos);
    EXPECT_EQ(qwyn::test::QueryText(data / "Cat.adt", "SELECT count(*) FROM Cat"), "11\n");
    EXPECT_EQ(Ctl("undo-restore " + data.string() + " --yes").status, 0);
    EXPECT_EQ(qwyn::test::QueryText(data / "Cat.adt", "SELECT count(*) FROM Cat"), "0\n");
    EXPECT_EQ(Ctl("undo-restore " + data.string() + " --discard").status, 0);
    EXPECT_EQ(Ctl("undo-restore " + data.string() + " --discard").status, 1);
    // Questions are answered on standard input: no answer is No.
    EXPECT_EQ(Ctl("restore " + data.string() + " " + zip + " --prog-version 3.2 < /dev/null").status, 1);
    EXPECT_EQ(Ctl("restore " + data.string() + " " + zip + " --prog-version 9 --yes").status, 1);
    EXPECT_EQ(Ctl("undo-restore --help").status, 0);
}

}  // namespace
