// The libcurl FTP client against a real FTP server on 127.0.0.1.

#include "platform/ftp.hpp"
#include "support/ftp_server.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace qwyn::ftp {
namespace {

using qwyn::test::FtpServer;
using qwyn::test::FtpServerOptions;
using qwyn::test::ReadFile;
using qwyn::test::TempDir;
using qwyn::test::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

std::string RandomBytes(std::size_t n) {
    // The fixed seed gives the same bytes on every run. Casting the 32-bit output keeps its low
    // byte, so any byte value can occur.
    std::mt19937 gen(12345);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

class FtpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // old.txt gives listings exactly one entry, and lets the injection test check that nothing
        // deleted it.
        std::filesystem::create_directories(home_ / "up");
        WriteFile(home_ / "up" / "old.txt", "old");
    }

    void StartServer(FtpServerOptions o = {}) {
        o.home = home_.Path();
        o.transcript = work_ / "transcript.txt";
        // The client logs in with whatever credentials the server was started with.
        user_ = o.user;
        password_ = o.password;
        server_ = std::make_unique<FtpServer>(o);
    }

    ConnectOptions Options(bool passive = false) const {
        ConnectOptions o;
        o.host = "127.0.0.1";
        o.port = server_->Port();
        o.user = user_;
        o.password = password_;
        o.passive = passive;
        // TLS is always off here, whatever the caller wants.
        o.tls = false;  // this server speaks plain FTP only
        return o;
    }

    // A client with its notices counted and its progress recorded.
    std::unique_ptr<FtpClient> Client() {
        auto c = MakeCurlFtpClient();
        // Counts disconnect notices, so tests can check that each session end is reported once.
        c->SetOnDisconnected([this] { ++disconnects_; });
        // Records every progress value in order, so tests can check the sequence and its final
        // total.
        c->SetOnWork([this](std::int64_t n) { work_counts_.push_back(n); });
        return c;
    }

    // The server's log of the commands it received. The assertions search it for command lines
    // that end in "\n".
    std::string Transcript() const { return ReadFile(work_ / "transcript.txt"); }

    // The temporary directories are declared before server_, so they are destroyed after the
    // server.
    TempDir home_{"qwyn-ftp-home"};
    TempDir work_{"qwyn-ftp-work"};
    std::unique_ptr<FtpServer> server_;
    std::string user_, password_;
    int disconnects_ = 0;
    std::vector<std::int64_t> work_counts_;
};

// The bool parameter selects passive mode when true.
class FtpUploadTest : public FtpTest, public ::testing::WithParamInterface<bool> {};

// Characters a URL would read otherwise reach the server as they were given.
TEST_F(FtpTest, RemoteNamesArriveAsGiven) {
    StartServer({});
    WriteFile(work_ / "a.zip", "bytes");
    auto c = Client();
    c->Connect(Options(true));
    // The characters '%', '#', '?', ';', '@' and '+' would mean something in a URL. "%2F" must not
    // be decoded into a slash, so the file lands in /up under its literal name.
    for (const std::string name : {"with space.zip", "100% #1?.zip", "a+b&c=d;e,f@g~h.zip", "%2F..%2Fx.zip"}) {
        c->Store(work_ / "a.zip", "/up/" + name);
        EXPECT_EQ(ReadFile(home_ / "up" / name), "bytes") << name;
        // The trailing "\n" makes the check match the whole name, not a prefix of it.
        EXPECT_THAT(Transcript(), HasSubstr("STOR /up/" + name + "\n"));
    }
    c->ChangeDir("/up");
    // A name without a leading slash is resolved against the directory set by ChangeDir.
    c->Store(work_ / "a.zip", "relative name.zip");
    EXPECT_EQ(ReadFile(home_ / "up" / "relative name.zip"), "bytes");
}

