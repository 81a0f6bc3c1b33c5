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
