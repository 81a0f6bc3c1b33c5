// The support panel of the Backup / Restore screen against a real FTP server on 127.0.0.1.

#include "frame/frame_fixture.hpp"

#include "backup/form_backup.hpp"
#include "shared/settings.hpp"
#include "support/ftp_server.hpp"

#include <gmock/gmock.h>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QToolButton>

#include "platform/unique_fd.hpp"

#include <QPushButton>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <random>
#include <thread>

namespace qwyn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::FtpServer;
using test::FtpServerOptions;

// The account the test server accepts and the directory the screen must change into; the leading
// slash of kDir is stripped wherever it is joined under home.
const std::string kUser = "brixel01";
const std::string kPassword = "Ftp-s3cret";
const std::string kDir = "/public_html/soft/files/tosupport";

// What the screen asked of its FTP client (on the upload's worker thread).
struct FtpLog {
    // Counts RecordingFtp constructions, so a zero proves the screen never built a client.
    int made = 0;
    std::vector<std::string> calls;
    std::vector<std::int64_t> workCounts;  // each progress report's byte count
    bool failCurrentDir = false;           // PWD fails as on a lost connection
};

// The real client, with every call written down.
class RecordingFtp : public ftp::FtpClient {
public:
    // The real client still does every transfer; the wrapper only logs before forwarding.
    explicit RecordingFtp(FtpLog& log) : log_(log), real_(ftp::MakeCurlFtpClient()) { ++log_.made; }
    void SetOnWork(WorkHandler h) override {
        // Each byte count is logged before being passed on, so the log holds the same sequence the
        // screen's handler received.
        real_->SetOnWork([this, h](std::int64_t n) {
            log_.workCounts.push_back(n);
            h(n);
        });
    }
    void SetOnDisconnected(DisconnectedHandler h) override { real_->SetOnDisconnected(std::move(h)); }
    void SetCancelCheck(std::function<bool()> check) override { real_->SetCancelCheck(std::move(check)); }
    void Connect(const ftp::ConnectOptions& o) override {
        log_.calls.push_back("Connect " + o.user + (o.passive ? " passive" : " active"));
        real_->Connect(o);
    }
    bool Connected() const override { return real_->Connected(); }
    void ChangeDir(const std::string& dir) override {
        log_.calls.push_back("ChangeDir " + dir);
        real_->ChangeDir(dir);
    }
    void SetTransferType(ftp::TransferType t) override {
        log_.calls.push_back(t == ftp::TransferType::Ascii ? "Type A" : "Type I");
        real_->SetTransferType(t);
    }
    std::vector<std::string> List() override {
        log_.calls.push_back("List");
        return real_->List();
    }
    std::string CurrentDir() override {
        log_.calls.push_back("CurrentDir");
        // The throw comes before the real client is asked, after Connect, ChangeDir and List have
        // already succeeded, so the screen meets an error it has no specific message for.
        if (log_.failCurrentDir) throw ftp::Error("The FTP server did not report its current directory: 421 Bye.");
        return real_->CurrentDir();
    }
    void Store(const std::filesystem::path& local, const std::string& remote) override {
        log_.calls.push_back("Store " + remote);
        real_->Store(local, remote);
    }
    void Disconnect() override {
        log_.calls.push_back("Disconnect");
        real_->Disconnect();
    }

private:
    FtpLog& log_;
    std::unique_ptr<ftp::FtpClient> real_;
};

// A server that takes connections and never says a word.
class SilentServer {
public:
    SilentServer() {
        // The address is zeroed, so the port is 0 and the kernel picks a free loopback port, which
        // getsockname then reads back.
        fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (!fd_ || ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_.Get(), 8) != 0 ||
            ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no listening socket");
        port_ = ntohs(a.sin_port);
        // Accepts and holds every connection until the end.
        accepter_ = std::thread([this] {
            // Polling with a 20 ms timeout lets the loop see stop_ within about that time, so the
            // destructor's join never waits on a blocking accept.
            for (;;) {
                pollfd p{fd_.Get(), POLLIN, 0};
                if (stop_) return;
                if (::poll(&p, 1, 20) <= 0) continue;
                const int c = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
                // Accepted sockets stay open in held_, so the client gets a connected peer that
                // never sends a greeting.
                if (c >= 0) held_.emplace_back(c);
            }
        });
    }
    ~SilentServer() {
        // stop_ is set before join so the loop ends; the held connections and the listening socket
        // close only after the thread has stopped touching them.
        stop_ = true;
        accepter_.join();
    }
    int Port() const { return port_; }

private:
    UniqueFd fd_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<UniqueFd> held_;
    std::thread accepter_;
};

