#include "ini-updater/connect_job.hpp"

#include "platform/ini_file.hpp"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace qwyn::connect {

std::string FolderOf(const std::string& exePath) {
    const auto slash = exePath.find_last_of('/');
    std::string folder = slash == std::string::npos ? std::string() : exePath.substr(0, slash);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder == "/") folder.clear();
    if (folder.size() > kFolderCapacity) folder.resize(kFolderCapacity);
    return folder;
}

std::string ProgramFolder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("Cannot find the program's own folder: " + ec.message());
    return FolderOf(exe.string());
}

std::string ChooseDataDirectory(const std::string& programFolder, registry::Registry& registry) {
    std::string dataDir = programFolder;
    if (registry.OpenKey(kRegistryKey)) dataDir = registry.ReadString(kRegistryValue);
    // Only an absolute path means the same place to the program that reads the connection file.
    std::error_code ec;
    const fs::path dir(dataDir);
    if (dataDir.empty() || !dir.is_absolute() || !fs::is_directory(dir, ec)) dataDir = programFolder;
    return dataDir;
}

bool RecordDataDirectory(const std::string& programFolder, const std::string& dataDir) {
    const fs::path ini = fs::path(programFolder + "/" + kIniName);
    std::error_code ec;
    if (!fs::exists(fs::status(ini, ec))) return false;
    ini::WriteString(ini, kSection, kKey, dataDir);
    return true;
}

std::string UpdateConnection(const std::string& programFolder, registry::Registry& registry) {
    const std::string dataDir = ChooseDataDirectory(programFolder, registry);
    RecordDataDirectory(programFolder, dataDir);
    if (registry.HasCurrentKey()) registry.DeleteValue(kRegistryValue);
    return dataDir;
}

}  // namespace qwyn::connect
