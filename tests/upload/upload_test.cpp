// The support upload's routines and its [Support] settings.

#include "shared/config.hpp"
#include "shared/upload.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qwyn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The password fixture shared by these tests. Several checks require that no problem text ever
// contains it, so it must be a string that cannot turn up in a message by chance.
const std::string kSecret = "s3cr3t-Pw";

// Empty text leaves every key at its default. The file name given to FromText is the one quoted in
// both problem messages. Host and password are both missing, yet UploadProblem names only the
// host, so the host is checked first.
TEST(SupportSettings, DefaultsWithoutAFileAndNoBuiltInPassword) {
    const SupportSettings s = Config::FromText("", "/x/qwyn.conf").Support();
    EXPECT_EQ("", s.ftpHost);
    EXPECT_EQ(21, s.ftpPort);
    EXPECT_EQ("brixel01", s.ftpUser);
    EXPECT_EQ("", s.ftpPassword);
    EXPECT_FALSE(s.passwordUsable);
    EXPECT_EQ("/public_html/soft/files/tosupport", s.ftpDirectory);
    EXPECT_FALSE(s.ftpPassive);
    EXPECT_EQ("", s.mailAddress);
    EXPECT_EQ("No support server is configured. Set FtpHost in section [Support] of /x/qwyn.conf.",
              s.UploadProblem());
    EXPECT_EQ("No support e-mail address is configured. Set MailAddress in section [Support] of /x/qwyn.conf.",
              s.MailProblem());
}

// FtpHost under [Other] must be ignored, and "[support]" must still match [Support]. Spaces around
// "=" are trimmed. Trailing slashes are stripped from FtpDirectory, so "/in/box//" is read as
// "/in/box".
TEST(SupportSettings, ReadsEveryKey) {
    const SupportSettings s = Config::FromText("[Other]\nFtpHost=wrong\n[support]\n"
                                               "FtpHost = ftp.example.com\nFtpPort=2121\nFtpUser=me\n"
                                               "FtpPassword=" + kSecret + "\nFtpDirectory=/in/box//\n"
                                               "FtpPassive=yes\nMailAddress=help@example.com\n")
                                  .Support();
    EXPECT_EQ("ftp.example.com", s.ftpHost);
    EXPECT_EQ(2121, s.ftpPort);
    EXPECT_EQ("me", s.ftpUser);
    EXPECT_EQ(kSecret, s.ftpPassword);
    EXPECT_TRUE(s.passwordUsable);
    EXPECT_EQ("/in/box", s.ftpDirectory);
    EXPECT_TRUE(s.ftpPassive);
    EXPECT_EQ("help@example.com", s.mailAddress);
    EXPECT_EQ("", s.UploadProblem());
    EXPECT_EQ("", s.MailProblem());
}

// Each case's line comes before FtpHost=h and FtpPassword=p, so a valid case reports no problem. A
// rejected port leaves ftpPort at 0, not the default 21. "FtpPassword=" placed first wins over the
// later "p" and gives the missing-password message.
TEST(SupportSettings, SwitchesPortsAndProblems) {
    struct Case {
        std::string lines;
        bool passive;
        int port;
        std::string problem;  // part of UploadProblem(); empty: none
    };
    // FtpPassive reads 1, TRUE and yes as true, and 0 and no as false. 65536 is one past the
    // range, and "21x" shows that trailing characters make the whole value invalid.
    const Case cases[] = {
        {"FtpPassive=0", false, 21, ""},
        {"FtpPassive=1", true, 21, ""},
        {"FtpPassive=TRUE", true, 21, ""},
        {"FtpPassive=no", false, 21, ""},
        {"FtpPort=0", false, 0, "FtpPort in section [Support] of f.conf must be a number from 1 to 65535."},
        {"FtpPort=65536", false, 0, "must be a number"},
        {"FtpPort=21x", false, 0, "must be a number"},
        {"FtpDirectory=/", false, 21, ""},
        {"FtpPassword=", false, 21,
         "No password for the support server is configured. Set FtpPassword in section [Support] of f.conf."},
    };
    for (const auto& c : cases) {
        // The first of two equal keys counts.
        const std::string text = "[Support]\n" + c.lines + "\nFtpHost=h\nFtpPassword=p\n";
        const SupportSettings s = Config::FromText(text, "f.conf").Support();
        EXPECT_EQ(c.passive, s.ftpPassive) << c.lines;
        EXPECT_EQ(c.port, s.ftpPort) << c.lines;
        // HasSubstr lets the shorter expected texts match only the part naming the key. The full
        // message also quotes the file name f.conf.
        if (c.problem.empty())
            EXPECT_EQ("", s.UploadProblem()) << c.lines;
        else
            EXPECT_THAT(s.UploadProblem(), HasSubstr(c.problem)) << c.lines;
    }
    // A lone "/" must survive the trailing-slash stripping that shortens "/in/box//". This
    // FromText call passes no file name.
    EXPECT_EQ("/", Config::FromText("[Support]\nFtpDirectory=/\n").Support().ftpDirectory);
}

