#pragma once
// Reading a backup archive back: its name prefix and program version, and which tables of
// BackupTables it holds intact. qwynctl verify reports it; the restore accepts only what passes.

#include "platform/zip.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qwyn {

struct ArchiveNames {
    std::string prefix;   // up to and including the second "_" (or the first, when only one)
    std::string version;  // between the first and the second "_"; empty with fewer than two
};

// Why an entry may not be unpacked at all ("has a path or an unusable name", "is not a plain
// file"), or nothing when it may.
std::optional<std::string> EntryProblem(const zip::Entry& entry);

// From the first name that holds an underscore, as stored names are read in archive order.
ArchiveNames ReadArchiveNames(const std::vector<std::string>& names);

struct ArchiveReport {
    ArchiveNames names;
    std::vector<std::string> found;     // tables whose entry decrypted, inflated and matched its CRC
    std::vector<std::string> missing;   // the others, in list order
    std::vector<std::string> problems;  // entries left out, and why
};

// Opens the archive with the password and reads every entry through (into scratch, a folder of
// the caller's that this empties again). Throws zip::ZipError when the file is no readable archive.
ArchiveReport CheckArchive(const std::filesystem::path& archive, const std::string& password,
                           const std::filesystem::path& scratch);

}  // namespace qwyn
