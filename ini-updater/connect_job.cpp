/*
 * Records the data directory for a program from the registry into its connection file.
 * ProgramFolder finds the executable's real folder, ChooseDataDirectory picks the registry value
 * or that folder, RecordDataDirectory writes the choice into the file that FindIniFile locates,
 * and UpdateConnection runs them in that order and then deletes the registry value.
 * ReadableMessage turns message bytes into UTF-16 for display, taking each byte that starts no
 * valid UTF-8 sequence as Windows-1252.
 */
#include "ini-updater/connect_job.hpp"

#include "platform/cp1252.hpp"
#include "platform/ini_file.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace qwyn::connect {

namespace {

// Length in bytes of the UTF-8 sequence at text[i], or 0 when none starts there.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t i) { return utf8::DecodeAt(text, i).length; }

}  // namespace

// Walks the text one UTF-8 sequence at a time; a valid sequence becomes one or two UTF-16 units,
// and any other byte becomes one unit through the Windows-1252 table.
std::u16string ReadableMessage(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Sequence s = utf8::DecodeAt(text, i);
        // A length of 0 means no valid sequence starts at i; advancing by one byte keeps the loop
        // moving.
        if (s.length == 0) {
            out.push_back(static_cast<char16_t>(cp1252::ToUnicode(static_cast<unsigned char>(text[i]))));
            ++i;
            continue;
        }
        const std::size_t len = s.length;
        char32_t cp = s.cp;
        // Beyond the 16-bit range a surrogate pair is needed: U+1F600 gives 0xF600 after
        // subtracting, so 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

// Takes the text before the last slash; a path without a slash yields an empty folder.
std::string FolderOf(const std::string& exePath) {
    const auto slash = exePath.find_last_of('/');
    std::string folder = slash == std::string::npos ? std::string() : exePath.substr(0, slash);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // A root folder becomes empty, so joining it as folder + "/" + name gives "/QWYNConnect.ini"
    // rather than "//QWYNConnect.ini".
    if (folder == "/") folder.clear();
    // The capacity counts characters; a byte that starts no character counts as one.
    std::size_t end = 0;
    // Advances by whole sequences, never splitting a valid one: 201 two-byte characters (402
    // bytes) are cut to 400 bytes, 200 characters.
    for (std::size_t chars = 0; end < folder.size() && chars < kFolderCapacity; ++chars)
        end += std::max<std::size_t>(1, Utf8SequenceAt(folder, end));
    folder.resize(end);
    return folder;
}

std::string ProgramFolder() {
    std::error_code ec;
    // The link resolves to the executable's actual path, so a program started through a link still
    // finds its own folder.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("Cannot find the program's own folder: " + ec.message());
    return FolderOf(exe.string());
}

std::string ChooseDataDirectory(const std::string& programFolder, registry::Registry& registry) {
    std::string dataDir = programFolder;
    // The key stays open afterwards; UpdateConnection relies on that to delete the value.
    if (registry.OpenKey(kRegistryKey)) dataDir = registry.ReadString(kRegistryValue);
    // Only an absolute path means the same place to the program that reads the connection file.
    std::error_code ec;
    const fs::path dir(dataDir);
    // Empty, relative, or not an existing directory all fall back; an error from is_directory
    // counts as not a directory.
    if (dataDir.empty() || !dir.is_absolute() || !fs::is_directory(dir, ec)) dataDir = programFolder;
    return dataDir;
}

std::optional<fs::path> FindIniFile(const std::string& programFolder) {
    const fs::path exact = fs::path(programFolder + "/" + kIniName);
    std::error_code ec;
    if (fs::exists(fs::status(exact, ec))) return exact;
    std::vector<fs::path> others;
    // An unreadable folder ends the scan through ec and is treated as holding no match.
    for (fs::directory_iterator it(fs::path(programFolder + "/"), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code statusError;
        // The exact spelling is excluded here since it was already found absent; a status error
        // makes exists false.
        if (name != kIniName && platform::SameText(name, kIniName) && fs::exists(fs::status(it->path(), statusError)))
            others.push_back(it->path());
    }
    if (others.size() <= 1) return others.empty() ? std::nullopt : std::optional<fs::path>(others.front());
    // Sorted so the listed names come in a stable order.
    std::sort(others.begin(), others.end());
    std::string names;
    for (const fs::path& p : others) names += (names.empty() ? "" : ", ") + p.filename().string();
    throw std::runtime_error("Several files in " + programFolder + " are named " + kIniName +
                             " but for letter case (" + names + "), and none exactly so; nothing was changed");
}

bool RecordDataDirectory(const std::string& programFolder, const std::string& dataDir) {
    const std::optional<fs::path> ini = FindIniFile(programFolder);
    // The file is never created; without it nothing is written.
    if (!ini) return false;
    ini::WriteString(*ini, kSection, kKey, dataDir);
    return true;
}

std::string UpdateConnection(const std::string& programFolder, registry::Registry& registry) {
    const std::string dataDir = ChooseDataDirectory(programFolder, registry);
    // A missing file does not stop the deletion below; only a throw from the write leaves the
    // value in place.
    RecordDataDirectory(programFolder, dataDir);
    if (registry.HasCurrentKey()) registry.DeleteValue(kRegistryValue);
    return dataDir;
}

}  // namespace qwyn::connect
