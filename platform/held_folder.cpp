/*
 * Opens folders by handle and then works inside them only through that handle. Each HeldFolder
 * opens its path without following a link in the last component and refuses a folder owned by
 * another user. It records the folder's device and inode so that StillAt can later tell whether
 * the path still leads there. Files are created and removed relative to the handle with the *at
 * calls, and removal walks into subfolders the same way, so it follows no link it meets.
 */
#include "platform/held_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qwyn::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::runtime_error Unusable(const fs::path& path, const std::string& why) {
    return std::runtime_error("The folder \"" + path.string() + "\" cannot be used: " + why + ".");
}

// Why `name` in `at` did not open as a folder: a link (O_NOFOLLOW, or O_DIRECTORY first), another
// kind of file, or the error itself.
std::string OpenFailure(int at, const char* name, int err) {
    // With O_NOFOLLOW a link in the last component fails with ELOOP, and with O_DIRECTORY the
    // error may be ENOTDIR instead, so fstatat without following tells a link from a plain
    // non-folder. Example: a link named work gives "it is a symbolic link", and a regular file
    // gives "it is not a folder".
    if (err == ELOOP || err == ENOTDIR) {
        struct stat st {};
        if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return "it is a symbolic link";
        if (err == ENOTDIR) return "it is not a folder";
    }
    return std::strerror(err);
}

struct DirClose {
    void operator()(DIR* d) const { ::closedir(d); }
};

bool RemoveAt(int at, const char* name) {
    // A name that is already gone counts as removed. For a folder, unlinkat without AT_REMOVEDIR
    // fails with EISDIR or EPERM, depending on the system, and only then is the folder emptied.
    if (::unlinkat(at, name, 0) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    // O_NOFOLLOW and O_DIRECTORY keep a link put in place since the failed unlink from being
    // entered.
    const int fd = ::openat(at, name, kFolderFlags);
    if (fd < 0) return false;
    // Once fdopendir succeeds the DIR owns fd and closedir releases it; when it fails, fd must
    // still be closed here.
    std::unique_ptr<DIR, DirClose> dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return false;
    }
    // All names are gathered before any is removed, so the stream is never read while its folder
    // changes.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir.get()))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    bool all = true;
    // The recursive call comes before "&& all", so every entry is tried even after one has failed.
    for (const std::string& n : names) all = RemoveAt(::dirfd(dir.get()), n.c_str()) && all;
    return ::unlinkat(at, name, AT_REMOVEDIR) == 0 && all;
}

}  // namespace

HeldFolder::HeldFolder(const fs::path& path) : path_(path) {
    fd_.Reset(::open(path.c_str(), kFolderFlags));
    if (!fd_) throw Unusable(path, OpenFailure(AT_FDCWD, path.c_str(), errno));
    struct stat st {};
    if (::fstat(fd_.Get(), &st) != 0) throw Unusable(path, std::strerror(errno));
    // Our files inside would be at the owner's mercy: moved, swapped, replaced.
    if (st.st_uid != ::geteuid()) throw Unusable(path, "it belongs to another user");
    dev_ = st.st_dev;
    ino_ = st.st_ino;
}

HeldFolder::HeldFolder(const HeldFolder& parent, const std::string& name, mode_t mode) : path_(parent.Path() / name) {
    // An existing folder is reused. mkdirat's mode is cut by the umask and has no effect on a
    // folder that already exists, so fchmod below sets the mode exactly.
    if (::mkdirat(parent.Fd(), name.c_str(), mode) != 0 && errno != EEXIST) throw Unusable(path_, std::strerror(errno));
    fd_.Reset(::openat(parent.Fd(), name.c_str(), kFolderFlags));
    if (!fd_) throw Unusable(path_, OpenFailure(parent.Fd(), name.c_str(), errno));
    struct stat st {};
    if (::fstat(fd_.Get(), &st) != 0) throw Unusable(path_, std::strerror(errno));
    // Checked before fchmod, so another user's folder is refused rather than given our mode.
    if (st.st_uid != ::geteuid()) throw Unusable(path_, "it belongs to another user");
    if (::fchmod(fd_.Get(), mode) != 0) throw Unusable(path_, std::strerror(errno));
    dev_ = st.st_dev;
    ino_ = st.st_ino;
}

bool HeldFolder::StillAt() const {
    struct stat st {};
    // stat follows links, so only the device and inode comparison tells the original folder from
    // one put in its place.
    return ::stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_;
}

UniqueFd HeldFolder::CreateFile(const std::string& name, mode_t mode) const {
    // Only a bare name is accepted, because a slash, ".", ".." or an empty name would not name a
    // new entry of this folder; the failure is an empty UniqueFd with errno set to EINVAL.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        errno = EINVAL;
        return UniqueFd();
    }
    // O_EXCL fails on any existing entry, a dangling link included, so nothing is ever replaced.
    return UniqueFd(::openat(fd_.Get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

bool HeldFolder::Remove(const std::string& name) const { return RemoveAt(fd_.Get(), name.c_str()); }

}  // namespace qwyn::platform
