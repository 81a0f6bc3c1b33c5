/*
 * Tests qwyn::ini text editing and file writing: WithValue sets one key in one section while
 * keeping every other byte, ReadValue and SectionHeader read by the same rules, and WriteString
 * puts the result on disk. Each text edit is read back with differently cased names, so writer and
 * reader must agree on what a section header is. The file tests check that the file mode survives,
 * that a file with other hard links is rewritten in place, that stale temporary files not locked
 * by a running writer are removed, and that a failed write throws and leaves the file as it was.
 */
#include "platform/ini_file.hpp"

#include "support/temp_dir.hpp"

#include "platform/unique_fd.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using qwyn::test::ReadFile;
using qwyn::test::TempDir;
using qwyn::test::WriteFile;
namespace fs = std::filesystem;

// "what" labels a failure; "after" is the exact text expected from editing "before".
struct EditCase {
    const char* what;
    std::string before;
    std::string after;
};

TEST(IniText, SetsTheOneEntryAndKeepsEveryOtherByte) {
    // A new line takes the line end the file already uses, CRLF when there is none to copy; a last
    // line without an end gets one first. For example "[Other]\r\nA=1" becomes
    // "[Other]\r\nA=1\r\n" and only then gains the new section.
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
        // A line without its closing bracket is no section header, for the reader as for the writer.
        {"unterminated header ending in a lone carriage return", "[Other]\r\nA=1\r\n[connect\r",
         "[Other]\r\nA=1\r\n[connect\r\r\n[Connect]\r\nDataDir=/srv/data\r\n"},
        {"unterminated header before the section", "[connect\nA=1\n[Connect]\nB=2\n",
         "[connect\nA=1\n[Connect]\nB=2\nDataDir=/srv/data\n"},
        {"header with a lone carriage return and no final line end", "[Connect]\r",
         "[Connect]\r\r\nDataDir=/srv/data\r\n"},
        {"old value ending in a lone carriage return", "[Connect]\nDataDir=old\r\r\n",
         "[Connect]\nDataDir=/srv/data\r\n"},
        // An editor's byte-order mark hides no section and stays where it is.
        {"byte-order mark before the first section", "\xEF\xBB\xBF[Connect]\r\nDataDir=old\r\n",
         "\xEF\xBB\xBF[Connect]\r\nDataDir=/srv/data\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qwyn::ini::WithValue(c.before, "Connect", "DataDir", "/srv/data"), c.after) << c.what;
        // Reading with other letter case shows that section and key names compare without regard
        // to case.
        EXPECT_EQ(qwyn::ini::ReadValue(c.after, "CONNECT", "datadir"), "/srv/data") << c.what;
    }
    // A matching key under another section is not found.
    EXPECT_FALSE(qwyn::ini::ReadValue("[Other]\nDataDir=1\n", "Connect", "DataDir"));
    // Without its closing bracket the header opens no section, so the key under it belongs to
    // none.
    EXPECT_FALSE(qwyn::ini::ReadValue("[Connect\nDataDir=1\n", "Connect", "DataDir"));
}

TEST(IniText, SectionHeaders) {
    // Spaces around the brackets and inside them are trimmed, text after "]" is allowed, "[]" is a
    // header with an empty name, and any other character before "[" or a missing "]" makes a line
    // no header.
    const std::pair<const char*, std::optional<std::string_view>> cases[] = {
        {"[Connect]", "Connect"},     {"  [ Connect ]  ", "Connect"}, {"[Connect]; note", "Connect"},
        {"[Connect]\r", "Connect"},   {"[]", ""},                    {"[connect", std::nullopt},
        {"[connect\r", std::nullopt}, {"Connect]", std::nullopt},    {"x[Connect]", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, name] : cases) EXPECT_EQ(qwyn::ini::SectionHeader(line), name) << line;
}

