#include "platform/ini_file.hpp"

#include "platform/atomic_file.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace qwyn::platform {

namespace {

// Folds single bytes: a to z become A to Z, bytes 0xE0 to 0xFE other than 0xF7 move down by 32,
// and the four cases below map one by one; every other byte stays as it is.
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

}  // namespace

// Texts of different lengths never match; otherwise the comparison runs byte by byte after
// folding, so "Main" and "MAIN" match.
bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldCase(static_cast<unsigned char>(a[i])) != FoldCase(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

bool IsTemporaryNameFor(std::string_view candidate, std::string_view fileName) {
    // Example: for "app.ini", ".app.ini.Ab12Cd" has 7 + 2 + 6 = 15 bytes and matches. The length
    // check also guarantees that candidate is not empty before front() reads it.
    if (candidate.size() != fileName.size() + 2 + kTempSuffixLength) return false;
    if (candidate.front() != '.' || candidate.substr(1, fileName.size()) != fileName ||
        candidate[fileName.size() + 1] != '.')
        return false;
    const std::string_view suffix = candidate.substr(fileName.size() + 2);
    return suffix.find_first_not_of(kTempChars) == std::string_view::npos;
}

// Reads to end of file in 8 KiB chunks and retries a read that EINTR interrupted; any other
// failure throws with the path and the system's message.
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
    // access alone succeeds for a privileged user even when no write bit is set, so the mode bits
    // are checked too, and a file with none of them counts as write-protected.
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 && ::access(file.c_str(), W_OK) == 0;
}

void ReplaceFileContents(const fs::path& file, std::string_view bytes) {
    // A symbolic link stays a link: the file it points at is the one replaced.
    std::error_code ec;
    fs::path target = fs::weakly_canonical(file, ec);
    // Falls back to the path as given when it cannot be resolved.
    if (ec) target = file;
    struct stat old {};
    // A target that does not exist yet is no error here; only an existing, write-protected one is
    // refused.
    if (::stat(target.c_str(), &old) == 0 && !Writable(target))
        throw std::runtime_error("Unable to write to " + file.string() + ": the file is write-protected");
    // A bare file name has no parent, so the working directory is used.
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string fileName = target.filename().string();
    // Only temporaries for this file's name are cleared, so leftovers from interrupted writes
    // don't pile up.
    RemoveStaleTemporaries(dir, [&](std::string_view name) { return IsTemporaryNameFor(name, fileName); });
    try {
        ReplaceContents(target, bytes, [&] { return RandomTempName(fileName, kTempSuffixLength); });
    } catch (const std::system_error& e) {
        // The error names the path the caller gave, not the resolved target.
        throw std::runtime_error("Unable to write to " + file.string() + ": " + std::strerror(e.code().value()));
    }
}

}  // namespace qwyn::platform

namespace qwyn::ini {

namespace {

using qwyn::platform::SameText;

// Byte offsets into the text; contentEnd equals end for a last line that has no line end.
struct Line {
    std::size_t begin;       // first byte
    std::size_t contentEnd;  // before "\r\n" or "\n"
    std::size_t end;         // after the line end
};

// A UTF-8 byte-order mark before the first line is no part of it; it stays where it is.
std::vector<Line> SplitLines(std::string_view text) {
    std::vector<Line> lines;
    // Example: "a\r\nb" gives {0,1,3} and {3,4,4}. Text that ends in "\n" gets no empty last line,
    // and empty text gives no lines.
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


// Where key lies in the first section of that name.
struct Place {
    bool sectionFound = false;
    // Marks where a missing key would go: after the section's last line that is not blank,
    // comments included, so blank lines before the next section stay below it.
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
            // The next header ends the first matching section, so later sections of the same name
            // are never searched.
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
        // A comment counts as non-blank but is never taken as a key.
        if (content.front() == ';') continue;
        const auto eq = content.find('=');
        // Keys match after trimming and without regard to case, and the first match wins.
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
    // The first line end decides: "a\nb\r\n" gives "\n".
    if (nl != std::string_view::npos && (nl == 0 || text[nl - 1] != '\r')) return "\n";
    // The ini format's own line end, also for a file that has none yet.
    return "\r\n";
}

}  // namespace

// A carriage return without a line feed after it ends no line; it counts as a blank.
constexpr std::string_view kBlanks = " \t\r";

// Example: "  x \r" gives "x", and an all-blank string gives an empty view.
std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

// The views point into text, which must outlive them.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> out;
    for (const Line& line : SplitLines(text)) out.push_back(Trim(text.substr(line.begin, line.contentEnd - line.begin)));
    return out;
}

std::optional<std::string_view> SectionHeader(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    // Anything after the first ']' is ignored, so "[ Main ] ; x" gives "Main", and "[Main" with no
    // ']' is no header.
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
    // The value is everything after the first '=', trimmed, so "k = a=b" gives "a=b".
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
    // When the key is present, the text up to and including the line's first '=' is kept, the rest
    // of the line's content, blanks included, becomes value, and the line end stays.
    if (place.keyFound) {
        const Line& line = lines[place.keyLine];
        const std::size_t afterEq = text.find('=', line.begin) + 1;
        out.append(text.substr(0, afterEq));
        out.append(value);
        out.append(text.substr(line.contentEnd));
    } else if (place.sectionFound) {
        // Example: in "[s]\nx=1\n\n[t]\n", a missing key k with value v goes after "x=1", giving
        // "[s]\nx=1\nk=v\n\n[t]\n".
        const Line& line = lines[place.lastNonBlank];
        out.append(text.substr(0, line.end));
        if (line.contentEnd == line.end) out.append(eol);  // last line of the file had no line end
        out.append(key).append("=").append(value).append(eol);
        out.append(text.substr(line.end));
    } else {
        // When the section is missing, a new section is added at the end, preceded by a line end
        // if the text does not already end with one.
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
    // stat follows links, so a link to a regular file passes, while a missing file throws instead
    // of being created.
    if (::stat(file.c_str(), &st) != 0)
        throw Error("Unable to write to " + name + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw Error("Unable to write to " + name + ": it is a directory");
    if (!S_ISREG(st.st_mode)) throw Error("Unable to write to " + name + ": not a regular file");
    if (!qwyn::platform::Writable(file)) throw Error("Unable to write to " + name + ": the file is write-protected");

    std::string text;
    try {
        text = qwyn::platform::ReadFileContents(file);
    } catch (const std::runtime_error& e) {
        // Errors from the platform functions are thrown again as ini::Error with the same text.
        throw Error(e.what());
    }
    const std::string updated = WithValue(text, section, key, value);
    // Text that has not changed is not written, so the file is left untouched.
    if (updated == text) return;
    try {
        qwyn::platform::ReplaceFileContents(file, updated);
    } catch (const std::runtime_error& e) {
        throw Error(e.what());
    }
}

}  // namespace qwyn::ini
