#pragma once
// Rotating backups: many data directories may back up into one folder, each under names of its
// own, QwynBackup-<name>-YYYYMMDD-HHMMSS.zip (_01 .. _99 for more within one second), so that one
// data directory's rotation never removes another's archives.
//
// Only complete archives ever carry such a name: a backup writes a staging file beside them and
// links it under the final name when it is finished. Every run into the folder holds a lock on a
// lock file there; a run that finds no other holding it removes what killed runs left behind.

#include "platform/atomic_file.hpp"
#include "platform/unique_fd.hpp"
#include "shared/datetime.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qwyn::rotation {

// The data directory's folder name reduced to ASCII letters, digits, "-", "_" and "." (other bytes
// become "_", a leading "." too); "data" when nothing is left.
std::string SourceName(const std::filesystem::path& dataDir);

struct ArchiveName {
    std::string source;  // empty: the older naming, which does not tell the data directory
    std::string stamp;   // "YYYYMMDD-HHMMSS"
    int serial = 0;      // 1 .. 99 for "_01" .. "_99"
};

// Read from the end, so that a name holding "-" or digits is unambiguous. Nothing for other names.
std::optional<ArchiveName> ParseName(std::string_view fileName);

// "QwynBackup-<source>-YYYYMMDD-HHMMSS[_NN].zip"
std::string FileName(const std::string& source, const DateTimeParts& when, int serial = 0);

struct Plan {
    std::vector<std::filesystem::path> keep;    // this data directory's archives that stay, oldest first
    std::vector<std::filesystem::path> remove;  // beyond the newest keep, oldest first
    std::vector<std::filesystem::path> older;   // archives of the older naming: never removed
};

// The archives of source in folder and which of them go so that keep remain, counting `made` (an
// archive just made, or about to be, which always stays) as one of them. Only plain files of the
// user running count (in a shared folder another user's files may carry our names); empty files
// under the pattern are leftovers of killed runs, not archives.
Plan PlanRotation(const std::filesystem::path& folder, const std::string& source, std::size_t keep,
                  const std::string& made);

// Files that killed runs (or a power cut) leave in a folder: staging files, the packer's temporary
// archives, libzip's output under those, and empty files under the pattern (earlier versions
// claimed a name that way); only the user running's.
std::vector<std::filesystem::path> Leftovers(const std::filesystem::path& folder);

// Which data directory each name stands for in a folder, so that two data directories whose
// folders have the same name never take each other's archives for their own: the first to back up
// into the folder owns the name there (FOLDER/.qwynctl-sources, one "name<TAB>path" line each).
// Throws std::runtime_error naming both when source stands for another data directory there;
// with record, a name not yet there is recorded for dataDir. A file there that is not plain or
// larger than 1 MB is refused, naming it.
void ClaimSource(const std::filesystem::path& folder, const std::string& source,
                 const std::filesystem::path& dataDir, bool record);

// One backup run into a folder. Not for two threads.
class FolderRun {
public:
    // Creates the folder (mode 0700) when it is missing but its parent is not. Holds the folder's
    // lock file; when no other run holds it, removes Leftovers first. Throws std::runtime_error.
    explicit FolderRun(const std::filesystem::path& folder);
    // Removes the staging file unless it was published.
    ~FolderRun();
    FolderRun(const FolderRun&) = delete;
    FolderRun& operator=(const FolderRun&) = delete;

    const std::vector<std::filesystem::path>& Removed() const { return removed_; }
    // A new empty staging file (0600) under a name outside the pattern.
    const std::filesystem::path& Staging();
    // Gives the finished staging file (made private to its owner) the first free name of source
    // at `when` that sorts after every archive of source there, never replacing a file.
    std::filesystem::path Publish(const std::string& source, const DateTimeParts& when);

    // Name of the lock file in every rotating folder.
    static constexpr const char* kLockName = ".qwynctl.lock";
    static constexpr const char* kSourcesName = ".qwynctl-sources";

private:
    std::filesystem::path folder_;
    UniqueFd lock_;
    std::unique_ptr<platform::AtomicFile> staging_;
    std::vector<std::filesystem::path> removed_;
};

}  // namespace qwyn::rotation
