#pragma once
// A folder held by its handle. Files made in a folder that others may write around (a restore's
// work folder inside a data directory another user can write) are made relative to the handle, so
// that a link planted in the folder's path after it was opened cannot lead them elsewhere; and
// whoever must still use the folder by path (SQLite opens files by name) asks first whether the path
// still leads to it.

#include "platform/unique_fd.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace qwyn::platform {

class HeldFolder {
public:
    // Opens path without following a link in its last component. Throws std::runtime_error naming
    // the folder unless it is a folder of the user running.
    explicit HeldFolder(const std::filesystem::path& path);
    // The folder `name` inside parent, made when missing, opened and checked as above, and given
    // exactly `mode` (whatever the umask).
    HeldFolder(const HeldFolder& parent, const std::string& name, mode_t mode);

    int Fd() const { return fd_.Get(); }
    const std::filesystem::path& Path() const { return path_; }

    // Whether Path() still leads to this folder (same device and inode).
    bool StillAt() const;

    // A new plain file `name` (a bare name) inside, never replacing anything and never through a
    // link; -1 with errno on failure.
    UniqueFd CreateFile(const std::string& name, mode_t mode) const;
    // Removes `name` inside: a file, or a folder with everything in it, links never followed.
    // Best effort; false when something stayed.
    bool Remove(const std::string& name) const;

private:
    std::filesystem::path path_;
    UniqueFd fd_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

}  // namespace qwyn::platform
