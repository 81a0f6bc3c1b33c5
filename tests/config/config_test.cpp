/*
 * Tests the configuration reader from its text up to what callers use. Config::Load reads a path,
 * or the QWYN_CONFIG variable when given none; Config::FromText parses a string under an optional
 * file name for messages. Warnings and ArchiveSettingsProblem report mistakes as "file:line:"
 * messages, and Settings lists each key with its value and source. Passwords are used only when
 * the file's mode and owner pass the checks in PasswordsOnlyFromAPrivateFile. ConfigEnv sets
 * QWYN_CONFIG for one test and puts back whatever was there before.
 */
#include "shared/config.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <sys/stat.h>
#include <unistd.h>

using namespace qwyn;
using ::testing::HasSubstr;

namespace {

// QWYN_CONFIG for the length of a test.
class ConfigEnv {
public:
    // Keeps the previous value before overwriting it, so the destructor can restore the
    // environment that later tests expect.
    explicit ConfigEnv(const std::string& value) {
        if (const char* old = std::getenv("QWYN_CONFIG")) saved_ = old;
        ::setenv("QWYN_CONFIG", value.c_str(), 1);
    }
    // Puts back the saved value, or removes the variable when none was saved, so a variable that
    // was unset before the test is not left set to an empty string.
    ~ConfigEnv() {
        if (saved_) ::setenv("QWYN_CONFIG", saved_->c_str(), 1);
        else ::unsetenv("QWYN_CONFIG");
    }

private:
    // Stays empty when QWYN_CONFIG was unset at construction; that is how the destructor tells
    // "unset" apart from "set to empty".
    std::optional<std::string> saved_;
};

// A file named by QWYN_CONFIG must exist and throws ConfigError naming its path when missing. A
// file at an explicitly passed default place may be absent and yields defaults with FileFound
// false.
TEST(Config, AFileNamedByQwynConfigMustExist) {
    test::TempDir dir;
    const auto missing = dir / "missing.conf";
    ConfigEnv env(missing.string());
    try {
        Config::Load();
        // Reached only when Load returned instead of throwing.
        FAIL() << "a missing QWYN_CONFIG file is no empty configuration";
    } catch (const ConfigError& e) {
        EXPECT_THAT(e.what(), HasSubstr(missing.string()));
    }
    // The default place may be empty.
    const Config c = Config::Load(dir / "also-missing.conf");
    EXPECT_FALSE(c.FileFound());
    // Compared with what empty text gives rather than with a literal, so the test holds whatever
    // the built-in default is.
    EXPECT_EQ(c.ArchivePassword(), Config::FromText("").ArchivePassword());
}

TEST(Config, WarnsOfWhatItDoesNotUnderstand) {
    const Config c = Config::FromText("\xEF\xBB\xBF[Support]\r\n"
                                      "; a comment\n"
                                      "# another\n"
                                      "\n"
                                      "FtpHots=typo\n"
                                      "FtpHost = ftp.example.com\n"
                                      "just words\n"
                                      "FtpTls=maybe\n"
                                      "FtpPort=99999\n"
                                      "[Backupp]\n"
                                      "ArchivePassword=x\n"
                                      "[backup]\n"
                                      "encryption=AES256\n",
                                      "/etc/q.conf");
    std::vector<std::string> got;
    for (const ConfigWarning& w : c.Warnings()) got.push_back(w.Message());
    EXPECT_THAT(got, ::testing::ElementsAre("/etc/q.conf:5: unknown key FtpHots in section [Support]; did you mean FtpHost?",
                                            "/etc/q.conf:7: not a key=value line",
                                            "/etc/q.conf:8: FtpTls should be required or off; required applies",
                                            "/etc/q.conf:9: FtpPort should be a number from 1 to 65535",
                                            "/etc/q.conf:10: unknown section [Backupp]; did you mean [Backup]?"));
    // "encryption=AES256" under "[backup]" still applies: key and value, like the section, are
    // matched without regard to case.
    EXPECT_EQ(c.Encryption(), ArchiveEncryption::Aes256);
    EXPECT_TRUE(c.Support().ftpTls);
    // A key before any section header is exactly one warning.
    EXPECT_TRUE(Config::FromText("key=outside\n").Warnings().size() == 1);
}

// A mistake that could leave archives protected otherwise than meant is one that stops the action;
// what is not about [Backup] is only a warning.
TEST(Config, MistakesAboutArchivesAreNamedWithTheirLine) {
    struct Case {
        std::string text, problem;  // problem: what the message holds, or "" for none
    };
    // Messages are matched by HasSubstr, so the full path may come before "q.conf:". The last
    // three cases must give no problem: a valid version, mistakes that lie only in [Support] or
    // unknown sections, and spaces around '=' with an upper-case value.
    const std::vector<Case> cases = {
        {"[Backup]\nArchivePasword=x\n", "q.conf:2: unknown key ArchivePasword in section [Backup]; did you mean ArchivePassword?"},
        {"[Backup]\nEncryption=aes128\n", "q.conf:2: Encryption should be traditional or aes256"},
        {"[Bakup]\nArchivePassword=x\n", "q.conf:1: unknown section [Bakup]; did you mean [Backup]?"},
        {"ArchivePassword=x\n[Backup]\n", "q.conf:1: a key outside any section; ArchivePassword belongs in [Backup]"},
        {"[Backup]\nEncryption=aes256\n[Support]\n[Backup]\nArchivePassword=x\n",
         "q.conf:4: section [Backup] appears again; only its first appearance is read"},
        {"[Backup]\nArchivePassword=x\nArchivePassword=y\n", "q.conf:3: ArchivePassword is set again; the value on line 2 applies"},
        {"[Backup]\nplain words\n", "q.conf:2: not a key=value line"},
        {"[Backup]\nProgVersion=3_2\n", "q.conf:2: ProgVersion should be a version of at most 10 characters"},
        {"[Backup]\nProgVersion=12345678901\n", "q.conf:2: ProgVersion should be a version of at most 10 characters"},
        {"[Backup]\nProgVersion=3.4\n", ""},
        {"[Support]\nFtpHots=x\nFtpTls=maybe\n[Other]\nx=1\n", ""},
        {"[Backup]\nArchivePassword = p\nEncryption=AES256\n", ""},
    };
    for (const Case& c : cases) {
        const auto problem = Config::FromText(c.text, "/etc/q.conf").ArchiveSettingsProblem();
        if (c.problem.empty()) {
            // gtest evaluates the streamed message only on failure, so *problem is read only when
            // a problem is present.
            EXPECT_FALSE(problem) << c.text << *problem;
        } else {
            // ASSERT ends this case before *problem is dereferenced on an empty optional.
            ASSERT_TRUE(problem) << c.text;
            EXPECT_THAT(*problem, HasSubstr(c.problem)) << c.text;
        }
    }
}

// Spaces around the value are trimmed ("3.4"), and a value that is refused, such as "3/4", falls
// back to QWYN_DEFAULT_PROG_VERSION rather than to empty.
TEST(Config, TheProgramVersionIsTheFilesOrTheBuiltInOne) {
    EXPECT_EQ(Config::FromText("").ProgVersion(), QWYN_DEFAULT_PROG_VERSION);
    EXPECT_EQ(Config::FromText("[Backup]\nProgVersion = 3.4 \n").ProgVersion(), "3.4");
    EXPECT_EQ(Config::FromText("[Backup]\nProgVersion=3/4\n").ProgVersion(), QWYN_DEFAULT_PROG_VERSION);
}

// Every setting is listed whether or not the file sets it, and fromFile tells the two apart. Both
// password keys show only "set", and no value may contain any part of a secret.
TEST(Config, SettingsShowSourcesAndNoPassword) {
    const Config c = Config::FromText("[Support]\nFtpPassword=secret-one\nFtpPort=2121\n[Backup]\nArchivePassword=secret-two\n");
    bool sawPort = false;
    for (const ConfigSetting& s : c.Settings()) {
        EXPECT_THAT(s.value, ::testing::Not(HasSubstr("secret"))) << s.key;
        if (s.key == "FtpPassword" || s.key == "ArchivePassword") {
            EXPECT_EQ(s.value, "set");
        }
        if (s.key == "FtpPort") {
            sawPort = true;
            EXPECT_EQ(s.value, "2121");
            EXPECT_TRUE(s.fromFile);
        }
        if (s.key == "FtpTls") {
            EXPECT_EQ(s.value, "required");
            EXPECT_FALSE(s.fromFile);
        }
    }
    EXPECT_TRUE(sawPort);
    // Empty text still lists all 12 keys, each with its default.
    EXPECT_EQ(Config::FromText("").Settings().size(), 12u);

    // What is written but not used says so, with its line.
    const Config odd = Config::FromText("[Support]\nFtpPort=99999\nFtpTls=maybe\n[Backup]\nEncryption=aes128\n");
    std::map<std::string, std::pair<std::string, std::string>> shown;
    for (const ConfigSetting& s : odd.Settings()) shown[s.key] = {s.value, s.source};
    // A refused port leaves no port at all, and the source warns that the upload stops. A refused
    // FtpTls or Encryption falls back to its default, and the source keeps the line and the
    // rejected text.
    EXPECT_EQ(shown["FtpPort"], std::make_pair(std::string("(none)"), std::string("(file line 2: 99999 is not a number from 1 to 65535); the upload stops")));
    EXPECT_EQ(shown["FtpTls"], std::make_pair(std::string("required"), std::string("default (file line 3: maybe is not required or off)")));
    EXPECT_EQ(shown["Encryption"], std::make_pair(std::string("traditional"), std::string("default (file line 5: aes128 is not traditional or aes256)")));
    EXPECT_EQ(shown["FtpHost"], std::make_pair(std::string("(none)"), std::string("default")));
}

// Passwords only from a file that its owner, the user running, alone may read and write.
TEST(Config, PasswordsOnlyFromAPrivateFile) {
    // Each mode is tried with the file holding both passwords, and again with no ArchivePassword,
    // to show that a refused file changes nothing when that key is absent.
    test::TempDir dir;
    const auto file = dir / "qwyn.conf";
    // accepted says whether the FTP password is used; fix is the hint UploadProblem must contain.
    // Any bit for group or others refuses the file, while owner-only read or execute bits pass.
    struct Case {
        mode_t mode;
        uid_t owner;
        bool accepted;
        const char* fix;
    } cases[] = {
        {0600, 0, true, ""},
        {0400, 0, true, ""},
        {0700, 0, true, ""},
        {0640, 0, false, "chmod 600"},
        {0620, 0, false, "chmod 600"},
        {0604, 0, false, "chmod 600"},
        {0602, 0, false, "chmod 600"},
        {0600, 65534, false, "chown"},
    };
    for (const bool archiveSet : {true, false}) {
        test::WriteFile(file, std::string("[Support]\nFtpHost=h\nFtpPassword=s3cret\n") +
                                  (archiveSet ? "[Backup]\nArchivePassword=arch1ve\n" : ""));
        for (Case c : cases) {
            // Another owner can be given only by root; the others are the user running.
            if (c.owner == 0 && ::geteuid() != 0) c.owner = ::geteuid();
            // Giving the file another owner needs root, so that case is skipped otherwise.
            if (c.owner != ::geteuid() && ::geteuid() != 0) continue;
            ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
            // A group id of -1 leaves the file's group as it is.
            ASSERT_EQ(::chown(file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
            const Config config = Config::Load(file);
            const SupportSettings s = config.Support();
            // The mode is printed in decimal, so 0600 appears as "384" in failure messages.
            const std::string what = std::to_string(c.mode) + " uid " + std::to_string(c.owner);
            EXPECT_EQ(s.passwordUsable, c.accepted) << what;
            // A refused file yields an empty FTP password, not the one written.
            EXPECT_EQ(s.ftpPassword, c.accepted ? "s3cret" : "") << what;
            if (!archiveSet) {
                // Nothing set: the default applies whatever the file's mode.
                EXPECT_EQ(config.ArchivePassword(), Config::FromText("").ArchivePassword()) << what;
                continue;
            }
            if (c.accepted) {
                EXPECT_EQ(config.ArchivePassword(), "arch1ve") << what;
                EXPECT_EQ(s.UploadProblem(), "") << what;
                continue;
            }
            // A refused password makes the upload report the file and the command to run.
            EXPECT_THAT(s.UploadProblem(), HasSubstr(file.string())) << what;
            EXPECT_THAT(s.UploadProblem(), HasSubstr(c.fix)) << what;
            try {
                (void)config.ArchivePassword();
                ADD_FAILURE() << "never the default in place of a refused password: " << what;
            } catch (const ConfigError& e) {
                EXPECT_THAT(e.what(), HasSubstr(file.string())) << what;
                // Even in the wrong-owner case, where the upload hint is chown, the archive error
                // names "chmod 600" with the path. The password text itself must never appear in
                // the message.
                EXPECT_THAT(e.what(), HasSubstr("chmod 600 " + file.string())) << what;
                EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("arch1ve"))) << what;
            }
        }
    }
}

}  // namespace

namespace {

// The commented sample holds every key, each with its default, and nothing this reader warns of.
TEST(Config, TheSampleHoldsEveryKeyWithItsDefault) {
    // The test runner must set QWYN_SOURCE_DIR; without it the sample cannot be found and the test
    // stops here.
    const char* source = std::getenv("QWYN_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const Config sample = Config::Load(std::filesystem::path(source) / "contrib" / "qwyn.conf.example");
    ASSERT_TRUE(sample.FileFound());
    // The sample must not trip any warning this reader gives.
    EXPECT_TRUE(sample.Warnings().empty());
    const auto defaults = Config::FromText("").Settings();
    const auto shown = sample.Settings();
    // Both lists come from Settings in the same order, so entries are compared index by index.
    ASSERT_EQ(shown.size(), defaults.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].value, defaults[i].value) << shown[i].key;
        // Get proves each key is written in the sample, not just defaulted because it is absent.
        EXPECT_TRUE(sample.Get(shown[i].section, shown[i].key).has_value()) << shown[i].key << " is in the sample";
    }
}

}  // namespace