TEST_P(FtpUploadTest, StoresByteForByteWithProgressAndReplaces) {
    const bool passive = GetParam();
    FtpServerOptions so;
    // In the passive run, a refused active mode proves that passive was really used. The active
    // run enables active mode.
    so.allowActive = !passive;  // a passive run gets a server that refuses active mode
    StartServer(so);
    // An odd size, 307207 bytes, so the final progress count cannot match by chance.
    const std::string bytes = RandomBytes(300 * 1024 + 7);
    WriteFile(work_ / "archive.zip", bytes);

    auto c = Client();
    c->Connect(Options(passive));
    ASSERT_TRUE(c->Connected());
    c->ChangeDir("/up");
    EXPECT_EQ(c->CurrentDir(), "/up");
    c->SetTransferType(TransferType::Ascii);
    const auto listing = c->List();
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_THAT(listing[0], HasSubstr("old.txt"));
    // In ASCII mode, listing lines reach the caller with their line ends stripped.
    EXPECT_THAT(listing[0], Not(HasSubstr("\r")));
    // Binary mode is set back before storing, so the random bytes arrive unchanged.
    c->SetTransferType(TransferType::Binary);
    c->Store(work_ / "archive.zip", "/up/Mary-Qwyn.zip");
    EXPECT_EQ(ReadFile(home_ / "up" / "Mary-Qwyn.zip"), bytes);

    ASSERT_FALSE(work_counts_.empty());
    EXPECT_EQ(work_counts_.back(), static_cast<std::int64_t>(bytes.size()));
    // Progress counts never go down, and the last one equals the file size.
    EXPECT_TRUE(std::is_sorted(work_counts_.begin(), work_counts_.end()));
    EXPECT_GE(work_counts_.front(), 0);

    // The same name again replaces the file, relative to the working directory too.
    WriteFile(work_ / "small.zip", "short");
    c->Store(work_ / "small.zip", "Mary-Qwyn.zip");
    EXPECT_EQ(ReadFile(home_ / "up" / "Mary-Qwyn.zip"), "short");

    c->Disconnect();
    EXPECT_FALSE(c->Connected());
    EXPECT_EQ(disconnects_, 1);

    const std::string t = Transcript();
    // EPSV shows passive mode. "EPRT |1|" shows active mode over IPv4 to the loopback address.
    EXPECT_THAT(t, HasSubstr(passive ? "EPSV" : "EPRT |1|127.0.0.1|"));
    EXPECT_THAT(t, HasSubstr("STOR /up/Mary-Qwyn.zip\n"));
    // Storing under an existing name replaces the file, so APPE is never sent.
    EXPECT_THAT(t, Not(HasSubstr("APPE")));
    // One login for the whole session, ended by QUIT.
    EXPECT_EQ(t.find("USER "), t.rfind("USER "));
    EXPECT_THAT(t, testing::EndsWith("QUIT\n"));
    EXPECT_THAT(t, Not(HasSubstr(password_)));
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpUploadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Passive" : "Active"; });

TEST_F(FtpTest, EmptyFileIsStoredAndReportsZero) {
    StartServer();
    WriteFile(work_ / "empty.zip", "");
    auto c = Client();
    c->Connect(Options(true));
    c->Store(work_ / "empty.zip", "/up/empty.zip");
    EXPECT_TRUE(std::filesystem::exists(home_ / "up" / "empty.zip"));
    EXPECT_EQ(std::filesystem::file_size(home_ / "up" / "empty.zip"), 0u);
    ASSERT_FALSE(work_counts_.empty());
    // Even a zero-byte transfer reports progress, and its last value is 0.
    EXPECT_EQ(work_counts_.back(), 0);
}

TEST_F(FtpTest, WrongPasswordFailsWithoutShowingIt) {
    StartServer();
    auto c = Client();
    ConnectOptions o = Options();
    o.password = "wrong-Secret-7";
    try {
        c->Connect(o);
        FAIL() << "login accepted";
    } catch (const Error& e) {
        // 530 is the server's login refusal. The message names the user but never the password.
        EXPECT_EQ(e.ReplyCode(), 530);
        EXPECT_THAT(e.what(), HasSubstr("refused the login of user \"tester\""));
        EXPECT_THAT(e.what(), Not(HasSubstr("wrong-Secret-7")));
    }
    EXPECT_FALSE(c->Connected());
    // The connection was opened before the login failed, so its end is reported once.
    EXPECT_EQ(disconnects_, 1);  // the connection had been opened
    // With no session, CurrentDir throws instead of reconnecting.
    EXPECT_THROW(c->CurrentDir(), Error);
}

TEST_F(FtpTest, NoServerListening) {
    StartServer();
    const int port = server_->Port();
    // The port is kept but nothing listens on it any more.
    server_->Stop();
    auto c = Client();
    ConnectOptions o = Options();
    o.port = port;
    try {
        c->Connect(o);
        FAIL() << "connected to nothing";
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("Cannot connect to the FTP server 127.0.0.1:"));
        // No server reply was received, so the reply code is 0.
        EXPECT_EQ(e.ReplyCode(), 0);
    }
    EXPECT_FALSE(c->Connected());
    // No connection was ever made, so no disconnect is reported.
    EXPECT_EQ(disconnects_, 0);
}

