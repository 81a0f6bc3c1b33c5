#pragma once
// "Backup / Restore": the screen behind BackupMenu.

#include "frame/screen_frame.hpp"
#include "platform/db.hpp"
#include "platform/zip.hpp"

class QLabel;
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

    // Test seam: the packer backups use (null: the standard one).
    void SetPacker(zip::Packer* packer) { packer_ = packer; }

    db::Table PathTab;
    db::Query Qy1;
    db::Table WorkTab;
    db::Table WorkTab2;

    QToolButton* SBBackup = nullptr;
    QToolButton* SBRestore = nullptr;
    QLabel* LblBackupDate = nullptr;
    QLabel* LblBackupDest = nullptr;
    QLabel* LblBackupFileName = nullptr;
    QLabel* LblMsg = nullptr;
    QProgressBar* PBProgress = nullptr;
    // Room at the right of the upper area for the support panel.
    QWidget* SupportArea = nullptr;

protected:
    void LoadData() override;

private:
    // The last-backup labels from the current row of PathTab.
    void ShowLastBackup();

    zip::Packer* packer_ = nullptr;
    std::string lastDest_;      // the last backup's folder and file name, as the labels show them
    std::string lastFileName_;
};

}  // namespace qwyn
