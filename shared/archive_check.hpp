#pragma once
// Reading a backup archive back as a restore uses it: its name prefix and program version, which
// tables of BackupTables it holds intact, and whether each can take a live table's place. The
// restore and qwynctl verify run the same checks, so verify accepts exactly what a restore would.

#include "platform/db.hpp"
#include "platform/held_folder.hpp"
#include "platform/zip.hpp"
#include "shared/progress.hpp"
#include "shared/restore_preview.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qwyn {

// A restore refused or failed; the text is the user's message. No table was changed.
class RestoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the user reads when no table entry could be decrypted with the archive password.
inline constexpr const char* kWrongArchivePassword = "The backup ZIP file cannot be opened with the archive password.";

struct ArchiveNames {
    std::string prefix;   // up to and including the second "_" (or the first, when only one)
    std::string version;  // between the first and the second "_"; empty with fewer than two
};

// Why an entry may not be unpacked at all ("has a path or an unusable name", "is not a plain
// file"), or nothing when it may.
std::optional<std::string> EntryProblem(const zip::Entry& entry);

// From the first name that holds an underscore, as stored names are read in archive order.
ArchiveNames ReadArchiveNames(const std::vector<std::string>& names);

// "1 MB" for anything up to one mebibyte; never overflows.
std::string Megabytes(std::uint64_t bytes);

// The table copies of an archive, unpacked into a folder of the caller's. Every entry is checked
// before anything is written: a path, a link or a directory, a name twice (letter case aside), or
// more data than the folder has room for refuses the whole archive. Each table copy (prefix + table
// + ".adt", letter case aside) is then unpacked, bounded by its declared size; one that cannot be
// decrypted or unpacked is left out and counts as missing. Other entries are not unpacked.
class UnpackedArchive {
public:
    // Throws RestoreError with the user's message; `room` names the folder in it ("the data
    // directory"). onName sees each stored name in archive order.
    // held, when given, is folder held open: the copies are made relative to it.
    UnpackedArchive(const std::filesystem::path& archive, const std::string& password,
                    const std::filesystem::path& folder, const std::string& room, Progress& progress,
                    const std::function<void(const std::string&)>& onName = {},
                    const platform::HeldFolder* held = nullptr);

    const ArchiveNames& Names() const { return names_; }
    // The first table of BackupTables whose copy is not there; nothing when all are.
    std::optional<std::string> FirstMissingTable() const;
    // Why a table has no copy, in the user's words: no entry for it ("Missing the "T" file."), or
    // an entry that could not be unpacked, named with the cause. Nothing when the copy is there.
    std::optional<std::string> TableProblem(const std::string& table) const;
    // TableProblem of the first table of BackupTables that has one.
    std::optional<std::string> FirstTableProblem() const;
    // The archive has an entry for the table, unpacked or not.
    bool HasEntry(const std::string& table) const { return copies_.count(table) || failed_.count(table); }
    // No table copy could be decrypted, and the password was why.
    bool WrongPassword() const { return wrongPassword_; }
    // The unpacked copy of a table (empty when it is missing).
    std::filesystem::path Copy(const std::string& table) const;
    // The table's name inside its copy: ours name it after the copy (prefix + table), other
    // tools keep the table's name.
    std::string InnerName(const std::string& table) const;
    // Entries left out, and why ("the entry "x" is damaged"); an entry the password does not open
    // is damaged when it opened others.
    const std::vector<std::string>& Problems() const { return problems_; }

    // Why the copy of a table cannot take the live table's place as it is in the archive, apart
    // from its contents: a write-ahead log or rollback journal entry beside it that holds changes
    // the copy lacks. Nothing when there is none.
    std::optional<std::string> CompanionProblem(const std::string& table) const;

private:
    std::filesystem::path folder_;
    ArchiveNames names_;
    std::map<std::string, std::filesystem::path> copies_;  // table -> unpacked file
    std::map<std::string, std::uint64_t> companions_;     // lower-case entry name -> declared size
    std::map<std::string, std::pair<std::string, zip::ExtractStatus>> failed_;  // table -> entry, why
    std::vector<std::string> problems_;
    bool wrongPassword_ = false;
};

// Checks the unpacked copy of one table as a restore uses it in place of the live table file
// liveFile, and with build makes the new table file fresh from it: the copy itself (renamed inside
// and moved) when it holds exactly the live table's definition, else a new file with the live
// definition filled by field name. Without a liveFile the copy is checked on its own (one table,
// no other objects, not damaged) and nothing is built. Throws RestoreError naming the cause.
void PrepareTable(const UnpackedArchive& unpacked, const std::string& table, const std::filesystem::path& liveFile,
                  const std::filesystem::path& fresh, bool build);

struct ArchiveReport {
    ArchiveNames names;
    std::vector<std::string> found;     // tables a restore would accept
    std::vector<std::string> missing;   // tables without a usable entry, in list order
    std::vector<std::string> unusable;  // tables whose copy a restore would refuse
    std::vector<std::string> problems;  // entries left out and tables refused, and why
    bool wrongPassword = false;         // no table entry opened with the password
    std::optional<RestorePreview> preview;  // what restoring into the live tables would change, when asked
    // Whether a restore would accept the archive (its version aside).
    bool Restorable() const { return !names.version.empty() && missing.empty() && unusable.empty(); }
};

// The restore's own checks, without touching any live table: unpacks into scratch (a folder of
// the caller's, emptied again) and checks each table as the restore would; against the live tables
// of `live` when given (a copy is also built there in scratch), else each copy on its own. Throws
// RestoreError when the archive is refused as a whole (the message a restore would give).
// With preview (and live), a restorable archive's tables are also compared with the live ones.
ArchiveReport CheckArchive(const std::filesystem::path& archive, const std::string& password,
                           const std::filesystem::path& scratch, const db::Connection* live = nullptr,
                           Progress* progress = nullptr, bool preview = false);

}  // namespace qwyn
