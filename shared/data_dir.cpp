#include "shared/data_dir.hpp"

#include "platform/ascii.hpp"
#include "platform/file_swap.hpp"
#include "shared/backup_tables.hpp"

namespace qwyn {

bool IsBackupTableFile(const std::string& name) {
    for (const char* t : BackupTables)
        if (ascii::EqualsNoCase(name, std::string(t) + ".adt")) return true;
    return false;
}

void RecoverDataDir(const std::filesystem::path& dir) {
    try {
        swap::Recover(dir, IsBackupTableFile);
    } catch (const std::exception& e) {
        throw db::DbError(std::string("The data directory cannot be used: ") + e.what());
    }
}

db::Connection OpenDataDir(const std::filesystem::path& dir) {
    db::Connection conn(dir);
    RecoverDataDir(conn.DataDir());
    return conn;
}

}  // namespace qwyn
