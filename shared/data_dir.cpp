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
    // A folder with none of the tables is not a data directory: nothing, not even a lock, is made there.
    bool any = false;
    std::error_code ec;
    for (const char* t : BackupTables) any = any || std::filesystem::is_regular_file(conn.TableFile(t), ec);
    if (!any)
        throw db::DbError("The folder " + conn.DataDir().string() +
                          " is not a data directory: it holds none of the tables (such as Detail.adt).");
    return conn;
}

}  // namespace qwyn
