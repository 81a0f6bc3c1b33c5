#pragma once
// A backup: every table of BackupTables copied by the engine beside the live tables under one
// export prefix, the copies packed into one encrypted archive, the backup recorded in the settings
// row ("$SYS", "BACKUP"), the copies deleted. The screen and qwynctl both run it.

#include "platform/db.hpp"
#include "platform/zip.hpp"
#include "shared/config.hpp"
#include "shared/datetime.hpp"
#include "shared/progress.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace qwyn {

// A backup refused or failed, worded for a user.
class BackupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A backup refused for what it was asked (its program version), before anything was written.
class BackupArgumentError : public BackupError {
public:
    using BackupError::BackupError;
};

// Why a program version cannot name an archive's tables (empty, "_", "/", "\\", a control character,
// more than 20 characters), as a message; nothing when it can.
std::optional<std::string> ProgVersionProblem(const std::string& version);

struct BackupOptions {
    std::filesystem::path archive;   // the chosen full file name
    std::string progVersion;         // the host's program version, unchanged
    std::string password;            // the archive password
    ArchiveEncryption encryption = ArchiveEncryption::Traditional;  // [Backup] Encryption
    zip::Packer* packer = nullptr;   // null: the standard one
    // Whether the run records the archive in the settings row; off where the archive gets its
    // final name later, which the caller then records (RecordBackup).
    bool record = true;
    std::function<DateTimeParts()> clock = LocalNowParts;
};

struct BackupRecord {
    std::string dir;       // the archive's directory, without a trailing delimiter
    std::string fileName;  // the archive's file name
    double runDate = 0;
};

// The data directory with a trailing delimiter, "QwynBackup", 17 digits of now, "_", version, "_".
std::string ExportPrefix(const std::filesystem::path& dataDir, const std::string& progVersion,
                         const DateTimeParts& now);

// The directory and file name the settings row records for an archive.
BackupRecord RecordFor(const std::filesystem::path& archive);

// Throws BackupError when the chosen file would replace a file of the data directory (a live
// table among them) or cannot be replaced.
void CheckArchiveTarget(const db::Connection& conn, const std::filesystem::path& archive);

// Records the archive in the settings row ("$SYS", "BACKUP") and makes that durable: the commit
// removes SQLite's journal, which lasts only once the data directory is synced.
void RecordBackup(const db::Connection& conn, db::Table& pathTab, const BackupRecord& record);

// The whole backup. workTab and pathTab are the caller's components on the connection; pathTab is
// left open on the backup row. A failure throws before anything is recorded; then no archive is
// left under the chosen name (an older one stays), and no copy is left in the data directory.
BackupRecord RunBackup(const db::Connection& conn, db::Table& workTab, db::Table& pathTab,
                       const BackupOptions& options, Progress& progress);

// "Tallyvane has been exported to file "<archive>"".
std::string BackupDoneMessage(const std::string& archive);

}  // namespace qwyn
