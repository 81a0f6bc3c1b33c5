// The Backup / Restore screen's support panel: the upload of the last backup to the support server and
// the pre-filled e-mail to support.

#include "backup/form_backup.hpp"

#include "platform/cp1252.hpp"
#include "platform/ui/contrast.hpp"
#include "platform/ui/text.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QScopeGuard>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <filesystem>
#include <optional>
#include <system_error>

namespace qwyn {

namespace fs = std::filesystem;

namespace {

// The panel fills the right column's 241 pixels; each panel control is 225 wide, the 241 less the
// column layout's 8-pixel margins on both sides.
constexpr int kPanelWidth = 241;
constexpr int kInnerWidth = 225;

// Runs a function when the watched label is clicked, or activated from the keyboard.
class ClickFilter : public QObject {
public:
    // Parented to the watched label, so the filter is deleted with it.
    ClickFilter(QObject* parent, std::function<void()> onClick) : QObject(parent), onClick_(std::move(onClick)) {}

protected:
    // A left-button release, or Space, Return or Enter while the label has focus, runs the
    // function and is consumed; every other event passes on unchanged.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            onClick_();
            return true;
        }
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
                onClick_();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> onClick_;
};

// Given a height, the label wraps its text, grows to at least that height and keeps the text at
// its top left; with the default 0 it stays one line.
QLabel* PanelLabel(QWidget* parent, const char* name, const QString& text, int height = 0) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    l->setFixedWidth(kInnerWidth);
    if (height > 0) {
        l->setWordWrap(true);
        l->setMinimumHeight(height);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }
    return l;
}

// The TypeWriter hint lets Qt fall back to a monospaced face where Courier New is absent.
QFont CourierNew9(bool underline) {
    QFont f(QStringLiteral("Courier New"));
    f.setStyleHint(QFont::TypeWriter);
    f.setPointSize(9);
    f.setBold(true);
    f.setUnderline(underline);
    return f;
}

}  // namespace

