#pragma once
// The one job of Qwy02Connect: record the data directory that the installer left in the registry
// in the connection file beside the program, and consume the registry value.

#include "platform/registry.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qwyn::connect {

inline constexpr std::size_t kFolderCapacity = 200;  // the folder is kept in a short string
inline constexpr const char* kRegistryKey = "\\Software\\BrixelInc\\Tallyvane";
inline constexpr const char* kRegistryValue = "IniTemp";
inline constexpr const char* kIniName = "QWYNConnect.ini";
inline constexpr const char* kSection = "Connect";
inline constexpr const char* kKey = "DataDir";

// Directory of the executable without the trailing delimiter, cut to kFolderCapacity characters.
std::string FolderOf(const std::string& exePath);
// The folder of the program file itself: a link to the program leads to the folder it points into.
std::string ProgramFolder();

// The connection file in the folder, its name matched without regard to letter case; the exact
// spelling wins. Nothing when there is none. Throws std::runtime_error when several other
// spellings and not the exact one are there, since any choice among them would be a guess.
std::optional<std::filesystem::path> FindIniFile(const std::string& programFolder);

// A message for the user as Unicode. Messages hold file-system paths, which are UTF-8 here; a
// byte that is no part of valid UTF-8 is read as Windows-1252.
std::u16string ReadableMessage(std::string_view text);

// The directory to record: the registry value when the key opens and the value names an existing
// directory by an absolute path, the program folder otherwise. Leaves the key open.
std::string ChooseDataDirectory(const std::string& programFolder, registry::Registry& registry);

// Writes DataDir into the connection file when that file exists; never creates it.
// Returns whether the file was there.
bool RecordDataDirectory(const std::string& programFolder, const std::string& dataDir);

// The whole job. The registry value is deleted whenever its key opens, but only once the connection
// file is written, so a failed write leaves the installer's value for the next run.
// Returns the directory chosen.
std::string UpdateConnection(const std::string& programFolder, registry::Registry& registry);

}  // namespace qwyn::connect
