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
