#include "shared/restore.hpp"

#include "platform/ascii.hpp"
#include "platform/zip.hpp"
#include "shared/backup_tables.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <set>
#include <system_error>
#include <vector>

namespace qwyn {

namespace fs = std::filesystem;

namespace {

std::uint64_t FreeBytes(const fs::path& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// The twelve live tables, each opened exclusively (which also rolls back what a crashed writer
// left in its journal); held until the replacement is done.
std::vector<std::unique_ptr<db::Table>> OpenLiveTablesExclusively(const db::Connection& conn) {
    std::vector<std::unique_ptr<db::Table>> live;
    for (const char* t : BackupTables) {
        auto table = std::make_unique<db::Table>();
        table->SetConnection(&conn);
        table->SetTableName(std::string(t) + ".adt");
        table->SetExclusive(true);
        try {
            table->Open();
        } catch (const std::exception& e) {
            throw RestoreError(std::string(e.what()) + "\nNo table was changed.");
        }
        live.push_back(std::move(table));
    }
    return live;
}

std::string Megabytes(std::uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB"; }

}  // namespace

RestoreSession::RestoreSession(const db::Connection& conn, std::string password)
    : conn_(conn), password_(std::move(password)), dir_(conn.DataDir()) {
    swap::Recover(dir_);
    try {
        lock_ = std::make_unique<swap::FolderLock>(dir_);
    } catch (const std::exception& e) {
        throw RestoreError(e.what());
    }
    std::error_code ec;
    fs::remove_all(swap::WorkFolder(dir_), ec);
}

RestoreSession::~RestoreSession() {
    lock_.reset();
    try {
        // Nothing committed: the folder goes. Committed but cut short: finished here.
        swap::Recover(dir_);
    } catch (...) {
    }
}

fs::path RestoreSession::Unpacked() const { return swap::WorkFolder(dir_) / "unpacked"; }
fs::path RestoreSession::Fresh() const { return swap::WorkFolder(dir_) / "new"; }

void RestoreSession::Extract(const fs::path& archive, Progress& progress,
                             const std::function<void(const std::string&)>& onName) {
    names_ = {};
    std::unique_ptr<zip::Reader> reader;
    try {
        reader = std::make_unique<zip::Reader>(archive);
    } catch (const std::exception& e) {
        throw RestoreError(e.what());
    }
    // Everything is checked before anything is written.
    std::set<std::string> seen;
    std::uint64_t total = 0;
    for (const zip::Entry& e : reader->Entries()) {
        const std::string invalid = "The backup ZIP file is not valid: the entry \"" + e.name + "\" ";
        if (const auto problem = EntryProblem(e)) throw RestoreError(invalid + *problem + ".");
        if (!seen.insert(e.name).second) throw RestoreError(invalid + "appears twice.");
        total += e.size;
    }
    const std::uint64_t room = FreeBytes(dir_);
    const std::uint64_t margin = 64ull << 20;
    if (total + margin > room)
        throw RestoreError("The backup ZIP file needs " + Megabytes(total) + " to unpack, but the data directory has only " +
                           Megabytes(room) + " free.");

    fs::create_directories(Unpacked());
    std::uint64_t done = 0;
    for (const zip::Entry& e : reader->Entries()) {
        if (onName) onName(e.name);
        if (names_.prefix.empty()) names_ = ReadArchiveNames({e.name});
        // The declared size bounds what is written; an entry that is left out is reported by
        // the checks that follow as a missing table.
        reader->Extract(e.index, Unpacked() / e.name, password_, e.size, [&](std::uint64_t n, std::uint64_t) {
            progress.Count(done + n, total);
        });
        done += e.size;
        progress.Count(done, total);
    }
}

std::optional<std::string> RestoreSession::FirstMissingTable() const {
    for (const char* t : BackupTables) {
        std::error_code ec;
        if (names_.prefix.empty() || !fs::is_regular_file(Unpacked() / (names_.prefix + t + ".adt"), ec))
            return std::string(t);
    }
    return std::nullopt;
}

void RestoreSession::Replace(Progress& progress, const std::function<void(std::size_t)>& beforeTable) {
    // Every live table for this restore alone, before any is touched.
    const auto live = OpenLiveTablesExclusively(conn_);

    std::error_code ec;
    fs::create_directories(Fresh());
    std::vector<swap::Replacement> replacements;
    for (std::size_t i = 0; i < BackupTables.size(); ++i) {
        const std::string t = BackupTables[i];
        progress.Step("Restoring " + t + " file ...");
        progress.Count(i, BackupTables.size());
        const fs::path liveFile = live[i]->FileName();
        const fs::path source = Unpacked() / (names_.prefix + t + ".adt");
        const fs::path fresh = Fresh() / (t + ".adt");
        try {
            if (beforeTable) beforeTable(i);
            const db::TableSchema want = db::ReadTableSchema(liveFile, t);
            // Our own copies name their table after the copy; other tools keep the table's name.
            std::string inner = names_.prefix + t;
            try {
                db::ReadTableSchema(source, inner);
            } catch (const std::exception&) {
                inner = t;
            }
            const db::SchemaCheck check = db::CheckTableSchema(source, inner, want);
            switch (check.verdict) {
                case db::SchemaVerdict::Matches:
                    // The unpacked file itself serves: no second copy of the data.
                    if (inner != t) db::RenameTable(source, inner, t);
                    fs::rename(source, fresh);
                    break;
                case db::SchemaVerdict::OtherDefinition:
                    db::CreateTableLike(liveFile, t, fresh, t);
                    db::CopyRecords(source, inner, fresh, t);
                    break;
                default:
                    throw RestoreError("The table \"" + t + "\" in the backup ZIP file cannot be used: " + check.reason +
                                       ".");
            }
        } catch (const RestoreError& e) {
            throw RestoreError(std::string(e.what()) + "\nNo table was changed.");
        } catch (const std::exception& e) {
            throw RestoreError(std::string(e.what()) + "\nNo table was changed.");
        }
        // The new file is the live one to everyone who used it: same mode, owner where we may.
        struct stat st {};
        if (::stat(liveFile.c_str(), &st) == 0) {
            (void)::chmod(fresh.c_str(), st.st_mode & 07777);
            (void)!::chown(fresh.c_str(), st.st_uid, st.st_gid);
        }
        replacements.push_back({liveFile.filename().string(), t + ".adt"});
    }
    progress.Count(BackupTables.size(), BackupTables.size());
    try {
        // The tables replaced are kept, so the restore can be undone; that costs renames only.
        swap::Commit(dir_, {".qwyn-restore/new", true, replacements});
    } catch (const std::exception& e) {
        // Before the journal nothing changed; after it the destructor completes the replacement.
        if (!fs::exists(swap::JournalFile(dir_), ec))
            throw RestoreError(std::string(e.what()) + "\nNo table was changed.");
        throw;
    }
}

namespace {

// The kept file of each table (its name as the live file had it), or nothing when one is missing.
std::optional<std::vector<swap::Replacement>> KeptReplacements(const db::Connection& conn) {
    const fs::path kept = swap::KeptFolder(conn.DataDir());
    std::vector<swap::Replacement> out;
    for (const char* t : BackupTables) {
        std::optional<std::string> found;
        std::error_code ec;
        for (fs::directory_iterator it(kept, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (db::Connection::BaseName(name) != name && ascii::EqualsNoCase(db::Connection::BaseName(name), t) &&
                it->is_regular_file(ec))
                found = name;
        }
        if (!found) return std::nullopt;
        out.push_back({conn.TableFile(t).filename().string(), *found});
    }
    return out;
}

}  // namespace

bool HasKeptTables(const db::Connection& conn) { return KeptReplacements(conn).has_value(); }

void UndoRestore(const db::Connection& conn) {
    const fs::path dir = conn.DataDir();
    swap::Recover(dir);
    std::unique_ptr<swap::FolderLock> lock;
    try {
        lock = std::make_unique<swap::FolderLock>(dir);
    } catch (const std::exception& e) {
        throw RestoreError(e.what());
    }
    const auto replacements = KeptReplacements(conn);
    if (!replacements) throw RestoreError("There is no restore to undo: no tables are kept from before a restore.");
    const auto live = OpenLiveTablesExclusively(conn);
    try {
        swap::Commit(dir, {swap::KeptFolder(dir).filename().string(), true, *replacements});
    } catch (const std::exception& e) {
        std::error_code ec;
        if (!fs::exists(swap::JournalFile(dir), ec))
            throw RestoreError(std::string(e.what()) + "\nNo table was changed.");
        lock.reset();
        swap::Recover(dir);
        throw;
    }
}

bool DiscardKeptTables(const db::Connection& conn) {
    const fs::path dir = conn.DataDir();
    swap::FolderLock lock(dir);
    std::error_code ec;
    if (!fs::exists(swap::KeptFolder(dir), ec)) return false;
    fs::remove_all(swap::KeptFolder(dir), ec);
    return !ec;
}

}  // namespace qwyn