// Load checks the file's own permission bits. Only modes without a group or other read bit (0600,
// 0400) keep the password; 0640, 0604 and 0644 discard it.
TEST(SupportSettings, APasswordOthersMayReadIsRefused) {
    test::TempDir dir;
    const auto file = dir / "qwyn.conf";
    test::WriteFile(file, "[Support]\nFtpHost=h\nFtpPassword=" + kSecret + "\n");
    struct Case {
        mode_t mode;
        bool usable;
    };
    for (const Case c : {Case{0600, true}, Case{0400, true}, Case{0640, false}, Case{0604, false}, Case{0644, false}}) {
        // The same file is re-chmodded each round, so each Load sees only the mode set just before
        // it.
        ASSERT_EQ(0, ::chmod(file.c_str(), c.mode));
        const SupportSettings s = Config::Load(file).Support();
        EXPECT_EQ(c.usable, s.passwordUsable) << std::oct << c.mode;
        if (c.usable) {
            EXPECT_EQ(kSecret, s.ftpPassword);
            EXPECT_EQ("", s.UploadProblem());
        } else {
            EXPECT_EQ("", s.ftpPassword) << "a password others may read is not even kept";
            // The path appears twice in the message, the second time inside the chmod hint.
            EXPECT_EQ("The configuration file " + file.string() +
                          " may be read by other users, so its FtpPassword is not used. Make the file "
                          "private to its owner (chmod 600 " + file.string() + ") and try again.",
                      s.UploadProblem());
        }
        // This holds in both branches: whether the password is kept or refused, the problem text
        // never echoes it.
        EXPECT_THAT(s.UploadProblem(), Not(HasSubstr(kSecret)));
    }
}

// Load with no argument takes its path from the QWYN_CONFIG environment variable.
TEST(SupportSettings, TheFileComesFromQwynConfig) {
    test::TempDir dir;
    const auto file = dir / "elsewhere.conf";
    test::WriteFile(file, "[Support]\nFtpHost=from-env\n");
    // The old value is copied into a string before setenv runs, because the pointer getenv returns
    // may not stay valid once the environment changes.
    const char* old = std::getenv("QWYN_CONFIG");
    const std::string saved = old ? old : "";
    ::setenv("QWYN_CONFIG", file.c_str(), 1);
    EXPECT_EQ("from-env", Config::Load().Support().ftpHost);
    // Restores QWYN_CONFIG, or removes it if it was unset, so later tests in the same process see
    // the environment they started with.
    if (old)
        ::setenv("QWYN_CONFIG", saved.c_str(), 1);
    else
        ::unsetenv("QWYN_CONFIG");
}