std::string RandomBytes(std::size_t n) {
    // A fixed seed gives the same archive content on every run, so failures reproduce.
    std::mt19937 gen(4711);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

class UploadScreen : public ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        // Remembers QWYN_CONFIG so TearDown can restore it after WriteConfig overrides it.
        if (const char* old = std::getenv("QWYN_CONFIG")) savedConfig_ = old;
        home = temp.Path() / "ftp";
        // The upload directory exists under the server's home with one older file, which becomes
        // the single listing entry the mode test expects.
        fs::create_directories(home / kDir.substr(1));
        test::WriteFile(home / kDir.substr(1) / "earlier.zip", "x");
        archive = temp.Path() / "backups" / "Mine.zip";
        fs::create_directories(archive.parent_path());
        // 200000 bytes is the size the upload and progress checks expect.
        content = RandomBytes(200000);
        test::WriteFile(archive, content);
    }
    void TearDown() override {
        if (savedConfig_)
            ::setenv("QWYN_CONFIG", savedConfig_->c_str(), 1);
        else
            ::unsetenv("QWYN_CONFIG");
        // The password shows in no message.
        for (const auto& m : dialogs.Seen()) EXPECT_THAT(m.text, Not(HasSubstr(kPassword)));
        ScreenTest::TearDown();
    }

    void StartServer(FtpServerOptions o = {}) {
        o.user = kUser;
        o.password = kPassword;
        o.home = home;
        // In active mode the server must open data connections back to the client, so it is
        // allowed whenever the screen is configured not to use passive mode.
        o.allowActive = o.allowActive || !passive;
        server = std::make_unique<FtpServer>(o);
    }

    // The configuration file, private to its owner unless mode says otherwise.
    void WriteConfig(const std::string& supportLines, mode_t mode = 0600) {
        const fs::path file = temp.Path() / "qwyn.conf";
        test::WriteFile(file, "[Support]\n" + supportLines);
        // ASSERT here only returns from this helper; the mode matters because the settings test
        // expects group- or world-readable files to have their password refused.
        ASSERT_EQ(0, ::chmod(file.c_str(), mode));
        ::setenv("QWYN_CONFIG", file.c_str(), 1);
    }
    void WriteConfig() {
        // Without a server the port is 1, where nothing is expected to listen; tests relying on
        // this stop before any connection is made.
        WriteConfig("FtpHost=127.0.0.1\nFtpPort=" + std::to_string(server ? server->Port() : 1) +
                    "\nFtpPassword=" + kPassword + "\nFtpPassive=" + (passive ? "1" : "0") +
                    "\nMailAddress=help@example.com\nFtpTls=off\n");
    }

    // Opens the screen on demo data whose last backup is the archive (unless recorded is false), with
    // the recording FTP client and launcher, and runs act on it.
    void Open(const std::function<void(TFormBackup&)>& act, bool recorded = true) {
        // A fresh data directory for every opening.
        const fs::path dir = temp.Path() / ("data" + std::to_string(++opens_));
        demo::CreateDemoData(dir, demo::DemoOptions{});
        if (recorded) {
            db::Connection conn(dir);
            db::Table path;
            path.SetConnection(&conn);
            path.SetTableName("Path");
            // Records the archive's directory and file name as the last backup, so the screen
            // finds Mine.zip.
            ASSERT_TRUE(SetSettingRow(kSysUser, "BACKUP", archive.parent_path().string(), "Mine.zip", 45358.5, path));
        }
        QwynConnection conn{db::Connection(dir)};
        // RunBackupMenu takes the connection through a pointer to a pointer, hence connVar.
        QwynConnection* connVar = &conn;
        THostRec rec = PatternRecord();
        SetShortString(rec.DataFolder, dir.string());
        SetShortString(rec.ProgVersion, "3.2");
        // Runs once the screen is shown: swaps in the recording client and a launcher that only
        // records links, runs act, then closes the screen so RunBackupMenu can return.
        WhenShown([&](TScreenFrame& frame) {
            auto& s = static_cast<TFormBackup&>(frame);
            s.SetFtpClientFactory([this] { return std::make_unique<RecordingFtp>(log); });
            s.SetLauncher([this](const std::string& link, std::string*) {
                opened.push_back(link);
                return true;
            });
            act(s);
            s.close();
        });
        std::string why;
        // why carries the menu's failure text into the assertion message.
        ASSERT_TRUE(library::RunBackupMenu(&connVar, &rec, &why)) << why;
    }

    // Types the name and clicks "Upload Backup File ".
    static void Upload(TFormBackup& s, const QString& name) {
        s.EFName->setText(name);
        QTest::mouseClick(s.SBUpload, Qt::LeftButton);
    }
    // Back to idle: no text, no hourglass, every action available, no connection.
    static void ExpectIdle(TFormBackup& s) {
        EXPECT_EQ("", s.LblMsg->text().toStdString());
        EXPECT_FALSE(s.BusyCursor());
        EXPECT_FALSE(s.ActionRunning());
        EXPECT_TRUE(s.SBUpload->isEnabled());
        EXPECT_TRUE(s.SBBackup->isEnabled());
        EXPECT_FALSE(s.UploadState().FtpConnected);
        // IdFTP1 may be null when no client was ever made.
        EXPECT_TRUE(!s.IdFTP1 || !s.IdFTP1->Connected());
    }
    // Clicks "Upload Backup File " and, on the screen's thread while the upload runs, checks that
    // the other actions are closed and Cancel is offered.
    void UploadWatchingTheGate(TFormBackup& s, const QString& name) {
        gateClosed = false;
        // A zero-delay timer fires only when the event loop next runs, so gateClosed ends true
        // only if that happens while ActionRunning still holds.
        QTimer::singleShot(0, &s, [this, &s] {
            gateClosed = s.ActionRunning() && !s.SBBackup->isEnabled() && !s.SBUpload->isEnabled() &&
                         !s.LblEmailSupport->isEnabled() && !s.SBExit->isEnabled() && s.SBCancel->isVisible() &&
                         s.SBCancel->isEnabled();
        });
        Upload(s, name);
    }
    // The messages shown, in order.
    std::vector<std::string> Texts() const {
        std::vector<std::string> t;
        for (const auto& m : dialogs.Seen()) t.push_back(m.text);
        return t;
    }
    std::string Confirmation(const std::string& remote) const {
        return "This will transmit the backup file to Brixel, Inc. as \"" + remote + "\". Are you sure?";
    }
    // Where the server stores an uploaded file, under the same home as the upload directory.
    fs::path Arrived(const std::string& remote) const { return home / kDir.substr(1) / remote; }

    // passive picks the mode written to the config and permitted on the server; UploadModes sets
    // it from the test parameter.
    bool passive = false;
    fs::path home;
    fs::path archive;
    std::string content;
    std::unique_ptr<FtpServer> server;
    // Shared by reference with every RecordingFtp the factory builds, and written on the upload's
    // worker thread.
    FtpLog log;
    std::vector<std::string> opened;
    bool gateClosed = false;

