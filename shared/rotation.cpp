/*
 * Names, finds and prunes backup archives in a folder that several runs and data directories may
 * share. An archive is named prefix + source + "-YYYYMMDD-HHMMSS", with an optional "_NN" serial,
 * + ".zip". The source is derived from the data directory's folder name, and ClaimSource records
 * in a sources file which data directory owns each source, so two directories of the same name
 * cannot rotate each other's archives. FolderRun opens the folder for one run: it takes a lock
 * file, removes leftovers of interrupted runs only while it holds that lock alone, then keeps it
 * shared. Staging gives the temporary archive to write and Publish moves it to the first free
 * serial of its second; PlanRotation then splits the source's earlier archives into kept and
 * removed, oldest removed first.
 */
#include "shared/rotation.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace qwyn::rotation {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "QwynBackup-";
constexpr std::string_view kStagingStem = ".qwynctl-backup-";  // + six characters + ".zip"

// Non-empty and ASCII digits only.
bool Digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ASCII digits and lower-case letters, plus upper-case when upper is set; an empty string passes,
// so callers check lengths first.
bool Alnum(std::string_view s, bool upper) {
    return std::all_of(s.begin(), s.end(), [upper](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (upper && c >= 'A' && c <= 'Z');
    });
}

// The middle must be exactly six letters or digits of either case, as Staging's generator makes
// them.
bool IsStagingName(std::string_view n) {
    if (!n.starts_with(kStagingStem) || !n.ends_with(".zip")) return false;
    const std::string_view mid = n.substr(kStagingStem.size(), n.size() - kStagingStem.size() - 4);
    return mid.size() == 6 && Alnum(mid, true);
}

// The packer's temporary archive for `inner`: "." + inner + "." + eight lower-case letters or digits.
std::optional<std::string_view> PackerTempOf(std::string_view n) {
    // n is "." + inner + "." + eight characters, so a length of at least 11 leaves inner at least
    // one character: for a 20-character name the dot is at 11, the suffix fills 12 to 19, and
    // inner is characters 1 to 10.
    if (n.size() < 11 || n.front() != '.' || n[n.size() - 9] != '.') return std::nullopt;
    if (!Alnum(n.substr(n.size() - 8), false)) return std::nullopt;
    return n.substr(1, n.size() - 10);
}

// libzip's output under the packer's temporary archive: its name + "." + six letters or digits.
std::optional<std::string_view> LibzipTempOf(std::string_view n) {
    // Strips a dot and six characters from the end, and accepts the rest only when it reads as a
    // packer temporary.
    if (n.size() < 8 || n[n.size() - 7] != '.' || !Alnum(n.substr(n.size() - 6), true)) return std::nullopt;
    return PackerTempOf(n.substr(0, n.size() - 7));
}

// A plain file of the user running: in a shared folder (sticky, say) another user's files under
// our names are never counted, kept or removed as ours.
bool OwnPlainFile(const fs::path& p, std::uintmax_t* size = nullptr) {
    struct stat st {};
    // lstat does not follow a link, so a link is never a plain file; the owner must be the
    // effective user.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if (size) *size = static_cast<std::uintmax_t>(st.st_size);
    return true;
}

std::string SystemText(int err) { return std::strerror(err); }

// A list of data directories: one short line each. Anything larger was not written by a backup.
constexpr off_t kMaxSourcesBytes = 1 << 20;

struct Found {
    fs::path path;
    ArchiveName name;
};

// Stamps compare as strings, which is chronological because every field has a fixed width; within
// one second the unnumbered archive (serial 0) comes before _01.
bool Before(const ArchiveName& a, const ArchiveName& b) {
    return a.stamp != b.stamp ? a.stamp < b.stamp : a.serial < b.serial;
}

// Complete archives under the pattern, oldest first.
std::vector<Found> Archives(const fs::path& folder) {
    std::vector<Found> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string n = e.path().filename().string();
        const auto parsed = ParseName(n);
        std::uintmax_t size = 0;
        // Empty archives are skipped here; Leftovers treats them as unfinished and removes them.
        if (!parsed || !OwnPlainFile(e.path(), &size) || size == 0) continue;
        out.push_back({e.path(), *parsed});
    }
    std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) { return Before(a.name, b.name); });
    return out;
}

}  // namespace

std::string SourceName(const fs::path& dataDir) {
    fs::path p = dataDir.lexically_normal();
    // A trailing slash leaves an empty filename, so the parent is taken; "." or ".." is resolved
    // against the working directory first.
    if (p.filename().empty()) p = p.parent_path();
    if (p.filename() == "." || p.filename() == "..") p = fs::absolute(p).lexically_normal();
    std::string out;
    // Every character other than ASCII letters, digits, '-' and '_' becomes '_', and so does a
    // leading dot: "/home/x/.my data/" gives "_my_data". Nothing left, as for "/", gives "data".
    for (const char c : p.filename().string()) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || (c == '.' && !out.empty());
        out += safe ? c : '_';
    }
    return out.empty() ? "data" : out;
}

std::optional<ArchiveName> ParseName(std::string_view n) {
    if (!n.starts_with(kPrefix) || !n.ends_with(".zip")) return std::nullopt;
    n.remove_suffix(4);
    ArchiveName out;
    // A trailing "_NN" of two digits is the serial; "_00" is refused because serial 0 is the
    // unnumbered name.
    if (n.size() > 3 && n[n.size() - 3] == '_' && Digits(n.substr(n.size() - 2))) {
        out.serial = std::stoi(std::string(n.substr(n.size() - 2)));
        if (out.serial == 0) return std::nullopt;
        n.remove_suffix(3);
    }
    // "-YYYYMMDD-HHMMSS" at the end.
    if (n.size() < 16) return std::nullopt;
    const std::string_view stamp = n.substr(n.size() - 15);
    // The stamp's digits are checked but not their ranges. Because the stamp is taken from the
    // end, a source that itself holds dashes or digits still parses.
    if (n[n.size() - 16] != '-' || stamp[8] != '-' || !Digits(stamp.substr(0, 8)) || !Digits(stamp.substr(9)))
        return std::nullopt;
    out.stamp = std::string(stamp);
    n.remove_suffix(16);
    // The prefix without its dash, straight before the stamp, leaves the source empty;
    // PlanRotation lists such archives apart and never removes them.
    if (n == "QwynBackup") return out;  // the older naming
    if (n.size() <= kPrefix.size()) return std::nullopt;
    out.source = std::string(n.substr(kPrefix.size()));
    return out;
}

std::string FileName(const std::string& source, const DateTimeParts& when, int serial) {
    char stamp[32];
    // Each field is reduced modulo its width, so the stamp always takes 15 characters after its
    // dash.
    std::snprintf(stamp, sizeof stamp, "-%04d%02u%02u-%02u%02u%02u", when.year % 10000, when.month % 100,
                  when.day % 100, when.hour % 100, when.minute % 100, when.second % 100);
    char suffix[8] = "";
    // Serial 0 writes no suffix; others write two digits, 5 giving "_05".
    if (serial > 0) std::snprintf(suffix, sizeof suffix, "_%02d", serial % 100);
    return std::string(kPrefix) + source + stamp + suffix + ".zip";
}

Plan PlanRotation(const fs::path& folder, const std::string& source, std::size_t keep, const std::string& made) {
    Plan plan;
    std::vector<fs::path> mine;
    for (const Found& f : Archives(folder)) {
        // The archive just made is left out of mine, so it is neither removed nor listed in keep.
        if (f.name.source.empty())
            plan.older.push_back(f.path);
        else if (f.name.source == source && f.path.filename() != made)
            mine.push_back(f.path);
    }
    // The one just made stays even when the clock went back and it sorts first.
    const std::size_t others = keep > 0 ? keep - 1 : 0;
    const std::size_t drop = mine.size() > others ? mine.size() - others : 0;
    plan.remove.assign(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(drop));
    plan.keep.assign(mine.begin() + static_cast<std::ptrdiff_t>(drop), mine.end());
    return plan;
}

std::vector<fs::path> Leftovers(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string n = e.path().filename().string();
        std::uintmax_t size = 0;
        if (!OwnPlainFile(e.path(), &size)) continue;
        auto inner = PackerTempOf(n);
        // A name that is no packer temporary of a staging or archive name is tried as libzip's
        // temporary under one.
        if (!inner || !(IsStagingName(*inner) || ParseName(*inner))) inner = LibzipTempOf(n);
        // The scratch name is ".qwyn-pack-" (11 characters) plus exactly six letters or digits.
        const bool scratch = n.starts_with(".qwyn-pack-") && n.size() == 17 && Alnum(n.substr(11), true);
        if (IsStagingName(n) || scratch || (inner && (IsStagingName(*inner) || ParseName(*inner))) ||
            (ParseName(n) && size == 0))
            out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

void ClaimSource(const fs::path& folder, const std::string& source, const fs::path& dataDir, bool record) {
    std::error_code ec;
    // weakly_canonical resolves links where the path exists; when it fails, the lexical form is
    // used. Trailing slashes are then stripped so "/a/b/" and "/a/b" are one owner, while "/"
    // stays.
    fs::path path = fs::weakly_canonical(fs::absolute(dataDir), ec);
    if (ec) path = fs::absolute(dataDir).lexically_normal();
    std::string dir = path.string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // The sources file holds one "source<TAB>directory" per line, so a path with a line break
    // could not be read back.
    if (dir.find('\n') != std::string::npos)
        throw std::runtime_error("A data directory whose path holds a line break cannot be backed up into a folder.");
    const fs::path file = folder / FolderRun::kSourcesName;
    // O_APPEND places a record at the end; O_NOFOLLOW refuses a link; O_NONBLOCK keeps opening a
    // FIFO from hanging, and the S_ISREG check below then refuses it.
    UniqueFd fd(record ? ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)
                       : ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // Without recording, a missing file means no source is claimed yet, so there is nothing to
        // check.
        if (!record && errno == ENOENT) return;
        throw std::runtime_error("The file " + file.string() + " cannot be opened: " + SystemText(errno) + ".");
    }
    const auto refused = [&](const std::string& why) {
        return std::runtime_error("The file " + file.string() + " is not read: " + why +
                                  ". Remove it if it is not this program's.");
    };
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        throw std::runtime_error("The file " + file.string() + " cannot be read: " + SystemText(errno) + ".");
    if (!S_ISREG(st.st_mode)) throw refused("it is not a plain file");
    const std::string tooLarge = "it is larger than 1 MB, far more than a list of data directories needs";
    if (st.st_size > kMaxSourcesBytes) throw refused(tooLarge);
    // Two runs recording at once must not both take a name.
    if (::flock(fd.Get(), record ? LOCK_EX : LOCK_SH) != 0)
        throw std::runtime_error("The file " + file.string() + " cannot be locked: " + SystemText(errno) + ".");
    // It may have grown since: never more than the bound is read.
    std::string text;
    char buf[8192];
    // pread from the end of what was read so far reads the whole file from its start without
    // moving the offset the append uses; a return of 0 ends the loop.
    for (ssize_t n; (n = ::pread(fd.Get(), buf, sizeof buf, static_cast<off_t>(text.size()))) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("The file " + file.string() + " cannot be read: " + SystemText(errno) + ".");
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > static_cast<std::size_t>(kMaxSourcesBytes))
            throw refused(tooLarge);
    }
    for (std::size_t from = 0; from < text.size();) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + from, end - from);
        from = end + 1;
        const std::size_t tab = line.find('\t');
        // Lines without a tab or of another source are skipped; the first line of this source
        // decides, and an owner other than dir refuses the folder.
        if (tab == std::string_view::npos || line.substr(0, tab) != source) continue;
        const std::string_view owner = line.substr(tab + 1);
        if (owner == dir) return;
        throw std::runtime_error("The folder " + folder.string() + " holds the backups named " + source +
                                 " of the data directory " + std::string(owner) + ", not of " + dir +
                                 ". Back this data directory up into another folder (or, if it was moved there, "
                                 "change its line in " + file.string() + ").");
    }
    // Reaching here means no line names this source; only a recording run claims it, under the
    // exclusive lock taken above.
    if (!record) return;
    const std::string line = source + "\t" + dir + "\n";
    if (::write(fd.Get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd.Get()) != 0)
        throw std::runtime_error("The file " + file.string() + " cannot be written: " + SystemText(errno) + ".");
}

FolderRun::FolderRun(const fs::path& folder) : folder_(folder) {
    // Made 0700, so only the running user reaches its files. A folder that already exists is used
    // as it is.
    if (::mkdir(folder.c_str(), 0700) == 0) {
        // The folder's own name lasts before any archive in it counts on it.
        fs::path made = fs::absolute(folder).lexically_normal();
        if (made.filename().empty()) made = made.parent_path();
        // Syncing the parent makes the new folder's entry durable.
        platform::SyncFolder(made.parent_path());
    } else if (errno != EEXIST) {
        if (errno == ENOENT) throw std::runtime_error("The folder " + folder.string() + " does not exist.");
        throw std::runtime_error("The folder " + folder.string() + " cannot be made: " + SystemText(errno) + ".");
    }
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) throw std::runtime_error("The folder " + folder.string() + " does not exist.");
    const fs::path lockFile = folder / kLockName;
    lock_.Reset(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock_)
        throw std::runtime_error("The folder " + folder.string() + " cannot be written: " + SystemText(errno) + ".");
    // Every run holds the lock shared; only a run that gets it alone knows that no run is under way
    // whose files it would take for leftovers.
    if (::flock(lock_.Get(), LOCK_EX | LOCK_NB) == 0) {
        for (const fs::path& f : Leftovers(folder))
            if (::unlink(f.c_str()) == 0) removed_.push_back(f);
        // The folder is synced only when something was unlinked.
        if (!removed_.empty()) platform::SyncFolder(folder);
    }
    // Downgrading may let another run clean up in between: this one has no file there yet.
    if (::flock(lock_.Get(), LOCK_SH) != 0) {
        // The shared lock waits while another run holds it alone, as during its cleanup; an
        // interrupt there ends this run.
        if (errno == EINTR) throw std::runtime_error("Stopped while waiting for another backup into " + folder.string() + ".");
        throw std::runtime_error("The folder " + folder.string() + " cannot be locked: " + SystemText(errno) + ".");
    }
}

FolderRun::~FolderRun() = default;

const fs::path& FolderRun::Staging() {
    // The staging file is made once per run and reused until Publish hands it on.
    if (!staging_) {
        platform::AtomicFile::Options options(
            [] { return std::string(kStagingStem) + platform::RandomAlnum(6) + ".zip"; }, 0600);
        try {
            staging_ = std::make_unique<platform::AtomicFile>(folder_, std::move(options));
        } catch (const std::system_error& e) {
            throw std::runtime_error("The folder " + folder_.string() + " cannot be written: " +
                                     SystemText(e.code().value()) + ".");
        }
    }
    return staging_->Path();
}

fs::path FolderRun::Publish(const std::string& source, const DateTimeParts& when) {
    if (!staging_) throw std::logic_error("nothing to publish");
    // FileName with an empty source gives prefix + "-" + 15-character stamp + ".zip", so this
    // takes just the stamp.
    const std::string stamp = FileName("", when).substr(kPrefix.size() + 1, 15);
    // Never a name that sorts before another of this second, such as the free name of a removed one.
    int serial = 0;
    // Starts past the largest serial of this source and second: an unnumbered archive and "_01"
    // make it start at 2, and with none it is 0, the unnumbered name.
    for (const Found& f : Archives(folder_))
        if (f.name.source == source && f.name.stamp == stamp) serial = std::max(serial, f.name.serial + 1);
    for (; serial < 100; ++serial) {
        const fs::path target = folder_ / FileName(source, when, serial);
        // The packer wrote a new file under the staging name: publishing makes it private to its owner again.
        try {
            // On false the next serial is tried, up to 99. On success staging_ is cleared, so a
            // second Publish throws until Staging makes a new file.
            if (staging_->Publish(target)) {
                staging_.reset();
                return target;
            }
        } catch (const std::system_error& e) {
            throw std::runtime_error("The archive " + target.string() + " cannot be written: " +
                                     SystemText(e.code().value()) + ".");
        }
    }
    throw std::runtime_error("Too many backups within one second in " + folder_.string() + ".");
}

}  // namespace qwyn::rotation
