/*
 * Exercises Registry against exported registry files: each test writes the file's bytes into a
 * fresh temporary directory through the fixture, builds a Registry on that path, then opens a key
 * and reads, tests or deletes values in it. The file is parsed when OpenKey runs, not when the
 * Registry is built, so parse errors surface there, and ValueExists, ReadString and DeleteValue
 * act on the key last opened. Deleting rewrites the file in place, which the tests check byte for
 * byte and again by parsing the result with a second Registry.
 */
#include "platform/registry.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using qwyn::registry::Registry;
using qwyn::test::ReadFile;
using qwyn::test::TempDir;
using qwyn::test::Utf16Le;
using qwyn::test::WriteFile;
namespace fs = std::filesystem;

// Key path with no hive and a leading backslash; the tests find it under HKEY_LOCAL_MACHINE
// sections, spelt out or as HKLM, in any letter case.
constexpr const char* kKey = "\\Software\\BrixelInc\\Tallyvane";

// An export as the registry editor writes it, with CRLF line ends and the kinds of values we pass over.
const std::string kExport =
    "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n"
    "\"IniTemp\"=\"/not/ours\"\r\n"
    "\r\n"
    "; a comment\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\BrixelInc\\Tallyvane]\r\n"
    "@=\"default\"\r\n"
    "\"Count\"=dword:0000002a\r\n"
    "\"Blob\"=hex:01,02,03,\\\r\n"
    "  04,05\r\n"
    "\"Path\"=hex(2):25,00,53,00,00,00\r\n"
    "\"initemp\"=\"C:\\\\Data \\\"Q\\\"\"\r\n"
    "\"After\"=\"x\"\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\BrixelInc]\r\n"
    "\"IniTemp\"=\"/user\"\r\n";

class RegistryFile : public ::testing::Test {
protected:
    fs::path Write(const std::string& text) {
        WriteFile(file_, text);
        return file_;
    }
    TempDir dir_;
    // Declared after dir_, so dir_ is built first and its path exists when this initializer runs;
    // each Write overwrites this one file.
    fs::path file_ = dir_.Path() / "registry.reg";
};