private:
    std::optional<std::string> savedConfig_;
    int opens_ = 0;
};

// Each test runs twice, with GetParam() false for active and true for passive FTP.
class UploadModes : public UploadScreen, public ::testing::WithParamInterface<bool> {};

TEST_P(UploadModes, SendsTheArchiveAndOpensThePrefilledMail) {
    passive = GetParam();
    StartServer();
    WriteConfig();
    Open([&](TFormBackup& s) {
        EXPECT_EQ("", s.EFName->text().toStdString());
        EXPECT_FALSE(s.LBDirList->isVisible());
        // Answers are consumed in order: Yes to the confirmation, then Ok to the success message.
        dialogs.QueueAnswer(ui::DlgResult::Yes);
        dialogs.QueueAnswer(ui::DlgResult::Ok);
        UploadWatchingTheGate(s, QStringLiteral("Mary Ann O'Neil"));
        // Spaces and the apostrophe are removed from the typed name and -Qwyn.zip is appended.
        EXPECT_EQ("MaryAnnONeil-Qwyn.zip", s.UploadState().UploadedFileName);
        EXPECT_EQ(200000, s.UploadState().UploadFileSize);
        ExpectIdle(s);
        // The listing of the upload directory, kept out of sight.
        ASSERT_EQ(1, s.LBDirList->count());
        EXPECT_THAT(s.LBDirList->item(0)->text().toStdString(), HasSubstr("earlier.zip"));

        QTest::mouseClick(s.LblEmailSupport, Qt::LeftButton);
    });
    EXPECT_EQ(content, test::ReadFile(Arrived("MaryAnnONeil-Qwyn.zip")));
    EXPECT_EQ((std::vector<std::string>{Confirmation("MaryAnnONeil-Qwyn.zip"), "Transmit successful."}), Texts());
    EXPECT_EQ(ui::DlgType::Confirmation, dialogs.Seen()[0].type);
    EXPECT_EQ(ui::DlgButtons::YesNoCancel, dialogs.Seen()[0].buttons);
    EXPECT_EQ(ui::DlgType::Information, dialogs.Seen()[1].type);
    const std::string connect = std::string("Connect brixel01 ") + (passive ? "passive" : "active");
    // Expected order: connect, enter the upload directory, list it in ASCII mode, ask the current
    // directory, switch to binary, store under the full remote path, disconnect.
    EXPECT_EQ((std::vector<std::string>{connect, "ChangeDir " + kDir, "Type A", "List", "CurrentDir", "Type I",
                                        "Store " + kDir + "/MaryAnnONeil-Qwyn.zip", "Disconnect"}),
              log.calls);
    ASSERT_FALSE(log.workCounts.empty());
    // The last progress report equals the file size, so the whole archive was counted.
    EXPECT_EQ(200000, log.workCounts.back());
    EXPECT_TRUE(gateClosed);
    // The link as built, without the quotes that make it one name.
    ASSERT_EQ(1u, opened.size());
    // In the mail link the name keeps its spaces and apostrophe, and lines are separated by
    // %0A%0D.
    EXPECT_EQ("mailto:help@example.com?subject=Backup File Upload MaryAnnONeil-Qwyn.zip&body=Name: Mary Ann O'Neil"
              "%0A%0DFile Name: MaryAnnONeil-Qwyn.zip%0A%0D%0A%0DPlease provide the details about the problem after "
              "this line:%0A%0D",
              opened[0]);
}

