#pragma once
// "Backup / Restore": the screen behind BackupMenu.

#include "frame/screen_frame.hpp"
#include "platform/db.hpp"

class QLabel;

namespace qwyn {

class TFormBackup : public TScreenFrame {
    Q_OBJECT
public:
    explicit TFormBackup(QWidget* owner);
    ~TFormBackup() override;

    // Gives the host's connection to the table and query components; opens none of them.
    void AttachConnection(const db::Connection* conn) override;

    db::Table PathTab;
    db::Query Qy1;
    db::Table WorkTab;
    db::Table WorkTab2;

    QLabel* LblMsg = nullptr;

protected:
    void LoadData() override;
};

}  // namespace qwyn