TEST_F(FtpTest, MissingDirectoryKeepsSessionAndDirectory) {
    StartServer();
    auto c = Client();
    c->Connect(Options(true));
    // A relative name works too. CurrentDir then reports "/up".
    c->ChangeDir("up");
    try {
        c->ChangeDir("/public_html/none");
        FAIL() << "changed into a missing directory";
    } catch (const Error& e) {
        EXPECT_EQ(e.ReplyCode(), 550);
        EXPECT_THAT(e.what(), HasSubstr("/public_html/none"));
    }
    EXPECT_TRUE(c->Connected());
    // The failed change leaves both the session and the working directory as they were.
    EXPECT_EQ(c->CurrentDir(), "/up");
    EXPECT_EQ(disconnects_, 0);
}

TEST(FtpReply, QuotedPathTakesTheTextBetweenTheFirstTwoQuotes) {
    const struct {
        const char* reply;
        const char* path;
    } cases[] = {
        {"257 \"/public_html/soft/files/tosupport\" is the current directory.", "/public_html/soft/files/tosupport"},
        {"257 \"/public_html/soft/files/tosupport/\" is the current directory.", "/public_html/soft/files/tosupport/"},
        {"257 \"/\"", "/"},
        {"257 \"\" empty", ""},
        {"257 \"/my \"\"odd\"\" dir\" is current", "/my "},  // doubled quotes are not undone
        {"257 \"/a\" and \"/b\"", "/a"},
        {"257 \"/no/closing", ""},
        {"257 no quotes at all", ""},
        {"", ""},
    };
    // Only the text between the first two quotes is taken. A missing closing quote, missing quotes
    // or an empty reply all give "".
    for (const auto& c : cases) EXPECT_EQ(QuotedPath(c.reply), c.path) << c.reply;
}

TEST_F(FtpTest, CurrentDirFromServerWithTrailingSlash) {
    FtpServerOptions so;
    so.pwdTrailingSlash = true;
    StartServer(so);
    auto c = Client();
    c->Connect(Options(true));
    c->ChangeDir("/up");
    // The server's trailing slash is kept as given, not trimmed.
    EXPECT_EQ(c->CurrentDir(), "/up/");
}