// The name generator gives the instances readable suffixes Active and Passive instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(ActiveAndPassive, UploadModes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Passive" : "Active"; });

TEST_F(UploadScreen, NameChecksComeBeforeAnyConnection) {
    WriteConfig();
    struct Case {
        QString name;
        std::string message;  // the confirmation, answered No, or the error
        bool focus;           // the name field takes the focus
    };
    // Digits count as a name; non-ASCII letters are dropped, so the accented name keeps only l, n
    // and e, and a name left with no letters is refused like punctuation.
    const Case cases[] = {
        {QStringLiteral("Mary Ann O'Neil"), Confirmation("MaryAnnONeil-Qwyn.zip"), false},
        {QStringLiteral("123"), Confirmation("123-Qwyn.zip"), false},
        {QStringLiteral("   "), "Please enter your name.", true},
        {QStringLiteral("---"), "Please enter your name using only letters.", true},
        {QStringLiteral("\u00c9l\u00e8ne"), Confirmation("lne-Qwyn.zip"), false},
        {QStringLiteral("\u00c9\u00e8"), "Please enter your name using only letters.", true},
    };
    Open([&](TFormBackup& s) {
        for (const auto& c : cases) {
            // No declines the confirmation for valid names, so nothing connects; Ok dismisses the
            // error for invalid ones.
            dialogs.QueueAnswer(c.focus ? ui::DlgResult::Ok : ui::DlgResult::No);
            // Focus moves away first, so the focus check shows that the screen itself put it on
            // the name field.
            s.SBHelp->setFocus();
            Upload(s, c.name);
            EXPECT_EQ(c.message, dialogs.Seen().back().text) << c.name.toStdString();
            EXPECT_EQ(c.focus, s.focusWidget() == s.EFName) << c.name.toStdString();
            ExpectIdle(s);
        }
    });
    // No client was made, so every name check ran before any connection.
    EXPECT_EQ(0, log.made);
}

