#pragma once
// Who has a table open. SQLite only locks during transactions, so "open" and "open exclusively"
// are kept as flock locks on a lock file named after the table file's path (its folder resolved,
// its name in lower case, as tables are named), not its inode: a table keeps its lock while a new
// file is renamed into its place. The lock file lives outside the data directory: closing any
// descriptor of the table file itself would drop SQLite's own POSIX locks on it.

#include "platform/unique_fd.hpp"

#include <filesystem>
#include <string>

namespace qwyn::db {

class FileLock {
public:
    // Throws DbError worded with display ("Table Path.adt") when the lock cannot be had.
    FileLock(const std::filesystem::path& file, bool exclusive, const std::string& display);

private:
    UniqueFd fd_;
};

}  // namespace qwyn::db