void TFormBackup::BuildSupportPanel() {
    auto* area = new QVBoxLayout(SupportArea);
    area->setContentsMargins(0, 0, 0, 0);
    area->setSpacing(0);

    Panel2 = new QWidget(SupportArea);
    Panel2->setObjectName(QStringLiteral("Panel2"));
    Panel2->setFixedWidth(kPanelWidth);
    Panel2->setMinimumHeight(337);
    // Auto-fill is needed for the Window colour set below to be painted behind the panel.
    Panel2->setAutoFillBackground(true);
    QPalette pal = Panel2->palette();
    pal.setColor(QPalette::Window, QColor(192, 220, 192));  // clMoneyGreen
    // The panel's colour is fixed, so its text is too: the theme's would be white in a dark one.
    pal.setColor(QPalette::WindowText, Qt::black);
    Panel2->setPalette(pal);
    area->addWidget(Panel2);

    auto* col = new QVBoxLayout(Panel2);
    col->setContentsMargins(8, 8, 8, 8);
    col->setSpacing(6);

    QLabel* title = PanelLabel(Panel2, "Label9", QStringLiteral("Send Backup File To Support"));
    title->setFont(CourierNew9(true));
    col->addWidget(title);
    col->addWidget(PanelLabel(Panel2, "Label12",
                              QStringLiteral("Backup files may be transmitted via Internet to Brixel, Inc. in "
                                             "order to help resolve problems."),
                              43));
    col->addWidget(PanelLabel(Panel2, "Label13",
                              QStringLiteral("You must allow this program to transmit through your firewall."), 32));
    QLabel* yourName = PanelLabel(Panel2, "Label14", QStringLiteral("Your Name"));
    yourName->setFont(CourierNew9(false));
    col->addWidget(yourName);

    EFName = new QLineEdit(Panel2);
    EFName->setObjectName(QStringLiteral("EFName"));
    EFName->setFixedWidth(kInnerWidth);
    yourName->setBuddy(EFName);
    col->addWidget(EFName);
    col->addWidget(PanelLabel(Panel2, "Label15",
                              QStringLiteral("To send, enter your name in the above field. Please enter letters only."),
                              31));
    col->addWidget(PanelLabel(Panel2, "Label16",
                              QStringLiteral("Then, click the Upload button below and wait for the transmission to "
                                             "complete."),
                              38));

    SBUpload = new QToolButton(Panel2);
    SBUpload->setObjectName(QStringLiteral("SBUpload"));
    SBUpload->setText(QStringLiteral("Upload Backup File "));
    SBUpload->setAccessibleName(QStringLiteral("Upload Backup File"));  // the caption's trailing blank read aloud is noise
    SBUpload->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
    SBUpload->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    SBUpload->setFixedSize(153, 41);
    SBUpload->setCursor(Qt::PointingHandCursor);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(32, 0, 0, 0);  // 40 from the panel's edge
    buttonRow->addWidget(SBUpload);
    buttonRow->addStretch(1);
    col->addLayout(buttonRow);

    LblEmailSupport = PanelLabel(
        Panel2, "LblEmailSupport",
        QStringLiteral("Finally, click on this to send an e-mail to Support, telling them the problem."), 49);
    LblEmailSupport->setFont(CourierNew9(true));
    ui::KeepReadableText(LblEmailSupport, Qt::blue);
    LblEmailSupport->setCursor(Qt::PointingHandCursor);
    // Tab focus lets the keyboard reach the label, so the filter's Space, Return and Enter presses
    // can arrive.
    LblEmailSupport->setFocusPolicy(Qt::TabFocus);
    // The filter is owned by the label; its click goes through Guard like the buttons' clicks.
    LblEmailSupport->installEventFilter(
        new ClickFilter(LblEmailSupport, [this] { Guard([this] { LblEmailSupportClick(LblEmailSupport); }); }));
    col->addWidget(LblEmailSupport);
    col->addStretch(1);

    // Kept hidden; it receives the server's directory listing after each upload whose directory
    // change did not throw.
    LBDirList = new QListWidget(SupportArea);
    LBDirList->setObjectName(QStringLiteral("LBDirList"));
    LBDirList->setFixedWidth(kPanelWidth);
    LBDirList->hide();
    area->addWidget(LBDirList);

    // The name field comes first in the panel's tab order.
    setTabOrder(EFName, SBUpload);
    setTabOrder(SBUpload, LblEmailSupport);

    AddActionControl(SBUpload);
    AddActionControl(LblEmailSupport);
    connect(SBUpload, &QToolButton::clicked, this, [this] { Guard([this] { SBUploadClick(SBUpload); }); });
}

// Forgets any earlier upload: the connection flag goes false so the next upload connects afresh,
// and with UploadedFileName cleared the e-mail link refuses until a new upload succeeds.
void TFormBackup::ResetSupportState() {
    SupportUploadState& state = UploadState();
    state.FtpConnected = false;
    EFName->clear();
    state.UploadedFileName.clear();
}

// Made on first use, from the test factory when set, else libcurl's; its work, disconnect and
// cancel callbacks are wired once here and call back into this screen.
ftp::FtpClient& TFormBackup::FtpClient() {
    if (!IdFTP1) {
        IdFTP1 = ftpFactory_ ? ftpFactory_() : ftp::MakeCurlFtpClient();
        IdFTP1->SetOnWork([this](std::int64_t bytes) { IdFTP1Work(this, WorkMode::Write, bytes); });
        IdFTP1->SetOnDisconnected([this] { IdFTP1Disconnected(this); });
        IdFTP1->SetCancelCheck(CancelCheck());
    }
    return *IdFTP1;
}

