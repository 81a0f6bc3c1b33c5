#pragma once
// A restore that never loses data. The archive is unpacked into a private folder of the data
// directory; the new tables are built there beside the live ones (the unpacked file itself where
// it holds exactly the live table's definition, else a new file filled by field name); then all
// twelve take their places at once under a journal. A failure before that changes no table; a
// process killed after it is completed at the next opening of the data directory.

#include "platform/db.hpp"
#include "platform/file_swap.hpp"
#include "platform/held_folder.hpp"
#include "shared/archive_check.hpp"
#include "shared/progress.hpp"
#include "shared/restore_preview.hpp"

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qwyn {

class RestoreSession {
public:
    // Holds the data directory against a second restore; throws RestoreError while one runs.
    RestoreSession(const db::Connection& conn, std::string password);
    // Removes the private folder with everything unpacked (or finishes a replacement that had
    // passed its journal).
    ~RestoreSession();
    RestoreSession(const RestoreSession&) = delete;
    RestoreSession& operator=(const RestoreSession&) = delete;

    // Unpacks the table copies (see UnpackedArchive); names are read as they come (first with
    // "_"). Entries that cannot be decrypted or unpacked are left out. Throws RestoreError for a
    // file that is no readable archive, an entry with a path, a link, a name twice, more data than
    // the data directory has room for, or a failure to write. onName sees each stored name in
    // archive order.
    void Extract(const std::filesystem::path& archive, Progress& progress,
                 const std::function<void(const std::string&)>& onName = {});

    const ArchiveNames& Names() const;
    // The first table of BackupTables without its file prefix + T + ".adt" (letter case aside);
    // empty when all are there.
    std::optional<std::string> FirstMissingTable() const;
    // The message for the first table without a usable copy (UnpackedArchive::FirstTableProblem).
    std::optional<std::string> FirstTableProblem() const;
    // No table could be decrypted with the archive password (kWrongArchivePassword).
    bool WrongPassword() const;

    // Checks every table copy as the restore uses it and builds the new table files from them
    // (PrepareTable), changing no live table. beforeTable(i) runs before the i-th table (0-based)
    // is prepared (a test seam). Throws RestoreError naming the cause.
    // With preview, the live tables are read for Preview meanwhile.
    void Check(Progress& progress, const std::function<void(std::size_t)>& beforeTable = {}, bool preview = true);
    // What replacing would change, table by table; after Check.
    RestorePreview Preview();

    // Replaces all twelve tables or none; checks first when Check was not called (then beforeTable
    // is passed to it), and refuses when a live table was redefined since. beforeTable(i) runs before the i-th table (0-based) is
    // prepared (a test seam). Throws RestoreError naming the cause; then every table is as it was.
    void Replace(Progress& progress, const std::function<void(std::size_t)>& beforeTable = {});

private:
    std::filesystem::path Unpacked() const;
    std::filesystem::path Fresh() const;
    // Which folder the restore holds is no longer where its path leads, as a message; nothing when
    // all are.
    std::optional<std::string> ReplacedFolder() const;

    const db::Connection& conn_;
    std::string password_;
    std::filesystem::path dir_;
    std::unique_ptr<swap::FolderLock> lock_;
    // The work folder and its folders, held from their making: everything the restore makes there
    // is made relative to them, and what must go by path (SQLite) goes only while the path leads
    // to them, so that another user who may write the data directory cannot swap in a link.
    std::unique_ptr<platform::HeldFolder> work_, unpackedFolder_, freshFolder_;
    std::unique_ptr<UnpackedArchive> unpacked_;
    std::future<void> syncing_;  // the copies on their way to disk
    bool checked_ = false;
    std::vector<db::TableSchema> liveSchemas_;  // each live table's definition when Check built for it
    std::future<std::vector<LiveRows>> liveRows_;  // the preview's reading of the live tables, begun by Check
};

// Why an unpacked archive may not be restored, in the user's words, in the order every front end
// asks: no table opened with the password, no version, another version than progVersion, a table
// without a usable copy. Nothing when it may.
std::optional<std::string> RefusalAfterUnpacking(const RestoreSession& session, const std::string& progVersion);

// The tables as they were before the last restore are kept (swap::KeptFolder) until the next
// restore or until they are discarded.
bool HasKeptTables(const db::Connection& conn);
// Puts the kept tables back, all or none, with the same guarantees as a restore; the tables they
// replace become the kept ones, so an undo can itself be undone. Throws RestoreError when nothing
// complete is kept or a table is in use (by any program: SQLite's own lock is taken too).
void UndoRestore(const db::Connection& conn);
// Removes the kept tables. False when there were none.
bool DiscardKeptTables(const db::Connection& conn);

}  // namespace qwyn