// UploadRemoteName drops spaces, punctuation and non-ASCII bytes from the typed name and appends
// "-Qwyn.zip". When nothing is left, as with dashes, accented bytes or blanks alone, the result is
// empty rather than a bare suffix.
TEST(Upload, RemoteNamesFromTypedNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"Mary Ann O'Neil", "MaryAnnONeil-Qwyn.zip"},
        {"123", "123-Qwyn.zip"},
        {" John Smith-2 ", "JohnSmith2-Qwyn.zip"},
        {"---", ""},
        {"\xC9\xE8\xFC", ""},  // accented letters only
        {"   ", ""},
    };
    for (const auto& [typed, remote] : cases) EXPECT_EQ(remote, UploadRemoteName(typed)) << typed;

    // Control characters such as tab, 0x01 and 0x1F count as blank along with spaces. A lone dash
    // or a non-ASCII byte is not blank, even though UploadRemoteName keeps nothing of either.
    for (const std::string& blank : {std::string(), std::string("   "), std::string("\t\x01 \x1F", 4)})
        EXPECT_TRUE(NameIsBlank(blank));
    for (const std::string& notBlank : {std::string(" a "), std::string("-"), std::string("\xC9")})
        EXPECT_FALSE(NameIsBlank(notBlank));
}

// UploadLocalPath joins with exactly one slash, whether the folder is ordinary, "/" or empty. An
// empty folder puts the file at the root.
TEST(Upload, LocalAndRemotePaths) {
    EXPECT_EQ("/home/u/b/Mine.zip", UploadLocalPath("/home/u/b", "Mine.zip"));
    EXPECT_EQ("/Mine.zip", UploadLocalPath("/", "Mine.zip"));
    EXPECT_EQ("/Mine.zip", UploadLocalPath("", "Mine.zip"));
    EXPECT_EQ("/public_html/soft/files/tosupport/A-Qwyn.zip",
              UploadRemotePath("/public_html/soft/files/tosupport", "A-Qwyn.zip"));
    // UploadRemotePath likewise keeps a single slash when the directory is the root.
    EXPECT_EQ("/A-Qwyn.zip", UploadRemotePath("/", "A-Qwyn.zip"));
}

// WorkProgressText adds a percentage only when size is positive. It is count*100/size, cut down
// and capped at 100. For example, 65536*100/200000 = 32.768 gives 32. The last case, 6000000000 of
// 8000000000 giving 75%, needs 64-bit arithmetic throughout.
TEST(Upload, WorkTexts) {
    struct Case {
        std::int64_t count, size;
        std::string text;
    };
    const Case cases[] = {
        {65536, 200000, "65536 bytes transferred (32%)"},
        {199999, 200000, "199999 bytes transferred (99%)"},  // cut, not rounded
        {200000, 200000, "200000 bytes transferred (100%)"},
        {250000, 200000, "250000 bytes transferred (100%)"},  // more than the size
        {0, 200000, "0 bytes transferred (0%)"},
        {0, 0, "0 bytes transferred"},                      // an empty archive
        {512, 0, "512 bytes transferred"},
        {512, -1, "512 bytes transferred"},
        {6000000000, 8000000000, "6000000000 bytes transferred (75%)"},  // beyond 32 bits
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, WorkProgressText(c.count, c.size)) << c.count << "/" << c.size;
}

// The link is wrapped in double quotes. The subject names the remote file, and the lines of the
// body are separated by "%0A%0D".
TEST(Upload, MailLink) {
    EXPECT_EQ("\"mailto:help@example.com?subject=Backup File Upload MaryAnnONeil-Qwyn.zip&body=Name: Mary Ann O'Neil"
              "%0A%0DFile Name: MaryAnnONeil-Qwyn.zip%0A%0D%0A%0DPlease provide the details about the problem after "
              "this line:%0A%0D\"",
              SupportMailLink("help@example.com", "MaryAnnONeil-Qwyn.zip", "Mary Ann O'Neil"));
    // What would end the body or add fields is encoded; non-ASCII goes as UTF-8.
    const std::string link = SupportMailLink("h@x", "Zo-Qwyn.zip", "Zo\xEB & Bo #2 50% \"x\"?cc=a@b");
    // &, #, %, ", ? and = are percent-encoded, so the name cannot end the body or add a field;
    // spaces and @ stay as they are. The byte 0xEB is read as a single-byte character and sent as
    // its two UTF-8 bytes C3 AB.
    EXPECT_THAT(link, HasSubstr("&body=Name: Zo%C3%AB %26 Bo %232 50%25 %22x%22%3Fcc%3Da@b%0A%0DFile Name: "));
}