// Stores that fail leave no file and say why; the control connection stays usable.
TEST_F(FtpTest, FailedStores) {
    const struct {
        const char* name;
        bool refuseStor;
        // The loop never sets allowActive, so in the active case the server refuses active mode
        // and no data connection can be made.
        bool passive;  // active against a server that refuses active mode: no data connection
        int code;
        const char* text;
    } cases[] = {
        {"refused", true, true, 550, "Cannot store \"/up/x.zip\" on the FTP server: 550"},
        {"no data connection", false, false, 501, "no data connection could be made"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        FtpServerOptions so;
        so.refuseStor = k.refuseStor;
        StartServer(so);
        WriteFile(work_ / "a.zip", RandomBytes(1000));
        auto c = Client();
        c->Connect(Options(k.passive));
        try {
            c->Store(work_ / "a.zip", "/up/x.zip");
            FAIL() << "stored";
        } catch (const Error& e) {
            EXPECT_EQ(e.ReplyCode(), k.code);
            EXPECT_THAT(e.what(), HasSubstr(k.text));
        }
        EXPECT_FALSE(std::filesystem::exists(home_ / "up" / "x.zip"));
        EXPECT_TRUE(c->Connected());
        // The working directory is still the server's root.
        EXPECT_EQ(c->CurrentDir(), "/");
        // The server stops before the next case builds its own. StartServer would otherwise
        // construct the new server before the old one is destroyed.
        server_.reset();
    }
}

TEST_F(FtpTest, LocalFileProblemsSendNothing) {
    StartServer();
    auto c = Client();
    c->Connect(Options(true));
    // A missing local file and a directory both throw before anything is sent.
    EXPECT_THROW(c->Store(work_ / "missing.zip", "/up/x.zip"), Error);
    EXPECT_THROW(c->Store(work_.Path(), "/up/x.zip"), Error);
    EXPECT_TRUE(c->Connected());
    EXPECT_THAT(Transcript(), Not(HasSubstr("STOR")));
}

TEST_F(FtpTest, LineBreaksCannotAddCommands) {
    StartServer();
    WriteFile(work_ / "a.zip", "a");
    auto c = Client();
    c->Connect(Options(true));
    // Names containing CR or LF are rejected, so they cannot smuggle a second command onto the
    // control connection.
    EXPECT_THROW(c->ChangeDir("up\r\nDELE old.txt"), Error);
    EXPECT_THROW(c->Store(work_ / "a.zip", "x.zip\r\nDELE up/old.txt"), Error);
    EXPECT_TRUE(std::filesystem::exists(home_ / "up" / "old.txt"));
    EXPECT_THAT(Transcript(), Not(HasSubstr("DELE")));
}

TEST_F(FtpTest, DisconnectNotices) {
    StartServer();
    auto c = Client();
    // A client that never connected reports no disconnect.
    c->Disconnect();  // not connected: nothing
    EXPECT_EQ(disconnects_, 0);
    c->Connect(Options(true));
    c->Disconnect();
    // A second Disconnect adds no second notice.
    c->Disconnect();
    EXPECT_EQ(disconnects_, 1);
    EXPECT_FALSE(c->Connected());

    // A server that goes away ends the session at the next request, without a silent new login.
    c->Connect(Options(true));
    server_->Stop();
    // The lost server is noticed only at the next request, which throws and ends the session,
    // reported as the second disconnect.
    EXPECT_THROW(c->CurrentDir(), Error);
    EXPECT_FALSE(c->Connected());
    EXPECT_EQ(disconnects_, 2);
}

TEST_F(FtpTest, ProgressHandlerCanAbortTheStore) {
    StartServer();
    WriteFile(work_ / "a.zip", RandomBytes(2 * 1024 * 1024));
    // Built directly rather than through Client(), because this test needs its own progress
    // handler.
    auto c = MakeCurlFtpClient();
    c->SetOnDisconnected([this] { ++disconnects_; });
    c->SetOnWork([](std::int64_t n) {
        // Throws on the first progress value above zero, while the transfer is under way.
        if (n > 0) throw std::runtime_error("stop");
    });
    c->Connect(Options(true));
    // The handler's exception comes out of Store with its own type, not as an ftp Error.
    EXPECT_THROW(c->Store(work_ / "a.zip", "/up/x.zip"), std::runtime_error);
    EXPECT_THAT(Transcript(), HasSubstr("STOR /up/x.zip"));
    // An interrupted transfer leaves the control connection in no known state: the session ends.
    EXPECT_FALSE(c->Connected());
    EXPECT_EQ(disconnects_, 1);
}

}  // namespace
}  // namespace qwyn::ftp
