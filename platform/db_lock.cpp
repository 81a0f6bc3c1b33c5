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
// permissions, so that everyone who may write the tables may also lock them. On failure, err is
// the errno of the call that failed.
UniqueFd OpenLockFolder(const fs::path& dataDir, int& err) {
    const fs::path folder = LockFolder(dataDir);
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd || errno != ENOENT) {
        err = errno;
        return fd;
    }
    struct stat dirSt {};
    if (::stat(dataDir.c_str(), &dirSt) != 0) {
        err = errno;
        return fd;
    }
    if (::mkdir(folder.c_str(), 0700) == 0) {
        // Under the umask the folder may come out narrower than the data directory it serves.
        (void)::chmod(folder.c_str(), dirSt.st_mode & 0777);
    } else if (errno != EEXIST) {
        err = errno;
        return fd;
    }
    fd.Reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    err = errno;
    return fd;
}

// A user who may only read the data directory cannot make a lock file, nor change a table: a shared
// lock is granted without one. Only when there is none: a lock file or folder that is there but
// cannot be opened (another user made it unreadable) would otherwise let a reader past a restore.
bool GrantedWithoutFile(bool exclusive, int err, int at, const char* name) {
    if (exclusive || (err != EACCES && err != EROFS && err != EPERM)) return false;
    struct stat st {};
    return ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

std::string Cause(int err) { return err == ELOOP ? "it is a symbolic link" : std::strerror(err); }

}  // namespace

fs::path LockFolder(const fs::path& dataDir) { return dataDir / ".qwyn-locks"; }

FileLock::FileLock(const fs::path& file, bool exclusive, const std::string& display) {
    std::error_code ec;
    const fs::path dataDir = fs::absolute(file, ec).parent_path();
    if (ec) throw DbError(display + " cannot be opened: " + ec.message());
    const std::string name = ascii::Lower(file.filename().string()) + ".lock";
    int err = 0;
    UniqueFd folder = OpenLockFolder(dataDir, err);
    if (!folder) {
        if (GrantedWithoutFile(exclusive, err, AT_FDCWD, LockFolder(dataDir).c_str())) return;
        throw DbError(display + " cannot be opened: the lock folder " + LockFolder(dataDir).string() +
                      " cannot be used (" + Cause(err) + ")");
    }
    const fs::path shown = LockFolder(dataDir) / name;
    const auto unusable = [&](const std::string& why) {
        return DbError(display + " cannot be opened: the lock file " + shown.string() + " cannot be used (" + why + ")");
    };
    // Lock files hold nothing; whoever can open the table must be able to open its lock file too.
    // Never blocking: a pipe planted under the name opens at once and is refused below.
    fd_.Reset(::openat(folder.Get(), name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
    if (!fd_) {
        err = errno;
        if (GrantedWithoutFile(exclusive, err, folder.Get(), name.c_str())) return;
        throw unusable(Cause(err));
    }
    struct stat st {};
    if (::fstat(fd_.Get(), &st) != 0) throw unusable(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw unusable("it is not a plain file");
    if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0644) (void)::fchmod(fd_.Get(), 0644);
    if (::flock(fd_.Get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        err = errno;
        fd_.Close();
        if (err != EWOULDBLOCK) throw unusable(std::strerror(err));
        throw DbError(exclusive ? display + " cannot be opened exclusively: it is in use by another user"
                                : display + " cannot be opened: another user has it open exclusively");
    }
}

}  // namespace qwyn::db
