#include "platform/db_lock.hpp"

#include "platform/ascii.hpp"
#include "platform/db.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace qwyn::db {

namespace fs = std::filesystem;

namespace {

// Directory of the lock files of this user's processes: private to the user, so nobody else can
// plant links in it or hold a table hostage.
fs::path LockDir() {
    const char* set = std::getenv("QWYN_LOCK_DIR");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const fs::path dir = set && *set         ? fs::path(set)
                         : runtime && *runtime ? fs::path(runtime) / "qwyn-locks"
                                               : fs::temp_directory_path() / ("qwyn-locks-" + std::to_string(::getuid()));
    ::mkdir(dir.c_str(), 0700);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        throw DbError("The lock folder " + dir.string() + " cannot be used: it is not a folder of this user");
    return dir;
}

// FNV-1a: the same key in every process and build that shares the lock folder.
std::string PathKey(const std::string& path) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : path) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    static const char hex[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = hex[h & 15];
    return out;
}

}  // namespace

FileLock::FileLock(const fs::path& file, bool exclusive, const std::string& display) {
    std::error_code ec;
    const fs::path folder = fs::canonical(fs::absolute(file, ec).parent_path(), ec);
    if (ec) throw DbError(display + " cannot be opened: " + ec.message());
    const std::string key = (folder / ascii::Lower(file.filename().string())).string();
    const fs::path lockFile = LockDir() / (PathKey(key) + ".lock");
    fd_.Reset(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) throw DbError(display + " cannot be opened: the lock file " + lockFile.string() + " cannot be created");
    if (::flock(fd_.Get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        fd_.Close();
        throw DbError(exclusive ? display + " cannot be opened exclusively: it is in use by another user"
                                : display + " cannot be opened: another user has it open exclusively");
    }
}

}  // namespace qwyn::db
