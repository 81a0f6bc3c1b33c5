#include "platform/db_lock.hpp"

#include "platform/ascii.hpp"
#include "platform/db.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qwyn::db {

namespace fs = std::filesystem;

namespace {

// The lock folder, opened without following links; made with the data directory's own
// permissions, so that everyone who may write the tables may also lock them.
UniqueFd OpenLockFolder(const fs::path& dataDir, bool create) {
    const fs::path folder = LockFolder(dataDir);
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd || !create || errno != ENOENT) return fd;
    struct stat dirSt {};
    if (::stat(dataDir.c_str(), &dirSt) != 0) return fd;
    if (::mkdir(folder.c_str(), 0700) == 0) {
        // Under the umask the folder may come out narrower than the data directory it serves.
        (void)::chmod(folder.c_str(), dirSt.st_mode & 0777);
    } else if (errno != EEXIST) {
        return fd;
    }
    fd.Reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd;
}

}  // namespace

fs::path LockFolder(const fs::path& dataDir) { return dataDir / ".qwyn-locks"; }

FileLock::FileLock(const fs::path& file, bool exclusive, const std::string& display) {
    std::error_code ec;
    const fs::path dataDir = fs::absolute(file, ec).parent_path();
    if (ec) throw DbError(display + " cannot be opened: " + ec.message());
    const std::string name = ascii::Lower(file.filename().string()) + ".lock";
    UniqueFd folder = OpenLockFolder(dataDir, true);
    if (!folder) {
        const int err = errno;
        if (!exclusive && (err == EACCES || err == EROFS || err == EPERM)) return;
        throw DbError(display + " cannot be opened: the lock folder " + LockFolder(dataDir).string() +
                      " cannot be used (" + std::strerror(err) + ")");
    }
    // Lock files hold nothing; whoever can open the table must be able to open its lock file too.
    fd_.Reset(::openat(folder.Get(), name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
    if (fd_) {
        struct stat st {};
        if (::fstat(fd_.Get(), &st) != 0 || !S_ISREG(st.st_mode)) fd_.Close();
        else if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0644) (void)::fchmod(fd_.Get(), 0644);
    }
    if (!fd_) {
        const int err = errno;
        if (!exclusive && (err == EACCES || err == EROFS || err == EPERM)) return;
        throw DbError(display + " cannot be opened: the lock file " + (LockFolder(dataDir) / name).string() +
                      " cannot be used (" + std::strerror(err) + ")");
    }
    if (::flock(fd_.Get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        fd_.Close();
        throw DbError(exclusive ? display + " cannot be opened exclusively: it is in use by another user"
                                : display + " cannot be opened: another user has it open exclusively");
    }
}

}  // namespace qwyn::db
