#pragma once
// "Backup / Restore": the screen behind BackupMenu.

#include "frame/screen_frame.hpp"
#include "platform/db.hpp"
#include "platform/ftp.hpp"
#include "platform/ui/dialogs.hpp"
#include "platform/ui/launch.hpp"
#include "platform/zip.hpp"
#include "shared/config.hpp"
#include "shared/helpers.hpp"
#include "shared/upload.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QToolButton;
class QWidget;

namespace qwyn {

class TFormBackup : public TScreenFrame {
    Q_OBJECT
public:
    explicit TFormBackup(QWidget* owner);
    ~TFormBackup() override;

    // Gives the host's connection to the table and query components; opens none of them.
    void AttachConnection(const db::Connection* conn) override;

    void SBBackupClick(QObject* sender);
    void SBRestoreClick(QObject* sender);
    // Puts back the tables the last restore replaced (offered while they are kept).
    void SBUndoRestoreClick(QObject* sender);
    // Reads the archive's prefix and version from the first entry name holding an underscore.
    void AbUnZipper1ArchiveItemProgress(const std::string& storedName);
    // What the last restore's extraction read; kept while the library is loaded.
    static const std::string& ArchivePrefix();
    static const std::string& ArchiveVersion();
    // Test seam: runs before each table of a restore is prepared.
    void SetRestoreHook(std::function<void(std::size_t)> hook) { restoreHook_ = std::move(hook); }

    // Test seam: the packer backups use (null: the standard one).
    void SetPacker(zip::Packer* packer) { packer_ = packer; }

    // The support upload and e-mail (form_backup_upload.cpp).
    void SBUploadClick(QObject* sender);
    // The network steps of the upload, run on its worker: they touch no widget.
    bool ConnectToWebSite();
    // Changes to dir and returns its detailed listing.
    std::vector<std::string> ChangeDirectory(const std::string& dir);
    void IdFTP1Work(QObject* sender, WorkMode workMode, std::int64_t workCount);
    void IdFTP1Disconnected(QObject* sender);
    void LblEmailSupportClick(QObject* sender);
    // The upload state, which outlives the screen.
    SupportUploadState& UploadState() const { return LibraryUploadState(); }
    // Test seams: how the FTP client is made (null: libcurl's) and how the e-mail link is opened
    // (null: the desktop's opener).
    using FtpClientFactory = std::function<std::unique_ptr<ftp::FtpClient>()>;
    void SetFtpClientFactory(FtpClientFactory factory) { ftpFactory_ = std::move(factory); }
    void SetLauncher(LaunchOpener opener) { launcher_ = std::move(opener); }

    db::Table PathTab;
    db::Query Qy1;
    db::Table WorkTab;
    db::Table WorkTab2;

    QToolButton* SBBackup = nullptr;
    QToolButton* SBRestore = nullptr;
    QToolButton* SBUndoRestore = nullptr;  // enabled while a restore can be undone
    QLabel* LblBackupDate = nullptr;
    QLabel* LblBackupDest = nullptr;
    QLabel* LblBackupFileName = nullptr;
    QLabel* LblMsg = nullptr;
    QProgressBar* PBProgress = nullptr;
    // Room at the right of the upper area for the support panel.
    QWidget* SupportArea = nullptr;
    QWidget* Panel2 = nullptr;
    QLineEdit* EFName = nullptr;
    QToolButton* SBUpload = nullptr;
    QLabel* LblEmailSupport = nullptr;
    QListWidget* LBDirList = nullptr;  // never shown: the last directory listing
    std::unique_ptr<ftp::FtpClient> IdFTP1;  // made at the first connect

protected:
    void LoadData() override;

private:
    // The last-backup labels from the current row of PathTab.
    void ShowLastBackup();
    // Enables SBUndoRestore when the tables from before a restore are kept.
    void ShowUndoOffer();
    // The file dialog of a backup or a restore, starting from the last backup.
    ui::FileDialogOptions ArchiveDialog(const std::string& title) const;

    void BuildSupportPanel();
    void ResetSupportState();
    // The upload's last step: disconnects when connected. Never throws.
    void FinishUpload();
    ftp::FtpClient& FtpClient();

    zip::Packer* packer_ = nullptr;
    std::function<void(std::size_t)> restoreHook_;
    FtpClientFactory ftpFactory_;
    LaunchOpener launcher_ = ui::OpenWithDesktop;  // tests hand in one of their own
    SupportSettings support_;          // read at each upload
    Progress* uploadProgress_ = nullptr;  // the worker's, while an upload runs
    std::string lastDest_;      // the last backup's folder and file name, as the labels show them
    std::string lastFileName_;
};

}  // namespace qwyn
