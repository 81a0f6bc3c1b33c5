/*
 * Builds the Backup / Restore screen and runs its Backup action. The constructor lays out three
 * action buttons, a grid of last-backup labels, a message and progress row, and a fixed-width
 * column at the right that BuildSupportPanel fills; each button click runs its handler inside
 * Guard. LoadData reads the BACKUP setting row into PathTab and shows it through ShowLastBackup,
 * which also keeps the folder and file name in lastDest_ and lastFileName_. ArchiveDialog starts
 * its file dialog from those two strings, and the Backup click rereads the recorded row once the
 * copy is done.
 */
#include "backup/form_backup.hpp"

#include "platform/cp1252.hpp"
#include "platform/ui/contrast.hpp"
#include "platform/ui/text.hpp"
#include "shared/backup.hpp"
#include "shared/config.hpp"
#include "shared/helpers.hpp"
#include "shared/settings.hpp"

#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <filesystem>

namespace qwyn {

namespace fs = std::filesystem;

namespace {

// Makes one of the large screen buttons: the hint serves as both tooltip and status-bar tip, the
// icon comes from the parent's current style, and the bold text sits under a 32x32 icon with at
// least 110x70 pixels of room.
QToolButton* MakeActionButton(QWidget* parent, const char* name, const QString& caption, const QString& hint,
                              QStyle::StandardPixmap icon) {
    auto* b = new QToolButton(parent);
    b->setObjectName(QLatin1String(name));
    b->setText(caption);
    b->setToolTip(hint);
    b->setStatusTip(hint);
    b->setCursor(Qt::PointingHandCursor);
    b->setIcon(parent->style()->standardIcon(icon));
    b->setIconSize(QSize(32, 32));
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    b->setMinimumSize(110, 70);
    QFont f = b->font();
    f.setBold(true);
    b->setFont(f);
    return b;
}

// A null name leaves the object name unset; the default colour is invalid, so a label made without
// one skips ui::KeepReadableText and keeps the palette's text colour.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, const QColor& colour = QColor()) {
    auto* l = new QLabel(text, parent);
    if (name) l->setObjectName(QLatin1String(name));
    if (colour.isValid()) ui::KeepReadableText(l, colour);
    return l;
}

}  // namespace

