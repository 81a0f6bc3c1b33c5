/*
 * Shows the window that calls the library's two entry points and keeps the host record from call
 * to call. The constructor loads the record from a file in the data directory and shows its
 * fields. Each button click fills in the data folder, help folder and program version, hands the
 * connection and record to the chosen entry point, writes the record back without the logon
 * password, and redraws the field list. rec_ is the state all these steps share, and fields_ must
 * exist before ShowFields runs.
 */
#include "host/host_window.hpp"

#include "frame/hostrec.hpp"
#include "platform/ui/keys.hpp"
#include "platform/ui/text.hpp"

#include <QAbstractButton>
#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QVBoxLayout>

#include <cstddef>
#include <cstring>

namespace qwyn::host {

namespace fs = std::filesystem;

namespace {

// The record file's name, joined to the data directory by RecordPath.
constexpr const char* kRecordFile = "QwynHost.rec";

// The record's texts, shown as Unicode.
template <std::size_t N>
QString GetShort(const std::uint8_t (&field)[N]) {
    return qwyn::ui::FromCp1252(qwyn::GetShortString(field));
}

}  // namespace

HostWindow::HostWindow(EntryPoint defaultsMenu, EntryPoint backupMenu, QwynConnection* conn, Options opt,
                       fs::path helpDir)
    : defaultsMenu_(defaultsMenu), backupMenu_(backupMenu), conn_(conn), opt_(std::move(opt)),
      helpDir_(std::move(helpDir)) {
    setWindowTitle(QStringLiteral("Qwyn demo host"));
    auto* layout = new QVBoxLayout(this);
    // opt_.version must hold a value: it is dereferenced here and again in Call.
    layout->addWidget(new QLabel(QStringLiteral("Data directory: %1\nProgram version: %2")
                                     .arg(QString::fromLocal8Bit(opt_.dataDir.c_str()),
                                          QString::fromLocal8Bit(opt_.version->c_str()))));
    auto* buttons = new QHBoxLayout;
    // A doubled ampersand shows one literal "&"; the single one before the first letter marks the
    // Alt shortcut.
    auto* defaults = new QPushButton(QStringLiteral("&Defaults && Settings"));
    auto* backup = new QPushButton(QStringLiteral("&Backup / Restore"));
    defaults->setObjectName(QStringLiteral("BtnDefaults"));
    backup->setObjectName(QStringLiteral("BtnBackup"));
    buttons->addWidget(defaults);
    buttons->addWidget(backup);
    layout->addLayout(buttons);
    auto* box = new QGroupBox(QStringLiteral("Record fields returned by the last call"));
    fields_ = new QLabel;
    fields_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    fields_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->addWidget(fields_);
    layout->addWidget(box, 1);
    // With this window as the context object, the connection ends when the window is destroyed, so
    // the captured pointer is never used after that.
    connect(defaults, &QPushButton::clicked, this, [this] { Call(defaultsMenu_); });
    connect(backup, &QPushButton::clicked, this, [this] { Call(backupMenu_); });
    // Loaded before ShowFields so that the first display shows the stored values.
    LoadRecord();
    ShowFields(QStringLiteral("(no call yet)"));
}

void HostWindow::keyPressEvent(QKeyEvent* event) {
    if (qwyn::ui::PressFocusedButton(this, event)) return;
    QWidget::keyPressEvent(event);
}

fs::path HostWindow::RecordPath() const { return fs::path(opt_.dataDir) / kRecordFile; }

void HostWindow::LoadRecord() {
    // Zeroing first means a missing or unreadable file leaves an all-zero record. A file whose
    // size differs from sizeof rec_ is not read at all.
    std::memset(&rec_, 0, sizeof rec_);
    QFile f(QString::fromLocal8Bit(RecordPath().c_str()));
    if (f.open(QIODevice::ReadOnly) && f.size() == static_cast<qint64>(sizeof rec_))
        f.read(reinterpret_cast<char*>(&rec_), sizeof rec_);
}

void HostWindow::SaveRecord() {
    // Cleared on a copy, so the record in memory keeps the password for the display and for the
    // next call.
    THostRec stored = rec_;
    // The logon password comes back in clear; the host keeps it nowhere on disk.
    std::memset(stored.LogonPassword, 0, sizeof stored.LogonPassword);
    // QSaveFile writes to a temporary file and replaces the record only on commit, so a failed
    // write leaves the old file as it was.
    QSaveFile f(QString::fromLocal8Bit(RecordPath().c_str()));
    if (!f.open(QIODevice::WriteOnly) ||
        f.write(reinterpret_cast<const char*>(&stored), sizeof stored) != static_cast<qint64>(sizeof stored) ||
        !f.commit())
        QMessageBox::warning(this, windowTitle(),
                             QStringLiteral("The host record could not be saved: %1").arg(f.errorString()));
}

void HostWindow::Call(EntryPoint entry) {
    // Set before every call, so the library sees the current paths and version whatever the loaded
    // file held.
    qwyn::SetShortString(rec_.DataFolder, opt_.dataDir);
    qwyn::SetShortString(rec_.HelpFolder, helpDir_.string());
    qwyn::SetShortString(rec_.ProgVersion, *opt_.version);
    entry(&conn_, &rec_);
    // Saved after every call, so the fields the library returned are there at the next start.
    SaveRecord();
    ShowFields(QString());
}

void HostWindow::ShowFields(const QString& note) {
    int32_t taxYear;
    // Copied by memcpy from the field's offset rather than read as a member, so the read does not
    // depend on the field's alignment.
    std::memcpy(&taxYear, reinterpret_cast<const std::uint8_t*>(&rec_) + offsetof(THostRec, DefTaxYear), 4);
    const auto yesNo = [](std::uint8_t b) { return b ? QStringLiteral("Yes") : QStringLiteral("No"); };
    // Call passes an empty note, which adds no heading line.
    QString text = note.isEmpty() ? QString() : note + QStringLiteral("\n\n");
    text += QStringLiteral(
                "ColorsChanged: %1\nColFormSel: %2\nColMainSel: %3\nColSubSel: %4\nColElementSel: %5\n"
                "ColSubElementSel: %6\nAutoAddLookups: %7\nLookForUpdates: %8\nRequireLogon: %9\n")
                .arg(yesNo(rec_.ColorsChanged), GetShort(rec_.ColFormSel), GetShort(rec_.ColMainSel),
                     GetShort(rec_.ColSubSel), GetShort(rec_.ColElementSel), GetShort(rec_.ColSubElementSel),
                     yesNo(rec_.AutoAddLookups), yesNo(rec_.LookForUpdates), yesNo(rec_.RequireLogon));
    // Only the first byte is tested, and the password itself is never shown.
    text += QStringLiteral("WebLinkShowLogon: %1\nDefTaxYear: %2\nLogonPassword: %3\nDefIESortField: %4")
                .arg(yesNo(rec_.WebLinkShowLogon), QString::number(taxYear),
                     rec_.LogonPassword[0] ? QStringLiteral("(set)") : QStringLiteral("(empty)"),
                     GetShort(rec_.DefIESortField));
    fields_->setText(text);
}

}  // namespace qwyn::host