void TFormBackup::SBUploadClick(QObject*) {
    RunAction(
        [this](Progress& progress) {
            SupportUploadState& state = UploadState();
            auto error = [this](const std::string& text) {
                Dialogs().Message(this, ui::DlgType::Error, text, ui::DlgButtons::Ok);
            };

            // Cleared first, so any failure below leaves the e-mail link refusing.
            state.UploadedFileName.clear();
            // lastFileName_ comes from the recorded backup row; empty means no backup has been
            // recorded.
            if (lastFileName_.empty()) {
                error("You must first take a backup.");
                return;
            }
            const std::string localPath = UploadLocalPath(lastDest_, lastFileName_);
            std::error_code ec;
            // The error-code overload keeps a missing or unreadable path from throwing; only an
            // existing path goes on.
            const fs::file_status found = fs::status(localPath, ec);
            if (!fs::exists(found)) {
                error("File \"" + cp1252::FromUtf8(localPath) + "\" does not exist.");
                return;
            }
            std::uintmax_t size = 0;
            // Only a regular file is sized; a directory or a size that cannot be read gives 0,
            // which IdFTP1Work then reports against.
            if (fs::is_regular_file(found)) size = fs::file_size(localPath, ec);
            state.UploadFileSize = ec ? 0 : static_cast<std::int64_t>(size);

            // The typed name is converted to CP1252; a blank name and one that UploadRemoteName
            // turns into an empty remote name get separate messages, both returning focus to the
            // field.
            const std::string typedName = ui::ToCp1252(EFName->text());
            if (NameIsBlank(typedName)) {
                error("Please enter your name.");
                EFName->setFocus();
                return;
            }
            const std::string remoteName = UploadRemoteName(typedName);
            if (remoteName.empty()) {
                error("Please enter your name using only letters.");
                EFName->setFocus();
                return;
            }

            // The support settings are reloaded for each upload; a non-empty problem text stops it
            // before any question is asked.
            support_ = Config::Load().Support();
            if (const std::string problem = support_.UploadProblem(); !problem.empty()) {
                error(problem);
                return;
            }

            if (Dialogs().Message(this, ui::DlgType::Confirmation,
                                  "This will transmit the backup file to Brixel, Inc. as \"" + remoteName +
                                      "\". Are you sure?",
                                  ui::DlgButtons::YesNoCancel) != ui::DlgResult::Yes)
                return;

            SetBusyCursor(true);
            progress.Step("Connecting to Brixel, Inc. website ...");
            // Every network step runs on the worker, so a server that never answers leaves the
            // screen painted and the upload cancellable. The client and the upload state belong to
            // the worker until it ends.
            enum class Outcome { NoConnection, DirError, PutError, Sent } outcome = Outcome::NoConnection;
            // The outcome starts as NoConnection, so a failed connect needs to set nothing; the
            // listing stays empty when the directory change throws.
            std::optional<std::vector<std::string>> listing;
            const std::string remoteDir = support_.ftpDirectory;
            RunInWorker(
                [&](Progress& p) {
                    // Every way out, an escaping error included, ends disconnected.
                    const auto finish = qScopeGuard([this] {
                        uploadProgress_ = nullptr;
                        FinishUpload();
                    });
                    // While set, IdFTP1Work reports transferred bytes to the worker's progress
                    // instead of writing the label.
                    uploadProgress_ = &p;
                    // A failed connect that was cancelled surfaces as the cancellation; otherwise
                    // the outcome stays NoConnection.
                    if (!ConnectToWebSite()) {
                        ThrowIfCancelled();
                        return;
                    }
                    try {
                        listing = ChangeDirectory(remoteDir);
                    } catch (const std::exception&) {
                        // The working directory decides below.
                    }
                    ThrowIfCancelled();
                    // The directory change is judged by the client's current directory, not by any
                    // exception: only an exact match with the configured directory goes on to the
                    // upload.
                    if (FtpClient().CurrentDir() != remoteDir) {
                        outcome = Outcome::DirError;
                        return;
                    }
                    p.Step("Uploading ...");
                    try {
                        // A store error that came from a cancel rethrows as the cancellation; any
                        // other becomes PutError.
                        StoreArchive(FtpClient(), localPath, UploadRemotePath(remoteDir, remoteName));
                    } catch (const std::exception&) {
                        ThrowIfCancelled();
                        outcome = Outcome::PutError;
                        return;
                    }
                    outcome = Outcome::Sent;
                },
                progress);
            // The listing reaches its widget only after the worker has ended.
            if (listing) {
                LBDirList->clear();
                for (const std::string& line : *listing) LBDirList->addItem(ui::FromCp1252(line));
            }
            SetBusyCursor(false);
            switch (outcome) {
                case Outcome::NoConnection:
                    // No TLS offered, a certificate refused, or the plain failure.
                    error(UploadState().ConnectProblem.empty()
                              ? std::string("Cannot connect to the Brixel, Inc. website. Please exit and try again later.")
                              : UploadState().ConnectProblem);
                    return;
                case Outcome::DirError:
                    error("Transmit not successful. (Dir change error)");
                    return;
                case Outcome::PutError:
                    error("Transmit not successful. (Put exception)");
                    return;
                case Outcome::Sent:
                    break;
            }
            progress.Step("Transmit Successful");
            // Recording the remote name is what lets the e-mail link proceed.
            state.UploadedFileName = remoteName;
            Dialogs().Message(this, ui::DlgType::Information, "Transmit successful.", ui::DlgButtons::Ok);
        },
        "The upload was cancelled.");
}