TEST_F(UploadScreen, WithoutAnArchiveNothingIsSent) {
    WriteConfig();
    const std::string missing = archive.string();
    Open([&](TFormBackup& s) {
        dialogs.QueueAnswer(ui::DlgResult::Ok);
        Upload(s, QStringLiteral("Ann"));  // no backup recorded
        ExpectIdle(s);
    }, false);
    EXPECT_EQ((std::vector<std::string>{"You must first take a backup."}), Texts());

    fs::remove(archive);  // recorded, then deleted
    Open([&](TFormBackup& s) {
        dialogs.QueueAnswer(ui::DlgResult::Ok);
        Upload(s, QStringLiteral("Ann"));
        ExpectIdle(s);
    });
    EXPECT_EQ("File \"" + missing + "\" does not exist.", Texts().back());
    EXPECT_EQ(ui::DlgType::Error, dialogs.Seen().back().type);
    EXPECT_EQ(0, log.made);
}

TEST_F(UploadScreen, ADeclinedUploadForgetsTheLastOne) {
    WriteConfig();
    Open([&](TFormBackup& s) {
        s.UploadState().UploadedFileName = "Ann-Qwyn.zip";  // as a successful upload leaves it
        // Cancel on the confirmation counts as declining; the earlier upload name is cleared, so
        // the mail link refuses to report it.
        dialogs.QueueAnswer(ui::DlgResult::Cancel);
        Upload(s, QStringLiteral("Ann"));
        EXPECT_EQ("", s.UploadState().UploadedFileName);
        dialogs.QueueAnswer(ui::DlgResult::Ok);
        QTest::mouseClick(s.LblEmailSupport, Qt::LeftButton);
        ExpectIdle(s);
    });
    EXPECT_EQ((std::vector<std::string>{Confirmation("Ann-Qwyn.zip"), "No file has been uploaded."}), Texts());
    EXPECT_EQ(0, log.made);
    EXPECT_TRUE(opened.empty());
}