// A client that only notes how it was asked to connect and fails as told.
class RefusingClient final : public ftp::FtpClient {
public:
    // A test double for ftp::FtpClient. Every Connect records the options it was given and throws
    // ftp::Error carrying the chosen Failure, so each kind of connection failure reaches
    // ConnectSupport without a network.
    explicit RefusingClient(ftp::Failure failure) : failure_(failure) {}
    void SetOnWork(WorkHandler) override {}
    void SetOnDisconnected(DisconnectedHandler) override {}
    void Connect(const ftp::ConnectOptions& o) override {
        // The options are stored before the throw, so the test can see what ConnectSupport asked
        // for even though connecting fails.
        options = o;
        throw ftp::Error("The FTP server h:21 said no.", 0, failure_);
    }
    bool Connected() const override { return false; }
    void ChangeDir(const std::string&) override {}
    void SetTransferType(ftp::TransferType) override {}
    std::vector<std::string> List() override { return {}; }
    std::string CurrentDir() override { return {}; }
    void Store(const std::filesystem::path&, const std::string&) override {}
    void Disconnect() override {}
    // Stays default-constructed when Connect is never called. The final check relies on this when
    // it expects an empty host.
    ftp::ConnectOptions options;

private:
    ftp::Failure failure_;
};

// TLS is on unless FtpTls=off. A NoTls failure explains how to switch it off, Certificate and
// CaFile failures point to FtpCaFile, and Other gives a general message that mentions no setting.
TEST(Upload, ConnectCarriesTheTlsSettingsAndSaysWhatToChange) {
    struct Case {
        std::string lines;
        ftp::Failure failure;
        bool tls;
        std::string caFile;
        std::string problem;  // part of the message shown
    };
    // Unlike the SupportSettings messages, these quote the configuration path in double quotes.
    const std::string where = "in section [Support] of \"/x/qwyn.conf\".";
    const std::vector<Case> cases{
        {"", ftp::Failure::NoTls, true, "", "not even your user name or password. To upload without encryption "
                                            "anyway, set FtpTls=off " + where},
        {"FtpCaFile=/etc/ca.pem\n", ftp::Failure::Certificate, true, "/etc/ca.pem",
         "The FTP server h:21 said no. Nothing was sent to it. If the support server's certificate is not one this "
         "computer knows, name that certificate (or the authority that issued it) in FtpCaFile " + where},
        {"FtpCaFile=/etc/ca.pem\n", ftp::Failure::CaFile, true, "/etc/ca.pem",
         "The FTP server h:21 said no. Check FtpCaFile " + where},
        {"FtpTls=off\nFtpPassive=1\n", ftp::Failure::Other, false, "",
         "Cannot connect to the Brixel, Inc. website. Please exit and try again later."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        const SupportSettings s =
            Config::FromText("[Support]\nFtpHost=h\nFtpPassword=" + kSecret + "\n" + c.lines, "/x/qwyn.conf").Support();
        RefusingClient client(c.failure);
        std::string problem;
        // ConnectSupport turns the thrown ftp::Error into a false result and a message written
        // through the pointer.
        EXPECT_FALSE(ConnectSupport(client, s, &problem));
        EXPECT_THAT(problem, HasSubstr(c.problem));
        EXPECT_THAT(problem, Not(HasSubstr(kSecret)));
        EXPECT_EQ(client.options.tls, c.tls);
        EXPECT_EQ(client.options.caFile.string(), c.caFile);
        // The password reaches the client unchanged, while the message checked above never
        // contains it.
        EXPECT_EQ(client.options.password, kSecret);
    }
    // Settings that cannot be used: their own words, and no attempt.
    RefusingClient client(ftp::Failure::Other);
    std::string problem;
    // When the settings already have an UploadProblem, ConnectSupport returns that text and never
    // calls Connect, so the recorded host stays empty.
    EXPECT_FALSE(ConnectSupport(client, Config::FromText("", "/x/qwyn.conf").Support(), &problem));
    EXPECT_THAT(problem, HasSubstr("No support server is configured."));
    EXPECT_EQ(client.options.host, "");
}

}  // namespace
}  // namespace qwyn