void TFormBackup::FinishUpload() {
    SupportUploadState& state = UploadState();
    // Nothing to close when no connect succeeded or no client was ever made.
    if (!state.FtpConnected || !IdFTP1) return;
    try {
        IdFTP1->Disconnect();
    } catch (...) {
        // Closing is all that is left to do; the client is closed either way.
    }
    // The flag is cleared only when the client reports itself closed; the disconnect callback can
    // also clear it.
    if (!IdFTP1->Connected()) state.FtpConnected = false;
}

bool TFormBackup::ConnectToWebSite() {
    SupportUploadState& state = UploadState();
    // An open connection from an earlier attempt is reused; otherwise the old problem text is
    // cleared and ConnectSupport may fill it.
    if (!state.FtpConnected) {
        // Runs on the action's worker: the screen shows the problem once the work is over.
        state.ConnectProblem.clear();
        state.FtpConnected = ConnectSupport(FtpClient(), support_, &state.ConnectProblem);
    }
    return state.FtpConnected;
}

std::vector<std::string> TFormBackup::ChangeDirectory(const std::string& dir) {
    ftp::FtpClient& client = FtpClient();
    // A failed change throws here, and the caller's check of the current directory decides; the
    // listing is read in ASCII mode.
    client.ChangeDir(dir);
    client.SetTransferType(ftp::TransferType::Ascii);
    return DetailedListing(client);
}

void TFormBackup::IdFTP1Work(QObject*, WorkMode, std::int64_t workCount) {
    // The byte count is set against the local file's size taken before the upload; with no worker
    // progress set, the message label is written and repainted at once.
    const std::int64_t size = UploadState().UploadFileSize;
    if (uploadProgress_) {
        ReportWork(*uploadProgress_, workCount, size);
        return;
    }
    LblMsg->setText(ui::FromCp1252(WorkProgressText(workCount, size)));
    LblMsg->repaint();
}

// Marks the connection gone, so the next upload connects again.
void TFormBackup::IdFTP1Disconnected(QObject*) { UploadState().FtpConnected = false; }

void TFormBackup::LblEmailSupportClick(QObject*) {
    // The label takes clicks through its own filter; while an action runs the upload state is the worker's.
    if (ActionRunning()) return;
    const SupportUploadState& state = UploadState();
    // The link needs the remote name that the last successful upload recorded.
    if (state.UploadedFileName.empty()) {
        Dialogs().Message(this, ui::DlgType::Error, "No file has been uploaded.", ui::DlgButtons::Ok);
        return;
    }
    // Mail settings are reloaded at each click; a non-empty problem text stops the link.
    const SupportSettings settings = Config::Load().Support();
    if (const std::string problem = settings.MailProblem(); !problem.empty()) {
        Dialogs().Message(this, ui::DlgType::Error, problem, ui::DlgButtons::Ok);
        return;
    }
    // The link carries the support address, the uploaded file's remote name and the name in the
    // field, converted to CP1252.
    const std::string link =
        SupportMailLink(settings.mailAddress, state.UploadedFileName, ui::ToCp1252(EFName->text()));
    // Opens the link with launcher_, the desktop opener unless a test set another; a failure's
    // text is shown as an error.
    LaunchProgram(
        link, "", "",
        [this](const std::string& text) { Dialogs().Message(this, ui::DlgType::Error, text, ui::DlgButtons::Ok); },
        launcher_);
}

}  // namespace qwyn
