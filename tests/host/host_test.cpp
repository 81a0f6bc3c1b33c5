// qwyn-host's command line: its own options, Qt's, and a data directory that must exist.

#include "qwynctl/child.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Runs the host; one that starts is stopped once it says so.
qwyn::test::ChildResult Host(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    qwyn::test::ChildOptions options;
    options.env = std::move(env);
    options.watch = [](const std::string& err, pid_t pid) {
        if (err.find("started on") != std::string::npos) ::kill(pid, SIGTERM);
    };
    return qwyn::test::RunChild(QWYN_HOST, args, options);
}

TEST(Host, CommandLine) {
    qwyn::test::TempDir dir;
    const std::string missing = (dir / "QwynDta").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;  // what each holds
    };
    const std::vector<Case> cases = {
        {{"--version"}, 0, "qwyn-host " QWYN_VERSION "\n", ""},
        {{"--help"}, 0, "--prog-version V", ""},
        {{"--bogus"}, 2, "", "unknown option --bogus"},
        {{"--data"}, 2, "", "--data needs a value"},
        {{"--prog-version", "12345678901", missing}, 2, "", "1 to 10 characters"},
        // A mistyped folder is named, and no demo data is made in its place.
        {{missing}, 1, "", "The data directory " + missing + " does not exist. Start with --demo"},
    };
    for (const Case& c : cases) {
        const auto r = Host(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.out)) << c.args[0];
        EXPECT_THAT(r.err, HasSubstr(c.err)) << c.args[0];
    }
    EXPECT_FALSE(fs::exists(missing));
}

// Qt's options are Qt's (no display is needed with -platform offscreen); --demo makes sample data;
// the program version comes from the configuration unless given.
TEST(Host, StartsWithQtOptionsOnDemoData) {
    qwyn::test::TempDir dir;
    const fs::path data = dir / "demo";
    const fs::path conf = dir / "qwyn.conf";
    qwyn::test::WriteFile(conf, "[Backup]\nProgVersion=3.4\n");
    ::chmod(conf.c_str(), 0600);
    const std::vector<std::string> env{"QT_QPA_PLATFORM=", "DISPLAY=", "QWYN_CONFIG=" + conf.string()};
    const auto r = Host({"-style", "Fusion", "-platform", "offscreen", "--demo", "--data", data.string()}, env);
    EXPECT_THAT(r.err, HasSubstr("started on " + data.string() + ", program version 3.4")) << r.err;
    EXPECT_TRUE(fs::exists(data / "Detail.adt"));
    const auto given = Host({"-platform", "offscreen", data.string(), "--prog-version", "2.7"}, env);
    EXPECT_THAT(given.err, HasSubstr("program version 2.7")) << given.err;
}

}  // namespace
