#pragma once
// Opening a data directory: a replacement of its tables cut short (a restore or undo killed
// half-way) is finished or undone before anyone reads a table.

#include "platform/db.hpp"

#include <filesystem>
#include <string>

namespace qwyn {

// Whether name is the file name of one of BackupTables ("Detail.adt"), letter case aside.
bool IsBackupTableFile(const std::string& name);

// Finishes or undoes a replacement cut short. Throws db::DbError, changing nothing, when what is
// found there is not to be followed (see swap::Recover).
void RecoverDataDir(const std::filesystem::path& dir);

// The connection to a data directory, after recovery. Throws db::DbError, also for a folder that
// holds none of the tables.
db::Connection OpenDataDir(const std::filesystem::path& dir);

}  // namespace qwyn
