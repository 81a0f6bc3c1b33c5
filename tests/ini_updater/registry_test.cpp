#include "platform/registry.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace {

using qwyn::registry::Registry;
using qwyn::test::ReadFile;
using qwyn::test::TempDir;
using qwyn::test::WriteFile;
namespace fs = std::filesystem;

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
    fs::path file_ = dir_.Path() / "registry.reg";
};

TEST_F(RegistryFile, ReadsStringValuesAndPassesOverEverythingElse) {
    Registry reg(Write(kExport));
    EXPECT_FALSE(reg.ValueExists("IniTemp"));  // no key open yet
    ASSERT_TRUE(reg.OpenKey("\\software\\brixelinc\\TALLYVANE"));
    EXPECT_EQ(reg.ReadString("IniTemp"), "C:\\Data \"Q\"");
    EXPECT_EQ(reg.ReadString(""), "default");
    EXPECT_EQ(reg.ReadString("Missing"), "");
    EXPECT_FALSE(reg.ValueExists("Missing"));
    EXPECT_TRUE(reg.ValueExists("Blob"));
    for (const char* other : {"Count", "Blob", "Path"}) {
        try {
            reg.ReadString(other);
            ADD_FAILURE() << other << " read as a string";
        } catch (const qwyn::registry::Error& e) {
            EXPECT_NE(std::string(e.what()).find("Invalid data type"), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(reg.OpenKey("\\Software\\BrixelInc"));  // made by importing the key below it
    EXPECT_FALSE(reg.OpenKey("\\Software\\BrixelIn"));
    Registry abbreviated(Write("REGEDIT4\n[HKLM\\Software\\BrixelInc\\Tallyvane\\]\n\"IniTemp\"=\"/d\"\n"));
    ASSERT_TRUE(abbreviated.OpenKey(kKey));
    EXPECT_EQ(abbreviated.ReadString("IniTemp"), "/d");
}

TEST_F(RegistryFile, DeletingAValueRewritesTheFileWithEverythingElseKept) {
    Registry reg(Write(kExport));
    ASSERT_TRUE(reg.OpenKey(kKey));
    EXPECT_TRUE(reg.DeleteValue("INITEMP"));
    std::string expected = kExport;
    expected.erase(expected.find("\"initemp\""), std::string("\"initemp\"=\"C:\\\\Data \\\"Q\\\"\"\r\n").size());
    EXPECT_EQ(ReadFile(file_), expected);
    EXPECT_FALSE(reg.ValueExists("IniTemp"));
    EXPECT_FALSE(reg.DeleteValue("IniTemp"));  // nothing left to delete: file untouched
    EXPECT_TRUE(reg.DeleteValue("Blob"));       // a value over two lines goes whole
    EXPECT_EQ(ReadFile(file_).find("04,05"), std::string::npos);
    Registry again(file_);
    ASSERT_TRUE(again.OpenKey(kKey));
    EXPECT_EQ(again.ReadString("After"), "x");
}

TEST_F(RegistryFile, LaterLinesWinAsOnImport) {
    Registry reg(Write("Windows Registry Editor Version 5.00\n"
                       "[HKEY_LOCAL_MACHINE\\Software\\BrixelInc\\Tallyvane]\n\"A\"=\"1\"\n\"B\"=\"1\"\n\"C\"=\"1\"\n"
                       "[HKEY_LOCAL_MACHINE\\Software\\BrixelInc\\Tallyvane]\n\"A\"=\"2\"\n\"B\"=-\n"));
    ASSERT_TRUE(reg.OpenKey(kKey));
    EXPECT_EQ(reg.ReadString("A"), "2");
    EXPECT_FALSE(reg.ValueExists("B"));
    EXPECT_EQ(reg.ReadString("C"), "1");

    Registry gone(Write("Windows Registry Editor Version 5.00\n"
                        "[HKEY_LOCAL_MACHINE\\Software\\BrixelInc\\Tallyvane]\n\"A\"=\"1\"\n"
                        "[-HKEY_LOCAL_MACHINE\\Software\\BrixelInc]\n"));
    EXPECT_FALSE(gone.OpenKey(kKey));
}

TEST_F(RegistryFile, MissingFileHasNoKeys) {
    Registry reg(dir_.Path() / "none.reg");
    EXPECT_FALSE(reg.OpenKey(kKey));
    EXPECT_FALSE(fs::exists(dir_.Path() / "none.reg"));
}

TEST_F(RegistryFile, MalformedOrUnreadableFileNamesFileAndLine) {
    const std::string head = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\BrixelInc\\Tallyvane]\n";
    struct Case {
        std::string text;
        std::string where;
    } cases[] = {
        {"REGEDIT5\n", ", line 1:"},
        {"", ", line 1:"},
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
        Registry reg(Write(c.text));
        try {
            reg.OpenKey(kKey);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const qwyn::registry::Error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(file_.string() + c.where), std::string::npos) << what;
        }
        EXPECT_EQ(ReadFile(file_), c.text);
    }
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
