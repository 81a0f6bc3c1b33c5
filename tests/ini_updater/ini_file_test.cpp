#include "platform/ini_file.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using qwyn::test::ReadFile;
using qwyn::test::TempDir;
using qwyn::test::WriteFile;
namespace fs = std::filesystem;

struct EditCase {
    const char* what;
    std::string before;
    std::string after;
};

TEST(IniText, SetsTheOneEntryAndKeepsEveryOtherByte) {
    const EditCase cases[] = {
        {"existing key, names in other case, CRLF kept",
         "; host settings\r\n[Other]\r\nDataDir=keep\r\n\r\n[connect]\r\n  dataDIR = C:\\old\r\nUser=x\r\n",
         "; host settings\r\n[Other]\r\nDataDir=keep\r\n\r\n[connect]\r\n  dataDIR =/srv/data\r\nUser=x\r\n"},
        {"missing key goes after the section's last line, before blank lines",
         "[Connect]\nUser=x\n\n[Next]\nA=1\n", "[Connect]\nUser=x\nDataDir=/srv/data\n\n[Next]\nA=1\n"},
        {"missing key in an empty last section without a final line end",
         "[Other]\r\nA=1\r\n[ CONNECT ]", "[Other]\r\nA=1\r\n[ CONNECT ]\r\nDataDir=/srv/data\r\n"},
        {"a commented-out key is not the key",
         "[Connect]\n;DataDir=x\n", "[Connect]\n;DataDir=x\nDataDir=/srv/data\n"},
        {"missing section goes at the end", "[Other]\nA=1\n", "[Other]\nA=1\n[Connect]\nDataDir=/srv/data\n"},
        {"missing section after a last line without line end", "[Other]\r\nA=1",
         "[Other]\r\nA=1\r\n[Connect]\r\nDataDir=/srv/data\r\n"},
        {"empty file", "", "[Connect]\r\nDataDir=/srv/data\r\n"},
        {"only the first section of that name", "[Connect]\nA=1\n[Connect]\nDataDir=2\n",
         "[Connect]\nA=1\nDataDir=/srv/data\n[Connect]\nDataDir=2\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qwyn::ini::WithValue(c.before, "Connect", "DataDir", "/srv/data"), c.after) << c.what;
        EXPECT_EQ(qwyn::ini::ReadValue(c.after, "CONNECT", "datadir"), "/srv/data") << c.what;
    }
    EXPECT_FALSE(qwyn::ini::ReadValue("[Other]\nDataDir=1\n", "Connect", "DataDir"));
}

TEST(IniText, RefusesAValueWithALineBreak) {
    EXPECT_THROW(qwyn::ini::WithValue("[Connect]\n", "Connect", "DataDir", "/a\n[Evil]"), qwyn::ini::Error);
}

TEST(IniFile, ReplacesTheFileKeepingItsModeAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path ini = dir.Path() / "QWYNConnect.ini";
    WriteFile(ini, "[Connect]\r\nDataDir=old\r\n");
    ::chmod(ini.c_str(), 0640);
    qwyn::ini::WriteString(ini, "Connect", "DataDir", "/new");
    EXPECT_EQ(ReadFile(ini), "[Connect]\r\nDataDir=/new\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(ini.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

TEST(IniFile, WriteProtectedFileOrDirectoryIsAnErrorAndStaysAsItWas) {
    TempDir dir;
    const fs::path ini = dir.Path() / "QWYNConnect.ini";
    WriteFile(ini, "[Connect]\nDataDir=old\n");
    ::chmod(ini.c_str(), 0444);
    EXPECT_THROW(qwyn::ini::WriteString(ini, "Connect", "DataDir", "/new"), qwyn::ini::Error);
    EXPECT_EQ(ReadFile(ini), "[Connect]\nDataDir=old\n");

    const fs::path folder = dir.Path() / "folder.ini";
    fs::create_directory(folder);
    try {
        qwyn::ini::WriteString(folder, "Connect", "DataDir", "/new");
        ADD_FAILURE() << "no error for a directory";
    } catch (const qwyn::ini::Error& e) {
        EXPECT_NE(std::string(e.what()).find(folder.string()), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace
