/*
 * Writes a whole file so that a crash leaves either the old contents or the new. AtomicFile makes
 * a temporary in the target's folder, unnamed through O_TMPFILE where possible and otherwise under
 * a fresh name created with O_EXCL, and holds an exclusive flock on it for as long as it exists.
 * GiveMode sets the final mode and owner before any data goes in. A caller writes, Sync flushes,
 * Name links an unnamed temporary into the folder, and Replace or Publish renames it onto the
 * target and syncs the folder. The cleanup functions rely on that lock: a temporary whose lock can
 * be taken has no live writer.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace qwyn::platform {

namespace {

// Bound on names tried, in the constructor and in Name, before giving up with EEXIST; random names
// rarely collide, so it is reached only when names keep being taken or keep failing their checks.
constexpr int kAttempts = 100;

[[noreturn]] void Fail(int err, const char* what) { throw std::system_error(err, std::generic_category(), what); }

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// umask returns the old mask only by setting a new one, so it is set to 0 and put back at once.
// With umask 022: 0666 & ~022 = 0644.
mode_t PlainCreateMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Each call writes at offsets counted from 0 with pwrite, whatever the descriptor's offset, and
// loops because a write may take fewer bytes than asked; an interrupted call is simply repeated.
void WriteAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(errno, "write");
        }
        done += static_cast<std::size_t>(n);
    }
}

// The way such files are written where no new file can take their place: over the old bytes,
// then cut to length.
void WriteInPlace(const fs::path& target, std::string_view bytes) {
    // Opened without O_TRUNC, so the old bytes stay until overwritten, and the file keeps its
    // inode, its links, its owner and its mode.
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (!fd) Fail(errno, "open");
    // Claim the space first, so that a full disk fails before the old text is touched.
    if (!bytes.empty() && ::fallocate(fd.Get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes.size())) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        Fail(errno, "fallocate");
    WriteAll(fd.Get(), bytes);
    // Cuts off whatever the old contents had beyond the new length: with old 100 bytes and new 60,
    // bytes 60 to 99 go.
    if (::ftruncate(fd.Get(), static_cast<off_t>(bytes.size())) != 0) Fail(errno, "ftruncate");
    if (::fsync(fd.Get()) != 0) Fail(errno, "fsync");
    if (fd.Close() != 0) Fail(errno, "close");
}

}  // namespace

// kChars holds lower-case letters and digits first, so lowerOnly draws from its first 36 only. The
// generator is seeded once per thread from random_device.
std::string RandomAlnum(std::size_t length, bool lowerOnly) {
    static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, (lowerOnly ? 36 : kChars.size()) - 1);
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out.push_back(kChars[pick(generator)]);
    return out;
}

// The leading dot hides the file from plain listings; with fileName "a.adt" and length 6 the
// result is ".a.adt." followed by six drawn characters.
std::string RandomTempName(std::string_view fileName, std::size_t length, bool lowerOnly) {
    return "." + std::string(fileName) + "." + RandomAlnum(length, lowerOnly);
}

// Failures to open or sync the folder are ignored.
void SyncFolder(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.Get());
}

void RemoveStaleTemporaries(const fs::path& dir, const std::function<bool(std::string_view)>& ours) {
    std::error_code ec;
    // A folder that cannot be read, or an error while iterating, ends the loop quietly.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        if (!ours(path.filename().string())) continue;
        struct stat named {};
        // Only regular files under their own name: lstat leaves symbolic links out.
        if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) continue;
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        // The descriptor must be the very file lstat saw; O_NOFOLLOW and the device and inode
        // comparison keep a name swapped in between from being taken for it.
        if (!fd || ::fstat(fd.Get(), &opened) != 0 || !SameFile(named, opened)) continue;
        // A writer holds its temporary locked from creation until placement, so a lock that can be
        // taken here belongs to no live writer; a busy lock skips the file.
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;
        // Checked again under the lock: a writer that finished meanwhile has renamed this file
        // away, and the name may now lead to another file, which must not be unlinked.
        if (::lstat(path.c_str(), &named) == 0 && SameFile(named, opened)) ::unlink(path.c_str());
    }
}

void RemoveStaleCompanions(const fs::path& dir,
                           const std::function<std::optional<std::string>(std::string_view)>& ownerOf) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const auto owner = ownerOf(path.filename().string());
        // Files that ownerOf does not recognise are left alone.
        if (!owner) continue;
        struct stat named {};
        if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) continue;
        // The writer holds its temporary locked from before the companion exists until after it is
        // gone; holding that lock here keeps a writer from starting under the same name meanwhile.
        UniqueFd fd(::open((dir / *owner).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        // ENOENT means the temporary is gone together with its writer, so the companion is removed
        // without any lock; any other failure to open leaves it in place.
        if (!fd && errno != ENOENT) continue;
        if (fd && ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;
        ::unlink(path.c_str());
    }
}

// Tries an unnamed temporary first; the errors listed below send it on to named files instead of
// failing here.
AtomicFile::AtomicFile(const fs::path& dir, Options options)
    : dir_(dir.empty() ? fs::path(".") : dir), options_(std::move(options)) {
    if (options_.unnamed) {
        fd_.Reset(::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (fd_ && ::flock(fd_.Get(), LOCK_EX) != 0) Fail(errno, "flock");
        if (!fd_ && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) Fail(errno, "open");
    }
    // Runs only when no unnamed file was made; each try draws a new candidate name from
    // options_.tempName.
    for (int attempt = 0; !fd_ && attempt < kAttempts; ++attempt) {
        const fs::path candidate = dir_ / options_.tempName();
        // A fixed name left by a killed run is removed before O_EXCL creation, and with a fixed
        // name EEXIST fails at once instead of trying another name.
        if (options_.fixedName) ::unlink(candidate.c_str());
        // Owner-only from the start, whatever the umask.
        UniqueFd named(::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!named) {
            if (errno == EEXIST && !options_.fixedName) continue;
            Fail(errno, "open");
        }
        // Between creating and locking, a run cleaning up may have taken it for a stale one.
        struct stat st {};
        // A link count of 0 means the file was unlinked after it was made; the descriptor is then
        // closed when named goes out of scope, and the loop tries again.
        if (::flock(named.Get(), LOCK_EX) == 0 && ::fstat(named.Get(), &st) == 0 && st.st_nlink > 0) {
            temp_ = candidate;
            fd_ = std::move(named);
        }
    }
    // Reached after kAttempts tries that all met taken names or failed the lock or link check.
    if (!fd_) Fail(EEXIST, "no temporary name is free");

    // A constructor that throws gets no destructor call, so a named temporary is unlinked here; an
    // unnamed one disappears when fd_ is closed.
    try {
        GiveMode();
    } catch (...) {
        if (!temp_.empty()) ::unlink(temp_.c_str());
        throw;
    }
}

// Without replaces, options_.mode or the umask-based mode is set, and a failure throws. With
// replaces, that mode is ignored and the old file's permission bits, set-id and sticky included,
// are used. A failing chown or chmod does not throw: it clears keepsOld_ and leaves the file at
// 0600.
void AtomicFile::GiveMode() {
    mode_ = options_.mode.value_or(PlainCreateMode());
    if (const auto& old = options_.replaces) {
        mode_ = old->st_mode & 07777;
        struct stat now {};
        if (::fstat(fd_.Get(), &now) != 0) Fail(errno, "fstat");
        // Only root or a member of the group may hand the file over; otherwise it would change hands.
        if (options_.keepOwner && (now.st_uid != old->st_uid || now.st_gid != old->st_gid) &&
            ::fchown(fd_.Get(), old->st_uid, old->st_gid) != 0)
            keepsOld_ = false;
        // After the owner, since a change of owner clears the set-id bits.
        if (keepsOld_ && ::fchmod(fd_.Get(), mode_) != 0) keepsOld_ = false;
        if (!keepsOld_) mode_ = 0600;  // as created
    } else if (::fchmod(fd_.Get(), mode_) != 0) {
        Fail(errno, "fchmod");
    }
}

// An unnamed temporary needs nothing here: it goes with its last descriptor.
AtomicFile::~AtomicFile() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicFile::Write(std::string_view bytes) {
    // New data makes the next Sync flush again.
    synced_ = false;
    WriteAll(fd_.Get(), bytes);
}

// When the temporary has a name, the file now under that name is opened and compared with fd_. If
// another writer has made a new file there, that file is the one flushed and given mode_. synced_
// lets Replace skip a Sync already done.
void AtomicFile::Sync() {
    if (synced_) return;
    int fd = fd_.Get();
    UniqueFd current;
    if (!temp_.empty()) {
        current.Reset(::open(temp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!current) Fail(errno, "open");
        struct stat a {}, b {};
        if (::fstat(current.Get(), &a) != 0 || ::fstat(fd_.Get(), &b) != 0) Fail(errno, "fstat");
        if (!SameFile(a, b)) {
            fd = current.Get();
            if ((a.st_mode & 07777) != mode_ && ::fchmod(fd, mode_) != 0) Fail(errno, "fchmod");
        }
    }
    if (::fsync(fd) != 0) Fail(errno, "fsync");
    synced_ = true;
}

// Tries a link through /proc/self/fd first and AT_EMPTY_PATH second; when both fail, errno comes
// from the second. EEXIST draws another candidate; any other error returns false.
bool AtomicFile::Name() {
    if (!temp_.empty()) return true;
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const fs::path candidate = dir_ / options_.tempName();
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            ::linkat(fd_.Get(), "", AT_FDCWD, candidate.c_str(), AT_EMPTY_PATH) == 0) {
            temp_ = candidate;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

// rename replaces target in one step; it needs target in the same folder as the temporary.
void AtomicFile::Replace(const fs::path& target) {
    Sync();
    if (!Name()) Fail(errno, "link");
    if (::rename(temp_.c_str(), target.c_str()) != 0) Fail(errno, "rename");
    Placed();
}

// On false the temporary keeps its name, and the destructor removes it.
bool AtomicFile::Publish(const fs::path& target) {
    Sync();
    if (!Name()) Fail(errno, "link");
    // Atomic and never over an existing file; a file system without it gets a link instead.
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        // EINVAL, ENOSYS and EOPNOTSUPP mean RENAME_NOREPLACE is not available; only then is the
        // link fallback used.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            if (errno == EEXIST) return false;
            Fail(errno, "rename");
        }
        // link fails with EEXIST on an existing target, so the fallback also never overwrites; the
        // temporary's name is then unlinked, leaving the target as the file's only name.
        if (::link(temp_.c_str(), target.c_str()) != 0) {
            if (errno == EEXIST) return false;
            Fail(errno, "link");
        }
        ::unlink(temp_.c_str());
    }
    Placed();
    return true;
}

void AtomicFile::Placed() {
    // Cleared first, so the destructor never unlinks the final name even if close throws.
    temp_.clear();
    // The lock goes with the last descriptor, once the file has its final name.
    if (fd_.Close() != 0) Fail(errno, "close");
    SyncFolder(dir_);
}

// stat follows a symbolic link, so old describes the file the link leads to.
void ReplaceContents(const fs::path& target, std::string_view bytes, const std::function<std::string()>& tempName) {
    struct stat old {};
    const bool existed = ::stat(target.c_str(), &old) == 0;
    // A new file would take this name away from the file's other links.
    if (existed && S_ISREG(old.st_mode) && old.st_nlink > 1) return WriteInPlace(target, bytes);

    // unnamed is chosen because only Write and Sync touch the file here, never a writer working by
    // name.
    AtomicFile::Options options(tempName);
    options.keepOwner = true;
    options.unnamed = true;
    if (existed) options.replaces = old;
    std::optional<AtomicFile> file;
    try {
        file.emplace(target.parent_path(), std::move(options));
    } catch (const std::system_error& e) {
        const int err = e.code().value();
        // The folder refused a new file, but the existing file can still be rewritten in place.
        if (existed && (err == EACCES || err == EPERM || err == EROFS)) return WriteInPlace(target, bytes);
        throw;
    }
    // The owner or mode could not be given to the new file.
    if (!file->KeepsOld()) return WriteInPlace(target, bytes);
    file->Write(bytes);
    // Flushed while still unnamed, so the data is on disk before any name points at it; the Sync
    // inside Replace then returns at once.
    file->Sync();
    if (!file->Name()) {
        // The folder takes no link: an existing file is rewritten in place instead, while a new
        // one cannot be made at all.
        if (existed) return WriteInPlace(target, bytes);
        Fail(errno, "link");
    }
    file->Replace(target);
}

}  // namespace qwyn::platform