TEST_F(UploadScreen, ServerFailuresGiveTheirMessageAndEndDisconnected) {
    struct Case {
        const char* what;
        FtpServerOptions server;
        bool wrongPassword = false;
        bool removeDir = false;
        std::string message;
    };
    FtpServerOptions refuse;
    refuse.refuseStor = true;
    FtpServerOptions slash;
    slash.pwdTrailingSlash = true;
    const Case cases[] = {
        {"wrong password", {}, true, false,
         "Cannot connect to the Brixel, Inc. website. Please exit and try again later."},
        {"no upload directory", {}, false, true, "Transmit not successful. (Dir change error)"},
        {"directory reported with a slash", slash, false, false, "Transmit not successful. (Dir change error)"},
        {"store refused", refuse, false, false, "Transmit not successful. (Put exception)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The removal lasts only for this case; the directory is recreated and the server stopped
        // at the end of the loop body.
        if (c.removeDir) fs::remove_all(home / kDir.substr(1));
        StartServer(c.server);
        if (c.wrongPassword)
            WriteConfig("FtpHost=127.0.0.1\nFtpPort=" + std::to_string(server->Port()) + "\nFtpPassword=not-it\nFtpTls=off\n");
        else
            WriteConfig();
        // A fresh log per case makes each case's Disconnect count stand alone.
        log = {};
        Open([&](TFormBackup& s) {
            // A previous upload name is planted to show that every failure clears it.
            s.UploadState().UploadedFileName = "Old-Qwyn.zip";
            dialogs.QueueAnswer(ui::DlgResult::Yes);
            dialogs.QueueAnswer(ui::DlgResult::Ok);
            Upload(s, QStringLiteral("Ann"));
            EXPECT_EQ("", s.UploadState().UploadedFileName);
            ExpectIdle(s);
        });
        EXPECT_EQ(c.message, Texts().back());
        EXPECT_EQ(ui::DlgType::Error, dialogs.Seen().back().type);
        EXPECT_FALSE(fs::exists(Arrived("Ann-Qwyn.zip")));
        // A rejected login leaves nothing to disconnect, while each later failure must end with
        // exactly one Disconnect.
        EXPECT_EQ(c.wrongPassword ? 0 : 1, std::count(log.calls.begin(), log.calls.end(), "Disconnect"));
        server.reset();
        fs::create_directories(home / kDir.substr(1));
    }
}

TEST_F(UploadScreen, AnUnexpectedFailureIsShownAndStillEndsDisconnected) {
    StartServer();
    WriteConfig();
    // The error text thrown by RecordingFtp is expected to reach the user unchanged.
    log.failCurrentDir = true;
    Open([&](TFormBackup& s) {
        dialogs.QueueAnswer(ui::DlgResult::Yes);
        dialogs.QueueAnswer(ui::DlgResult::Ok);
        Upload(s, QStringLiteral("Ann"));
        ExpectIdle(s);
    });
    EXPECT_EQ("The FTP server did not report its current directory: 421 Bye.", Texts().back());
    // Disconnect still comes last after the unexpected error.
    EXPECT_EQ("Disconnect", log.calls.back());
    EXPECT_FALSE(fs::exists(Arrived("Ann-Qwyn.zip")));
}

TEST_F(UploadScreen, SettingsThatCannotServeRefuseBeforeAsking) {
    struct Case {
        std::string lines;
        mode_t mode;
        std::string message;  // part of it
    };
    const std::string pw = "FtpPassword=" + kPassword + "\n";
    // Modes 0644 and 0640 both give others read access and both get the password refused; a
    // missing host is reported even when a password is present.
    const Case cases[] = {
        {"FtpHost=127.0.0.1\n", 0600, "No password for the support server is configured. Set FtpPassword in"},
        {"FtpHost=127.0.0.1\n" + pw, 0644, "may be read by other users, so its FtpPassword is not used"},
        {"FtpHost=127.0.0.1\n" + pw, 0640, "may be read by other users"},
        {pw, 0600, "No support server is configured. Set FtpHost in"},
    };
    Open([&](TFormBackup& s) {
        for (const auto& c : cases) {
            // The file is rewritten between clicks while the screen stays open, so each case
            // relies on the config being read at click time.
            WriteConfig(c.lines, c.mode);
            dialogs.QueueAnswer(ui::DlgResult::Ok);
            Upload(s, QStringLiteral("Ann"));
            EXPECT_THAT(dialogs.Seen().back().text, HasSubstr(c.message)) << c.lines;
            ExpectIdle(s);
        }
    });
    EXPECT_EQ(0, log.made);
}

TEST_F(UploadScreen, ProgressTexts) {
    WriteConfig();
    struct Case {
        std::int64_t size, count;
        std::string text;
    };
    const Case cases[] = {
        {200000, 65536, "65536 bytes transferred (32%)"},
        {0, 4096, "4096 bytes transferred"},
        {200000, 250000, "250000 bytes transferred (100%)"},
    };
    Open([&](TFormBackup& s) {
        for (const auto& c : cases) {
            s.UploadState().UploadFileSize = c.size;
            // Calls the progress handler directly with no sender, so no FTP client is involved.
            s.IdFTP1Work(nullptr, WorkMode::Write, c.count);
            EXPECT_EQ(c.text, s.LblMsg->text().toStdString());
        }
        // Clears the progress text left by the last case before the screen closes.
        s.LblMsg->clear();
    });
}

TEST_F(UploadScreen, MailLinkNeedsAnAddressAndReportsAFailedOpener) {
    // The config has a host but no MailAddress, so the first click must report the missing
    // address.
    WriteConfig("FtpHost=h\n");
    Open([&](TFormBackup& s) {
        s.UploadState().UploadedFileName = "Ann-Qwyn.zip";
        dialogs.QueueAnswer(ui::DlgResult::Ok);
        QTest::mouseClick(s.LblEmailSupport, Qt::LeftButton);  // no MailAddress

        WriteConfig("MailAddress=help@example.com\n");
        s.EFName->setText(QStringLiteral("Ann & Bob"));  // the name as it is at the click
        // This launcher fails; the expected message names the link as the program, with an empty
        // directory.
        s.SetLauncher([&](const std::string& link, std::string* error) {
            opened.push_back(link);
            *error = "no opener";
            return false;
        });
        dialogs.QueueAnswer(ui::DlgResult::Ok);
        QTest::mouseClick(s.LblEmailSupport, Qt::LeftButton);
    });
    ASSERT_EQ(2u, dialogs.Seen().size());
    EXPECT_THAT(dialogs.Seen()[0].text, HasSubstr("No support e-mail address is configured. Set MailAddress in"));
    ASSERT_EQ(1u, opened.size());
    // The & in the name is escaped as %26 so it does not end the body parameter.
    EXPECT_THAT(opened[0], HasSubstr("&body=Name: Ann %26 Bob%0A%0DFile Name: Ann-Qwyn.zip"));
    EXPECT_EQ("Program \"" + opened[0] + "\" in directory  was not successfully launched. Please contact support.",
              dialogs.Seen()[1].text);
}

TEST_F(UploadScreen, AServerThatNeverAnswersCanBeCancelledWhileTheScreenKeepsRunning) {
    auto silent = std::make_unique<SilentServer>();
    // No FtpPassive line is written, and the log below expects an active connect.
    WriteConfig("FtpHost=127.0.0.1\nFtpPort=" + std::to_string(silent->Port()) + "\nFtpPassword=" + kPassword +
                "\n");
    int ticks = 0;  // timer events handled while the upload waits for the server
    bool connecting = false;
    Open([&](TFormBackup& s) {
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, &s, [&] {
            if (!s.ActionRunning()) return;
            // Records whether the connecting message showed while the action ran.
            connecting = connecting || s.LblMsg->text() == QStringLiteral("Connecting to Brixel, Inc. website ...");
            // A while after the connection was opened, the user gives up.
            if (++ticks == 30) QTest::mouseClick(s.SBCancel, Qt::LeftButton);
        });
        // At 10 ms per tick, the 30th counted tick comes at least about 300 ms after the upload
        // started.
        ticker.start(10);
        dialogs.QueueAnswer(ui::DlgResult::Yes);
        dialogs.QueueAnswer(ui::DlgResult::Ok);
        // Upload returns only after the cancel, so ticks were handled during the wait, which shows
        // the screen's event loop kept running.
        Upload(s, QStringLiteral("Ann"));
        ticker.stop();
        ExpectIdle(s);
        EXPECT_EQ("", s.UploadState().UploadedFileName);
    });
    EXPECT_TRUE(connecting);
    EXPECT_GE(ticks, 30);
    EXPECT_EQ("The upload was cancelled.", Texts().back());
    EXPECT_EQ(ui::DlgType::Information, dialogs.Seen().back().type);
    // Only Connect is logged: the cancelled attempt never reaches Disconnect.
    EXPECT_EQ((std::vector<std::string>{"Connect brixel01 active"}), log.calls);
    // The silent server is torn down only after the screen has closed.
    silent.reset();
}

}  // namespace
}  // namespace qwyn::testing
