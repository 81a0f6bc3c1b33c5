// The support upload over explicit TLS, against a real FTPS server (vsftpd) and, for a server that
// offers no TLS, the plain test server (pyftpdlib), both on 127.0.0.1.

#include "platform/ftp.hpp"
#include "shared/config.hpp"
#include "shared/upload.hpp"
#include "support/ftp_server.hpp"
#include "support/ftps_server.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace qwyn {
namespace {

using test::FtpsServer;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Only the name handed to Config::FromText with the text; the failure tests expect each problem
// message to quote this path back in its "in section [Support] of" phrase.
const std::filesystem::path kConfigFile = "/home/ann/.config/qwyn/qwyn.conf";

// A fixed seed gives every run the same bytes, and each char keeps the low byte of a 32-bit draw,
// so zeros and line-end bytes occur that any text conversion in transit would alter.
std::string RandomBytes(std::size_t n) {
    std::mt19937 gen(4711);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// The [Support] settings as the configuration file would give them.
SupportSettings Settings(const std::string& host, int port, const std::string& user, const std::string& password,
                         const std::string& more) {
    // The extra lines in "more" land in the same [Support] section, so each must end with "\n"; an
    // empty "more" leaves only host, port, user and password, and every other setting takes its
    // default.
    return Config::FromText("[Support]\nFtpHost=" + host + "\nFtpPort=" + std::to_string(port) + "\nFtpUser=" + user +
                                "\nFtpPassword=" + password + "\n" + more,
                            kConfigFile)
        .Support();
}

// One vsftpd for the whole program: making a user and a certificate takes a moment.
class FtpsTest : public ::testing::Test {
protected:
    // Unavailable() returns an empty string when vsftpd can be run; otherwise the reason is kept,
    // server_ stays null, and SetUp skips every test with that reason.
    static void SetUpTestSuite() {
        unavailable_ = FtpsServer::Unavailable();
        if (unavailable_.empty()) server_ = new FtpsServer();
    }
    // Resetting to null keeps SetUp and logStart_ from touching a deleted server should the suite
    // be set up again.
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // The skip must come before any test body, since each one dereferences server_.
        if (!server_) GTEST_SKIP() << "no FTPS server: " << unavailable_;
    }

    // The host defaults to the address the certificate is checked against; a test passes
    // "localhost" to get a name the certificate does not cover.
    SupportSettings Settings(const std::string& more, const std::string& host = "127.0.0.1") const {
        return qwyn::Settings(host, server_->Port(), server_->User(), server_->Password(), more);
    }

    // The log's lines from this test on.
    std::string NewLog() const { return server_->Log().substr(logStart_); }

    static inline FtpsServer* server_ = nullptr;
    static inline std::string unavailable_;
    // The fixture is built after SetUpTestSuite, so this records where the shared server's log
    // stood when this test began, and NewLog shows only this test's commands.
    std::size_t logStart_ = server_ ? server_->Log().size() : 0;
    TempDir work_{"qwyn-ftps-work"};
};

TEST_F(FtpsTest, UploadArrivesByteForByteOverTls) {
    // 700 KiB plus 3 bytes, 716803 in all, so the last block of the transfer is a partial one.
    const std::string bytes = RandomBytes(700 * 1024 + 3);
    WriteFile(work_ / "archive.zip", bytes);
    // Active mode asked for: over TLS the data connection is passive all the same.
    const SupportSettings s = Settings("FtpPassive=0\nFtpCaFile=" + server_->Certificate().string() + "\n");
    // The settings say nothing of FtpTls, so this shows TLS is on by default.
    ASSERT_TRUE(s.ftpTls);

    auto client = ftp::MakeCurlFtpClient();
    // Preset so that the empty-string check below proves ConnectSupport clears the problem on
    // success.
    std::string problem = "stale";
    ASSERT_TRUE(ConnectSupport(*client, s, &problem)) << problem;
    EXPECT_EQ("", problem);
    client->ChangeDir(server_->Home().string());
    // Switched to ASCII on purpose: the byte-for-byte comparison after the upload holds only if
    // StoreArchive sends the archive unconverted regardless of this.
    client->SetTransferType(ftp::TransferType::Ascii);
    EXPECT_EQ(std::vector<std::string>{}, DetailedListing(*client));
    StoreArchive(*client, work_ / "archive.zip", "Ann-Qwyn.zip");
    client->Disconnect();
    EXPECT_EQ(bytes, ReadFile(server_->Home() / "Ann-Qwyn.zip"));

    const std::string log = NewLog();
    const auto auth = log.find("\"AUTH TLS\"");
    ASSERT_NE(auth, std::string::npos) << log;
    // When "USER " is missing, find returns npos, the largest size_t, so this check fails only
    // when the user name was sent before AUTH TLS.
    EXPECT_LT(auth, log.find("\"USER ")) << "TLS before the user name";
    EXPECT_THAT(log, HasSubstr("\"PROT P\""));
    EXPECT_THAT(log, HasSubstr("\"EPSV\""));
    // No EPRT or PORT despite FtpPassive=0: the data connection was opened passively.
    EXPECT_THAT(log, Not(HasSubstr("EPRT")));
    EXPECT_THAT(log, Not(HasSubstr("\"PORT")));
}

TEST_F(FtpsTest, CertificateThatFailsItsCheckSendsNothing) {
    struct Case {
        const char* what;
        std::string host;
        std::string more;
        std::string message;  // part of the problem shown
    };
    const std::string cert = server_->Certificate().string();
    const std::vector<Case> cases{
        {"an authority this computer does not know", "127.0.0.1", "", "could not prove that it is the server named"},
        {"a certificate for another name", "localhost", "FtpCaFile=" + cert + "\n",
         "could not prove that it is the server named"},
        {"certificates that cannot be read", "127.0.0.1", "FtpCaFile=" + (work_ / "missing.pem").string() + "\n",
         "cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The log is shared by all three cases, so only the lines after this point belong to this
        // attempt.
        const std::size_t before = server_->Log().size();
        auto client = ftp::MakeCurlFtpClient();
        std::string problem;
        // The first case gives no FtpCaFile, so the server's certificate must be checked against
        // the system's authorities, which do not know it.
        EXPECT_FALSE(ConnectSupport(*client, Settings(c.more, c.host), &problem));
        EXPECT_FALSE(client->Connected());
        EXPECT_THAT(problem, HasSubstr(c.message));
        EXPECT_THAT(problem, HasSubstr("FtpCaFile"));
        EXPECT_THAT(problem, HasSubstr("in section [Support] of \"" + kConfigFile.string() + "\""));
        // The message names the setting to change and the file, but never the password.
        EXPECT_THAT(problem, Not(HasSubstr(server_->Password())));
        const std::string log = server_->Log().substr(before);
        // Neither USER nor PASS reached the server: the refusal came before any credentials were
        // sent.
        EXPECT_THAT(log, Not(HasSubstr("USER"))) << log;
        EXPECT_THAT(log, Not(HasSubstr("PASS"))) << log;
    }
}

// A server without TLS and the default setting: the attempt ends at AUTH, before USER and PASS.
TEST(FtpsPlainServer, RefusedBeforeTheLoginWithTheDefault) {
    TempDir home{"qwyn-ftp-home"};
    TempDir work{"qwyn-ftp-work"};
    test::FtpServerOptions o;
    o.home = home.Path();
    // Active mode allowed, so the active case is refused for lacking TLS, not for its data
    // connection.
    o.allowActive = true;
    o.transcript = work / "transcript.txt";
    test::FtpServer server(o);

    for (const bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        const SupportSettings s =
            Settings("127.0.0.1", server.Port(), o.user, o.password, passive ? "FtpPassive=1\n" : "");
        auto client = ftp::MakeCurlFtpClient();
        std::string problem;
        EXPECT_FALSE(ConnectSupport(*client, s, &problem));
        EXPECT_EQ("The support server offers no encrypted connection, so nothing was sent to it, not even your "
                  "user name or password. To upload without encryption anyway, set FtpTls=off in section "
                  "[Support] of \"" + kConfigFile.string() + "\".",
                  problem);
    }
    // The transcript holds both attempts, so the absence of USER and PASS covers passive and
    // active mode alike.
    const std::string t = ReadFile(work / "transcript.txt");
    EXPECT_THAT(t, HasSubstr("AUTH TLS"));
    EXPECT_THAT(t, Not(HasSubstr("USER")));
    EXPECT_THAT(t, Not(HasSubstr("PASS")));

    // FtpTls=off: the same server takes the login.
    auto client = ftp::MakeCurlFtpClient();
    std::string problem;
    // The same server and credentials connect once TLS is switched off, so the refusals above came
    // from the missing TLS alone.
    EXPECT_TRUE(ConnectSupport(*client, Settings("127.0.0.1", server.Port(), o.user, o.password, "FtpTls=off\n"),
                               &problem))
        << problem;
}

}  // namespace
}  // namespace qwyn