TEST(IniText, RefusesAValueWithALineBreak) {
    // A line break in the value would write a new "[Evil]" section into the file, so WithValue
    // throws instead.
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
    // Only the permission bits are compared; 0640 set before the write must come through the
    // replacement.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A single entry in the directory means the temporary file did not outlive the write.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

// Where a new file could not take the old one's place with everything it had, the file is written
// in place: a hard link stays one file with its other name.
TEST(IniFile, FileWithOtherLinksIsWrittenInPlace) {
    TempDir dir;
    const fs::path ini = dir.Path() / "QWYNConnect.ini";
    const fs::path link = dir.Path() / "linked.ini";
    // The old value is longer than the new one, so an in-place write must also shorten the file;
    // stale tail bytes would break the exact comparison through the link.
    WriteFile(ini, "[Connect]\r\nDataDir=a much longer old value than the new one\r\nB=1\r\n");
    fs::create_hard_link(ini, link);
    struct stat before {};
    ASSERT_EQ(::stat(ini.c_str(), &before), 0);
    qwyn::ini::WriteString(ini, "Connect", "DataDir", "/new");
    EXPECT_EQ(ReadFile(link), "[Connect]\r\nDataDir=/new\r\nB=1\r\n");
    struct stat after {};
    ASSERT_EQ(::stat(ini.c_str(), &after), 0);
    // Same inode and still two links: the file was rewritten, not replaced by a new one.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);
}

// Temporary files left by runs that were killed while writing go at the next write; other files
// and a temporary file that a running writer holds stay.
TEST(IniFile, StaleTemporaryFilesAreRemoved) {
    TempDir dir;
    const fs::path ini = dir.Path() / "QWYNConnect.ini";
    WriteFile(ini, "[Connect]\nDataDir=old\n");
    // true marks names expected to be removed: a dot, the file's own name, a dot, and six letters
    // or digits. Three letters, a hyphen, another file's name, or no leading dot does not match.
    const std::vector<std::pair<std::string, bool>> files = {
        {".QWYNConnect.ini.a1B2c3", true}, {".QWYNConnect.ini.ZZZZZZ", true},
        {".QWYNConnect.ini.held00", false}, {".QWYNConnect.ini.abc", false},
        {".QWYNConnect.ini.abc-12", false}, {".other.ini.a1B2c3", false}, {"QWYNConnect.ini.a1B2c3", false},
    };
    for (const auto& [name, stale] : files) WriteFile(dir.Path() / name, "left over");
    fs::create_directory(dir.Path() / ".QWYNConnect.ini.dir123");
    // The exclusive flock marks this file as held by a running writer; the descriptor stays open
    // through the write so the lock lasts.
    qwyn::UniqueFd held(::open((dir.Path() / ".QWYNConnect.ini.held00").c_str(), O_RDONLY));
    ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);

    qwyn::ini::WriteString(ini, "Connect", "DataDir", "/new");
    EXPECT_EQ(ReadFile(ini), "[Connect]\nDataDir=/new\n");
    for (const auto& [name, stale] : files) EXPECT_NE(fs::exists(dir.Path() / name), stale) << name;
    // A directory with a matching name is never removed.
    EXPECT_TRUE(fs::is_directory(dir.Path() / ".QWYNConnect.ini.dir123"));
    EXPECT_TRUE(qwyn::platform::IsTemporaryNameFor(".QWYNConnect.ini.a1B2c3", "QWYNConnect.ini"));
    // Five characters after the name are too few to match.
    EXPECT_FALSE(qwyn::platform::IsTemporaryNameFor(".QWYNConnect.ini.a1B2c", "QWYNConnect.ini"));
}

TEST(IniFile, WriteProtectedFileOrDirectoryIsAnErrorAndStaysAsItWas) {
    TempDir dir;
    const fs::path ini = dir.Path() / "QWYNConnect.ini";
    WriteFile(ini, "[Connect]\nDataDir=old\n");
    ::chmod(ini.c_str(), 0444);
    // Write-protected: the write throws, and the content check after it shows nothing was written.
    EXPECT_THROW(qwyn::ini::WriteString(ini, "Connect", "DataDir", "/new"), qwyn::ini::Error);
    EXPECT_EQ(ReadFile(ini), "[Connect]\nDataDir=old\n");

    const fs::path folder = dir.Path() / "folder.ini";
    fs::create_directory(folder);
    try {
        qwyn::ini::WriteString(folder, "Connect", "DataDir", "/new");
        ADD_FAILURE() << "no error for a directory";
    } catch (const qwyn::ini::Error& e) {
        // The error names the path it failed on.
        EXPECT_NE(std::string(e.what()).find(folder.string()), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace
