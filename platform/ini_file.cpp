#include "platform/ini_file.hpp"

#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace fs = std::filesystem;

namespace qwyn::platform {

namespace {

unsigned char FoldCase(unsigned char c) {
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 32);
    switch (c) {
        case 0x9A: return 0x8A;
        case 0x9C: return 0x8C;
        case 0x9E: return 0x8E;
        case 0xFF: return 0x9F;
        default: return c;
    }
}

using FileDescriptor = UniqueFd;

constexpr std::size_t kTempSuffixLength = 6;
constexpr std::string_view kTempChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

[[noreturn]] void FailWrite(const fs::path& file, int err) {
    throw std::runtime_error("Unable to write to " + file.string() + ": " + std::strerror(err));
}

std::string TemporaryName(const std::string& fileName) {
    static std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kTempChars.size() - 1);
    std::string name = "." + fileName + ".";
    for (std::size_t i = 0; i < kTempSuffixLength; ++i) name.push_back(kTempChars[pick(generator)]);
    return name;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A writer holds a lock on its temporary file for as long as the file exists under its name; one
// that nobody holds was left by a run that was killed.
void RemoveStaleTemporaries(const fs::path& dir, const std::string& fileName) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        if (!IsTemporaryNameFor(path.filename().string(), fileName)) continue;
        struct stat named {};
        if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) continue;
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (!fd || ::fstat(fd.Get(), &opened) != 0 || !SameFile(named, opened)) continue;
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (::lstat(path.c_str(), &named) == 0 && SameFile(named, opened)) ::unlink(path.c_str());
    }
}

void WriteAll(int fd, std::string_view bytes, const fs::path& file) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            FailWrite(file, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

// The way the file's own platform writes such files: over the old bytes, then cut to length.
void WriteInPlace(const fs::path& target, const fs::path& file, std::string_view bytes) {
    FileDescriptor fd(::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (!fd) FailWrite(file, errno);
    // Claim the space first, so that a full disk fails before the old text is touched.
    if (!bytes.empty() && ::fallocate(fd.Get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes.size())) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        FailWrite(file, errno);
    WriteAll(fd.Get(), bytes, file);
    if (::ftruncate(fd.Get(), static_cast<off_t>(bytes.size())) != 0) FailWrite(file, errno);
    if (::fsync(fd.Get()) != 0) FailWrite(file, errno);
    if (fd.Close() != 0) FailWrite(file, errno);
}

// A new file in dir that no other run removes: unnamed where the file system has such files,
// otherwise named and locked. Invalid, with errno set, when the folder takes no new file.
FileDescriptor CreateTemporary(const fs::path& dir, const std::string& fileName, std::string& name) {
    name.clear();
    FileDescriptor fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) {
        if (::flock(fd.Get(), LOCK_EX) != 0) return FileDescriptor();
        return fd;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) return fd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = (dir / TemporaryName(fileName)).string();
        FileDescriptor named(::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!named) {
            if (errno == EEXIST) continue;
            return named;
        }
        // Between creating and locking, a run cleaning up may have taken it for a stale one.
        struct stat st {};
        if (::flock(named.Get(), LOCK_EX) == 0 && ::fstat(named.Get(), &st) == 0 && st.st_nlink > 0) {
            name = candidate;
            return named;
        }
    }
    errno = EEXIST;
    return FileDescriptor();
}

// Gives the unnamed file a name beside the file, so that it can be renamed over it.
bool LinkTemporary(int fd, const fs::path& dir, const std::string& fileName, std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = (dir / TemporaryName(fileName)).string();
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            ::linkat(fd, "", AT_FDCWD, candidate.c_str(), AT_EMPTY_PATH) == 0) {
            name = candidate;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// Removes the named temporary file unless it was renamed into place.
class TempFileGuard {
public:
    explicit TempFileGuard(std::string& path) : path_(path) {}
    ~TempFileGuard() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void Release() { path_.clear(); }

private:
    std::string& path_;
};

// Writes the file by way of a new one renamed over it; false when that cannot keep what the old
// file had, so it must be written in place instead.
bool ReplaceByRename(const fs::path& target, const fs::path& file, const struct stat* old, std::string_view bytes) {
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    const std::string fileName = target.filename().string();

    std::string temp;
    TempFileGuard guard(temp);
    FileDescriptor fd = CreateTemporary(dir, fileName, temp);
    if (!fd) {
        if (old != nullptr && (errno == EACCES || errno == EPERM || errno == EROFS)) return false;
        FailWrite(file, errno);
    }

    if (old != nullptr) {
        struct stat now {};
        if (::fstat(fd.Get(), &now) != 0) FailWrite(file, errno);
        // Only root or a member of the group may hand the file over; otherwise it would change hands.
        if ((now.st_uid != old->st_uid || now.st_gid != old->st_gid) &&
            ::fchown(fd.Get(), old->st_uid, old->st_gid) != 0)
            return false;
        // After the owner, since a change of owner clears the set-id bits.
        if (::fchmod(fd.Get(), old->st_mode & 07777) != 0) return false;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        if (::fchmod(fd.Get(), 0666 & ~mask) != 0) FailWrite(file, errno);
    }
    WriteAll(fd.Get(), bytes, file);
    if (::fsync(fd.Get()) != 0) FailWrite(file, errno);
    if (temp.empty() && !LinkTemporary(fd.Get(), dir, fileName, temp)) {
        if (old != nullptr) return false;
        FailWrite(file, errno);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) FailWrite(file, errno);
    guard.Release();
    // The lock goes with the last descriptor, once the file has its final name.
    if (fd.Close() != 0) FailWrite(file, errno);
    // Make the rename itself durable; a failure here leaves a correct file all the same.
    FileDescriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd) ::fsync(dirFd.Get());
    return true;
}

}  // namespace

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldCase(static_cast<unsigned char>(a[i])) != FoldCase(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

bool IsTemporaryNameFor(std::string_view candidate, std::string_view fileName) {
    if (candidate.size() != fileName.size() + 2 + kTempSuffixLength) return false;
    if (candidate.front() != '.' || candidate.substr(1, fileName.size()) != fileName ||
        candidate[fileName.size() + 1] != '.')
        return false;
    const std::string_view suffix = candidate.substr(fileName.size() + 2);
    return suffix.find_first_not_of(kTempChars) == std::string_view::npos;
}

std::string ReadFileContents(const fs::path& file) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) throw std::runtime_error("Unable to read " + file.string() + ": " + std::strerror(errno));
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("Unable to read " + file.string() + ": " + std::strerror(errno));
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

bool Writable(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 && ::access(file.c_str(), W_OK) == 0;
}

void ReplaceFileContents(const fs::path& file, std::string_view bytes) {
    // A symbolic link stays a link: the file it points at is the one replaced.
    std::error_code ec;
    fs::path target = fs::weakly_canonical(file, ec);
    if (ec) target = file;
    struct stat old {};
    const bool existed = ::stat(target.c_str(), &old) == 0;
    if (existed && !Writable(target))
        throw std::runtime_error("Unable to write to " + file.string() + ": the file is write-protected");
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    RemoveStaleTemporaries(dir, target.filename().string());
    // A new file would take this name away from the file's other links.
    if (existed && S_ISREG(old.st_mode) && old.st_nlink > 1) {
        WriteInPlace(target, file, bytes);
        return;
    }
    if (!ReplaceByRename(target, file, existed ? &old : nullptr, bytes)) WriteInPlace(target, file, bytes);
}

}  // namespace qwyn::platform

namespace qwyn::ini {

namespace {

using qwyn::platform::SameText;

struct Line {
    std::size_t begin;       // first byte
    std::size_t contentEnd;  // before "\r\n" or "\n"
    std::size_t end;         // after the line end
};

// A UTF-8 byte-order mark before the first line is no part of it; it stays where it is.
std::vector<Line> SplitLines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t pos = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.push_back({pos, text.size(), text.size()});
            break;
        }
        const std::size_t contentEnd = (nl > pos && text[nl - 1] == '\r') ? nl - 1 : nl;
        lines.push_back({pos, contentEnd, nl + 1});
        pos = nl + 1;
    }
    return lines;
}

// A carriage return without a line feed after it ends no line; it counts as a blank.
constexpr std::string_view kBlanks = " \t\r";

std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

// Where key lies in the first section of that name.
struct Place {
    bool sectionFound = false;
    std::size_t lastNonBlank = 0;  // line index within the section (its header at first)
    bool keyFound = false;
    std::size_t keyLine = 0;
};

Place Locate(std::string_view text, const std::vector<Line>& lines, std::string_view section,
             std::string_view key) {
    Place place;
    bool inSection = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view content =
            Trim(text.substr(lines[i].begin, lines[i].contentEnd - lines[i].begin));
        if (const auto name = SectionHeader(content)) {
            if (inSection) break;
            if (SameText(*name, section)) {
                inSection = true;
                place.sectionFound = true;
                place.lastNonBlank = i;
            }
            continue;
        }
        if (!inSection || content.empty()) continue;
        place.lastNonBlank = i;
        if (content.front() == ';') continue;
        const auto eq = content.find('=');
        if (eq != std::string_view::npos && SameText(Trim(content.substr(0, eq)), key)) {
            place.keyFound = true;
            place.keyLine = i;
            return place;
        }
    }
    return place;
}

std::string_view LineEnd(std::string_view text) {
    const auto nl = text.find('\n');
    if (nl != std::string_view::npos && (nl == 0 || text[nl - 1] != '\r')) return "\n";
    // The ini format's own line end, also for a file that has none yet.
    return "\r\n";
}

}  // namespace

std::optional<std::string_view> SectionHeader(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    const auto close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return Trim(line.substr(1, close - 1));
}

std::optional<std::string> ReadValue(std::string_view text, std::string_view section, std::string_view key) {
    const auto lines = SplitLines(text);
    const Place place = Locate(text, lines, section, key);
    if (!place.keyFound) return std::nullopt;
    const Line& line = lines[place.keyLine];
    const std::string_view raw = text.substr(line.begin, line.contentEnd - line.begin);
    return std::string(Trim(raw.substr(raw.find('=') + 1)));
}

std::string WithValue(std::string_view text, std::string_view section, std::string_view key,
                      std::string_view value) {
    // A line break would smuggle further lines into the file.
    if (value.find_first_of("\r\n") != std::string_view::npos)
        throw Error("The value for " + std::string(key) + " holds a line break");
    const auto lines = SplitLines(text);
    const Place place = Locate(text, lines, section, key);
    const std::string_view eol = LineEnd(text);
    std::string out;
    out.reserve(text.size() + key.size() + value.size() + section.size() + 8);
    if (place.keyFound) {
        const Line& line = lines[place.keyLine];
        const std::size_t afterEq = text.find('=', line.begin) + 1;
        out.append(text.substr(0, afterEq));
        out.append(value);
        out.append(text.substr(line.contentEnd));
    } else if (place.sectionFound) {
        const Line& line = lines[place.lastNonBlank];
        out.append(text.substr(0, line.end));
        if (line.contentEnd == line.end) out.append(eol);  // last line of the file had no line end
        out.append(key).append("=").append(value).append(eol);
        out.append(text.substr(line.end));
    } else {
        out.append(text);
        if (!text.empty() && text.back() != '\n') out.append(eol);
        out.append("[").append(section).append("]").append(eol);
        out.append(key).append("=").append(value).append(eol);
    }
    return out;
}

void WriteString(const fs::path& file, std::string_view section, std::string_view key, std::string_view value) {
    const std::string name = file.string();
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        throw Error("Unable to write to " + name + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw Error("Unable to write to " + name + ": it is a directory");
    if (!S_ISREG(st.st_mode)) throw Error("Unable to write to " + name + ": not a regular file");
    if (!qwyn::platform::Writable(file)) throw Error("Unable to write to " + name + ": the file is write-protected");

    std::string text;
    try {
        text = qwyn::platform::ReadFileContents(file);
    } catch (const std::runtime_error& e) {
        throw Error(e.what());
    }
    const std::string updated = WithValue(text, section, key, value);
    if (updated == text) return;
    try {
        qwyn::platform::ReplaceFileContents(file, updated);
    } catch (const std::runtime_error& e) {
        throw Error(e.what());
    }
}

}  // namespace qwyn::ini
