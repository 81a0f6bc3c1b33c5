/*
 * Runs the backup screen through RunScreen, pairing the backup record copy with a factory for a
 * parentless TFormBackup.
 */
#include "library/entry_points.hpp"

#include "backup/form_backup.hpp"

namespace qwyn::library {

bool RunBackupMenu(QwynConnection** connection, THostRec* hostRec, std::string* why) {
    const ScreenKind kind{
        &BackupRecord(),
        [] { return std::make_unique<TFormBackup>(nullptr); },
    };
    return RunScreen(kind, connection, hostRec, why);
}

}  // namespace qwyn::library
