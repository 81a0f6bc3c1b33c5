#include "backup/form_backup.hpp"

#include "shared/settings.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace qwyn {

TFormBackup::TFormBackup(QWidget* owner) : TScreenFrame(owner, QStringLiteral("Backup / Restore"), 160, false) {
    setObjectName(QStringLiteral("FormBackup"));
    PathTab.SetTableName("Path.adt");
    auto* layout = new QVBoxLayout(ClientArea());
    LblMsg = new QLabel(ClientArea());
    LblMsg->setObjectName(QStringLiteral("LblMsg"));
    layout->addWidget(LblMsg);
    layout->addStretch(1);
}

TFormBackup::~TFormBackup() = default;

void TFormBackup::AttachConnection(const db::Connection* conn) {
    PathTab.SetConnection(conn);
    Qy1.SetConnection(conn);
    WorkTab.SetConnection(conn);
    WorkTab2.SetConnection(conn);
}

void TFormBackup::LoadData() {
    SetBusyCursor(true);
    DisplayMessage(this, "Opening Files...", true);
    GetSettingRow(kSysUser, "BACKUP", "", "", 0, true, PathTab);
    PathTab.Close();
}

}  // namespace qwyn
