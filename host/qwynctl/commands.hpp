#pragma once
// The commands of qwynctl, one file each. Each takes the arguments after its name and returns the
// exit code; UsageError goes to main, which prints the command's usage.

#include "platform/db.hpp"
#include "shared/archive_check.hpp"
#include "shared/config.hpp"

#include <string>
#include <vector>

namespace qwynctl {

using Args = std::vector<std::string>;

int DemoDataCommand(const Args& args);
int SettingsCommand(const Args& args);
int BackupCommand(const Args& args);
int VerifyCommand(const Args& args);
int RestoreCommand(const Args& args);
int UndoRestoreCommand(const Args& args);
int ConfigCommand(const Args& args);

// Prints the command's help on standard output (from the table in main.cpp).
void PrintCommandHelp(const std::string& command);

// Runs the restore's own checks on the archive, against the live tables of `live` when given,
// prints the report (unless quiet) and tells whether a restore would accept it; version, when
// given, must be the archive's. Its steps go to progress, when given. A signal stops it with
// Interrupted; its temporary folder with the decrypted copies goes on every way out.
// With json, the report goes to standard output as one JSON object, with what restoring into live
// would change.
bool VerifyArchive(const std::string& archive, const std::string& password, const std::string* version,
                   const qwyn::db::Connection* live = nullptr, qwyn::Progress* progress = nullptr, bool json = false);

// The message for an archive that the configured password does not open.
inline constexpr const char* kWrongPassword = qwyn::kWrongArchivePassword;

// The configuration, its warnings printed on standard error unless quiet.
qwyn::Config LoadConfig();

}  // namespace qwynctl