// PathTab only gets its table name here; its connection arrives through AttachConnection.
TFormBackup::TFormBackup(QWidget* owner) : TScreenFrame(owner, QStringLiteral("Backup / Restore"), 160, false) {
    setObjectName(QStringLiteral("FormBackup"));
    PathTab.SetTableName("Path.adt");

    auto* outer = new QHBoxLayout(ClientArea());
    outer->setContentsMargins(16, 12, 16, 12);
    auto* left = new QVBoxLayout;
    outer->addLayout(left, 1);

    auto* buttons = new QHBoxLayout;
    SBBackup = MakeActionButton(ClientArea(), "SBBackup", QStringLiteral("Backup"), QStringLiteral("Back up the files"),
                                QStyle::SP_DialogSaveButton);
    SBRestore = MakeActionButton(ClientArea(), "SBRestore", QStringLiteral("Restore"),
                                 QStringLiteral("Restore the files"), QStyle::SP_BrowserReload);
    SBUndoRestore = MakeActionButton(ClientArea(), "SBUndoRestore", QStringLiteral("Undo Last Restore"),
                                     QStringLiteral("Put back the data as it was before the last restore"),
                                     QStyle::SP_ArrowBack);
    // Starts disabled; ShowUndoOffer enables it when LoadData or a restore finds kept tables.
    SBUndoRestore->setEnabled(false);
    buttons->addWidget(SBBackup);
    buttons->addSpacing(16);
    buttons->addWidget(SBRestore);
    buttons->addSpacing(16);
    buttons->addWidget(SBUndoRestore);
    buttons->addStretch(1);
    left->addLayout(buttons);
    left->addSpacing(20);

    auto* last = new QGridLayout;
    const QColor blue(Qt::blue);
    QLabel* heading = MakeLabel(ClientArea(), "LblLastBackup", QStringLiteral("Last Backup"));
    QFont hf = heading->font();
    hf.setBold(true);
    hf.setUnderline(true);
    heading->setFont(hf);
    // The heading spans both columns; captions go in column 0 and values in column 1, the only
    // column that stretches.
    last->addWidget(heading, 0, 0, 1, 2);
    last->addWidget(MakeLabel(ClientArea(), "LblWhen", QStringLiteral("When")), 1, 0);
    last->addWidget(MakeLabel(ClientArea(), "LblDestination", QStringLiteral("Destination")), 2, 0);
    last->addWidget(MakeLabel(ClientArea(), "LblFileName", QStringLiteral("File Name")), 3, 0);
    LblBackupDate = MakeLabel(ClientArea(), "LblBackupDate", QString(), blue);
    LblBackupDest = MakeLabel(ClientArea(), "LblBackupDest", QString(), blue);
    LblBackupFileName = MakeLabel(ClientArea(), "LblBackupFileName", QString(), blue);
    for (QLabel* l : {LblBackupDate, LblBackupDest, LblBackupFileName})
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    last->addWidget(LblBackupDate, 1, 1);
    last->addWidget(LblBackupDest, 2, 1);
    last->addWidget(LblBackupFileName, 3, 1);
    last->setColumnStretch(1, 1);
    last->setHorizontalSpacing(12);
    left->addLayout(last);
    left->addSpacing(20);

    auto* progress = new QHBoxLayout;
    LblMsg = MakeLabel(ClientArea(), "LblMsg", QString(), QColor(0, 128, 0));
    // A fixed width keeps the progress bar and the controls after it in place whatever the
    // message's length.
    LblMsg->setFixedWidth(497);
    QFont mf = LblMsg->font();
    mf.setBold(true);
    LblMsg->setFont(mf);
    PBProgress = new QProgressBar(ClientArea());
    PBProgress->setObjectName(QStringLiteral("PBProgress"));
    PBProgress->setTextVisible(false);
    PBProgress->setFixedWidth(160);
    progress->addWidget(LblMsg);
    progress->addWidget(PBProgress);
    progress->addWidget(SBCancel);
    progress->addStretch(1);
    left->addLayout(progress);
    left->addStretch(1);

    // The right column is 241 pixels wide, matching the support panel's kPanelWidth, and stays at
    // the top of the row.
    SupportArea = new QWidget(ClientArea());
    SupportArea->setObjectName(QStringLiteral("SupportArea"));
    SupportArea->setFixedWidth(241);
    outer->addWidget(SupportArea, 0, Qt::AlignTop);

    // Must come after SupportArea exists, since the panel is laid into it.
    BuildSupportPanel();

    SetProgressDisplay(LblMsg, PBProgress);
    AddActionControl(SBBackup);
    AddActionControl(SBRestore);
    AddActionControl(SBUndoRestore);
    connect(SBBackup, &QToolButton::clicked, this, [this] { Guard([this] { SBBackupClick(SBBackup); }); });
    connect(SBRestore, &QToolButton::clicked, this, [this] { Guard([this] { SBRestoreClick(SBRestore); }); });
    connect(SBUndoRestore, &QToolButton::clicked, this,
            [this] { Guard([this] { SBUndoRestoreClick(SBUndoRestore); }); });
}

TFormBackup::~TFormBackup() = default;

void TFormBackup::AttachConnection(const db::Connection* conn) {
    PathTab.SetConnection(conn);
    Qy1.SetConnection(conn);
    WorkTab.SetConnection(conn);
    WorkTab2.SetConnection(conn);
}