TEST_F(RegistryFile, ReadsStringValuesAndPassesOverEverythingElse) {
    Registry reg(Write(kExport));
    EXPECT_FALSE(reg.ValueExists("IniTemp"));  // no key open yet
    // Key paths match without regard to letter case.
    ASSERT_TRUE(reg.OpenKey("\\software\\brixelinc\\TALLYVANE"));
    // The file spells the name initemp, and its doubled backslashes and escaped quotes come back
    // as single characters.
    EXPECT_EQ(reg.ReadString("IniTemp"), "C:\\Data \"Q\"");
    // An empty name reads the @ default value.
    EXPECT_EQ(reg.ReadString(""), "default");
    // A missing value reads as an empty string rather than throwing; only a value of another type
    // throws.
    EXPECT_EQ(reg.ReadString("Missing"), "");
    EXPECT_FALSE(reg.ValueExists("Missing"));
    EXPECT_TRUE(reg.ValueExists("Blob"));
    // The dword, hex and hex(2) values exist, yet each must throw an Error whose message says
    // Invalid data type.
    for (const char* other : {"Count", "Blob", "Path"}) {
        try {
            reg.ReadString(other);
            ADD_FAILURE() << other << " read as a string";
        } catch (const qwyn::registry::Error& e) {
            EXPECT_NE(std::string(e.what()).find("Invalid data type"), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(reg.OpenKey("\\Software\\BrixelInc"));  // made by importing the key below it
    // A prefix of a key's name does not open that key.
    EXPECT_FALSE(reg.OpenKey("\\Software\\BrixelIn"));
    // The old REGEDIT4 header, LF line ends, the HKLM short form and a trailing backslash on the
    // key are all accepted.
    Registry abbreviated(Write("REGEDIT4\n[HKLM\\Software\\BrixelInc\\Tallyvane\\]\n\"IniTemp\"=\"/d\"\n"));
    ASSERT_TRUE(abbreviated.OpenKey(kKey));
    EXPECT_EQ(abbreviated.ReadString("IniTemp"), "/d");
}

TEST_F(RegistryFile, DeletingAValueRewritesTheFileWithEverythingElseKept) {
    Registry reg(Write(kExport));
    ASSERT_TRUE(reg.OpenKey(kKey));
    // Value names match without regard to case when deleting too.
    EXPECT_TRUE(reg.DeleteValue("INITEMP"));
    std::string expected = kExport;
    // The expected file is the export with just that one line and its CRLF cut out; byte-order
    // mark, comment, other keys and blank lines stay.
    expected.erase(expected.find("\"initemp\""), std::string("\"initemp\"=\"C:\\\\Data \\\"Q\\\"\"\r\n").size());
    EXPECT_EQ(ReadFile(file_), expected);
    EXPECT_FALSE(reg.ValueExists("IniTemp"));
    EXPECT_FALSE(reg.DeleteValue("IniTemp"));  // nothing left to delete: file untouched
    EXPECT_TRUE(reg.DeleteValue("Blob"));       // a value over two lines goes whole
    EXPECT_EQ(ReadFile(file_).find("04,05"), std::string::npos);
    // A fresh Registry parses the rewritten file and still reads the value that came after the
    // deleted ones.
    Registry again(file_);
    ASSERT_TRUE(again.OpenKey(kKey));
    EXPECT_EQ(again.ReadString("After"), "x");
}

TEST_F(RegistryFile, LaterLinesWinAsOnImport) {
    // The key appears twice: the second section overrides A, removes B with =-, and leaves C from
    // the first.
    Registry reg(Write("Windows Registry Editor Version 5.00\n"
                       "[HKEY_LOCAL_MACHINE\\Software\\BrixelInc\\Tallyvane]\n\"A\"=\"1\"\n\"B\"=\"1\"\n\"C\"=\"1\"\n"
                       "[HKEY_LOCAL_MACHINE\\Software\\BrixelInc\\Tallyvane]\n\"A\"=\"2\"\n\"B\"=-\n"));
    ASSERT_TRUE(reg.OpenKey(kKey));
    EXPECT_EQ(reg.ReadString("A"), "2");
    EXPECT_FALSE(reg.ValueExists("B"));
    EXPECT_EQ(reg.ReadString("C"), "1");

    // A [-...] section removes its key with everything below it, so the deeper key no longer opens
    // although it was defined earlier.
    Registry gone(Write("Windows Registry Editor Version 5.00\n"
                        "[HKEY_LOCAL_MACHINE\\Software\\BrixelInc\\Tallyvane]\n\"A\"=\"1\"\n"
                        "[-HKEY_LOCAL_MACHINE\\Software\\BrixelInc]\n"));
    EXPECT_FALSE(gone.OpenKey(kKey));
}

TEST_F(RegistryFile, MissingFileHasNoKeys) {
    // A missing file is no error, and opening a key must not create it.
    Registry reg(dir_.Path() / "none.reg");
    EXPECT_FALSE(reg.OpenKey(kKey));
    EXPECT_FALSE(fs::exists(dir_.Path() / "none.reg"));
}

// As an installer leaves it before it has anything to hand over: no key, no error, file untouched.
TEST_F(RegistryFile, EmptyFileHasNoKeys) {
    // No content at all, a UTF-8 byte-order mark only, and a UTF-16LE byte-order mark only.
    for (const std::string& text : {std::string(), std::string("\xEF\xBB\xBF"), std::string("\xFF\xFE")}) {
        Registry reg(Write(text));
        // The size tells which of the three inputs failed.
        EXPECT_FALSE(reg.OpenKey(kKey)) << text.size();
        EXPECT_EQ(ReadFile(file_), text);
    }
}

// The registry editor exports UTF-16LE with a byte-order mark; hand-made files are often UTF-8.
// Values read as UTF-8, and a deleted value leaves the file in the encoding it had.
TEST_F(RegistryFile, ReadsAndWritesBackEachEncoding) {
    // The Name value and the deleted line hold multibyte UTF-8, so each case checks that text
    // survives the conversion to and from the file's encoding.
    const std::string before = "Windows Registry Editor Version 5.00\r\n\r\n"
                               "[HKEY_LOCAL_MACHINE\\Software\\BrixelInc\\Tallyvane]\r\n"
                               "\"Name\"=\"Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\"\r\n";
    const std::string value = "\"IniTemp\"=\"/srv/Donn\xC3\xA9\x65s\"\r\n";
    const std::string after = "\"After\"=\"\xD0\x96\"\r\n";
    const std::string bom8 = "\xEF\xBB\xBF";
    // A surrogate without its partner is kept as it was.
    const std::string lone = Utf16Le("\"Odd\"=\"") + std::string("\x00\xD8", 2) +
                             Utf16Le("\"\r\n");
    // what labels the case in the trace; file is what gets written, expected the bytes after
    // IniTemp is deleted.
    struct Case {
        const char* what;
        std::string file;
        std::string expected;
    } cases[] = {
        {"UTF-16LE with byte-order mark", "\xFF\xFE" + Utf16Le(before + value + after),
         "\xFF\xFE" + Utf16Le(before + after)},
        {"UTF-16LE, unpaired surrogate", "\xFF\xFE" + Utf16Le(before + value) + lone,
         "\xFF\xFE" + Utf16Le(before) + lone},
        {"UTF-8 with byte-order mark", bom8 + before + value + after, bom8 + before + after},
        {"UTF-8", before + value + after, before + after},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Registry reg(Write(c.file));
        ASSERT_TRUE(reg.OpenKey(kKey));
        // Whatever the file's encoding, values come back as the same UTF-8 bytes.
        EXPECT_EQ(reg.ReadString("IniTemp"), "/srv/Donn\xC3\xA9\x65s");
        // The lower-case name finds Name.
        EXPECT_EQ(reg.ReadString("name"), "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80");
        EXPECT_TRUE(reg.DeleteValue("IniTemp"));
        // Only the deleted line goes; the byte-order mark and the encoding of the rest, including
        // an unpaired surrogate, are kept byte for byte.
        EXPECT_EQ(ReadFile(file_), c.expected);
        Registry again(file_);
        ASSERT_TRUE(again.OpenKey(kKey));
        EXPECT_FALSE(again.ValueExists("IniTemp"));
    }
}

// The key is opened for writing too: in a file that may not be written it does not open.
TEST_F(RegistryFile, KeyInAWriteProtectedFileDoesNotOpen) {
    Registry reg(Write(kExport));
    ::chmod(file_.c_str(), 0444);
    // Permissions were dropped after the Registry was built, so the check for writing happens when
    // the key is opened; here it fails and leaves no current key.
    EXPECT_FALSE(reg.OpenKey(kKey));
    EXPECT_FALSE(reg.HasCurrentKey());
    // With no key open, deleting reports false and the file stays as it was.
    EXPECT_FALSE(reg.DeleteValue("IniTemp"));
    EXPECT_EQ(ReadFile(file_), kExport);
    ::chmod(file_.c_str(), 0644);
    // Once write permission is back, the same Registry object opens the key.
    EXPECT_TRUE(reg.OpenKey(kKey));
}

// Each malformed text must make OpenKey throw an Error whose message holds the path followed by ,
// line N: for the faulty line; a UTF-16 file cut mid-character gives the path and a colon with no
// line.
TEST_F(RegistryFile, MalformedOrUnreadableFileNamesFileAndLine) {
    const std::string head = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\BrixelInc\\Tallyvane]\n";
    struct Case {
        std::string text;
        std::string where;
    } cases[] = {
        {"REGEDIT5\n", ", line 1:"},
        {"\n", ", line 1:"},
        {std::string("\xFF\xFEW\0i\0", 6) + "\n", ":"},  // UTF-16 cut in the middle of a character
        {"Windows Registry Editor Version 5.00\n\"IniTemp\"=\"/d\"\n", ", line 2:"},
        {head + "\"IniTemp\"=\"/d\n", ", line 3:"},
        {head + "\"IniTemp\"=\"C:\\Data\"\n", ", line 3:"},
        {head + "\"A\"=\"1\"\nIniTemp=/d\n", ", line 4:"},
        {head + "\"A\"=word:1\n", ", line 3:"},
        {head + "\"A\"=dword:xyz\n", ", line 3:"},
        {head + "\"A\"=hex:01,\\\n  0g\n", ", line 3:"},
        {head + "\"A\"=hex:01,\\\n", ", line 3:"},
        {head + "[HKEY_LOCAL_MACHINE\\Other\n", ", line 3:"},
    };
    for (const auto& c : cases) {
        // Built outside the try: the constructor does not parse, OpenKey does.
        Registry reg(Write(c.text));
        try {
            reg.OpenKey(kKey);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const qwyn::registry::Error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(file_.string() + c.where), std::string::npos) << what;
        }
        // A failed parse leaves the file's bytes unchanged.
        EXPECT_EQ(ReadFile(file_), c.text);
    }
    // A directory where the file should be must also throw, with the path in the message.
    fs::remove(file_);
    fs::create_directory(file_);
    Registry folder(file_);
    try {
        folder.OpenKey(kKey);
        ADD_FAILURE() << "a directory read as a registry file";
    } catch (const qwyn::registry::Error& e) {
        EXPECT_NE(std::string(e.what()).find(file_.string()), std::string::npos) << e.what();
    }
}

}  // namespace
