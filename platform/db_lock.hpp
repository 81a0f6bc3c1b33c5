#pragma once
// Who has a table open. SQLite only locks during transactions, so "open" and "open exclusively"
// are kept as flock locks on a lock file named after the table file (its name in lower case, as
// tables are named), not its inode: a table keeps its lock while a new file is renamed into its
// place. The lock files live with the data, in the folder ".qwyn-locks" of the table's folder, so
// every process of every user who can open the tables sees them, whatever its environment. They
// are not the table files themselves: closing any descriptor of a table file would drop SQLite's
// own POSIX locks on it.

#include "platform/unique_fd.hpp"

#include <filesystem>
#include <string>

namespace qwyn::db {

// The folder of the lock files of a data directory: "<dir>/.qwyn-locks".
std::filesystem::path LockFolder(const std::filesystem::path& dataDir);

class FileLock {
public:
    // Throws DbError worded with display ("Table Path.adt") when the lock cannot be had, naming the
    // lock file and the cause: not a plain file (a link, a pipe), not to be opened, held by another.
    // A shared lock where no lock file is and none can be made (a user with read access only) is
    // taken as granted: such a user cannot change the tables either.
    FileLock(const std::filesystem::path& file, bool exclusive, const std::string& display);

private:
    UniqueFd fd_;
};

}  // namespace qwyn::db