ui::FileDialogOptions TFormBackup::ArchiveDialog(const std::string& title) const {
    ui::FileDialogOptions dlg;
    dlg.title = title;
    dlg.defaultExt = "ZIP";
    dlg.filter = "ZIP Files (*.ZIP)|*.ZIP|All Files (*.*)|*.*";
    // The last backup's name and folder, else the default name in the data directory.
    dlg.fileName = lastFileName_.empty() ? std::string("QwynBackup.zip") : lastFileName_;
    // With no backup recorded both strings are empty, so the dialog offers QwynBackup.zip in the
    // connection's data directory; after a backup recorded as folder /data/arch and file Mon.zip
    // it offers Mon.zip in /data/arch. With neither a folder nor a connection the starting folder
    // stays empty.
    dlg.initialDir = lastDest_.empty() && AdsConn() ? AdsConn()->DataDir().string() : lastDest_;
    return dlg;
}

void TFormBackup::ShowLastBackup() {
    // The row holds the archive's path as the file system names it.
    lastDest_ = PathTab.FieldByName("Path_Path").AsString();
    lastFileName_ = PathTab.FieldByName("Path_FileName").AsString();
    LblBackupDest->setText(QFile::decodeName(QByteArray::fromStdString(lastDest_)));
    LblBackupFileName->setText(QFile::decodeName(QByteArray::fromStdString(lastFileName_)));
    // A run date of 0 shows "* Never *"; any other value is formatted as mm/dd/yyyy and converted
    // from CP1252 for the label.
    const double runDate = PathTab.FieldByName("Path_RunDate").AsFloat();
    LblBackupDate->setText(runDate == 0 ? QStringLiteral("* Never *")
                                        : ui::FromCp1252(FormatDateOrBlank("mm/dd/yyyy", runDate)));
}

void TFormBackup::LoadData() {
    SetBusyCursor(true);
    DisplayMessage(this, "Opening Files...", true);
    LblMsg->clear();
    // Reads the system user's BACKUP setting row into PathTab for ShowLastBackup.
    GetSettingRow(kSysUser, "BACKUP", "", "", 0, true, PathTab);
    ShowLastBackup();
    // Closing comes after ShowLastBackup because that reads the current row.
    PathTab.Close();
    // Each load clears the name field and the upload state, then sets the undo button from the
    // kept tables.
    ResetSupportState();
    ShowUndoOffer();
}

void TFormBackup::SBBackupClick(QObject*) {
    RunAction([this](Progress& progress) {
        // The screen's tables are closed before the dialog and the copy; a dismissed save dialog
        // ends the action without a message.
        PathTab.Close();
        WorkTab.Close();
        WorkTab2.Close();

        const std::optional<std::string> chosen = Dialogs().SaveFile(this, ArchiveDialog("Name for Backup ZIP File"));
        if (!chosen) return;

        SetBusyCursor(true);
        BackupOptions options;
        options.archive = *chosen;
        // The program's version and the saved password and encryption are read afresh for each
        // backup.
        options.progVersion = GetShortString(HostRec().ProgVersion);
        options.password = Config::Load().ArchivePassword();
        options.encryption = Config::Load().Encryption();
        options.packer = packer_;
        // The work runs off this thread, so the screen repaints while a large table is copied. A
        // cancel stops it at its next report: the packer leaves nothing new (an older archive of
        // that name stays) and the table copies are deleted.
        try {
            RunInWorker([&](Progress& p) { RunBackup(*AdsConn(), WorkTab, PathTab, options, p); }, progress);
        } catch (const ActionCancelled&) {
            // A cancel that comes after the backup was recorded is too late: the archive is complete.
            if (!PathTab.Active()) throw;
        }
        // Rereads the labels and lastDest_/lastFileName_ from the row RunBackup left in PathTab,
        // so the next restore or upload starts from this archive.
        ShowLastBackup();

        LblMsg->clear();
        SetBusyCursor(false);
        // The chosen path is UTF-8 and is converted to CP1252 for the message.
        Dialogs().Message(this, ui::DlgType::Information, BackupDoneMessage(cp1252::FromUtf8(*chosen)),
                          ui::DlgButtons::Ok);
    }, "The backup was cancelled.");
}

}  // namespace qwyn
