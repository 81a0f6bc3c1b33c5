#include "shared/restore.hpp"

#include "platform/ascii.hpp"
#include "platform/zip.hpp"
#include "shared/backup_tables.hpp"
#include "shared/data_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <vector>

namespace qwyn {

namespace fs = std::filesystem;

namespace {

std::string NoTableChanged(const std::string& what) { return what + "\nNo table was changed."; }

// The twelve live tables, each held for this process alone by our lock and, from just before the
// commit point, by SQLite's own (which also rolls back what a crashed writer left in its journal),
// until the replacement is done.
struct LiveTables {
    std::vector<std::unique_ptr<db::Table>> tables;
    std::vector<std::unique_ptr<db::WriterLock>> writerLocks;
};

LiveTables LockLiveTables(const db::Connection& conn) {
    LiveTables live;
    for (const char* t : BackupTables) {
        auto table = std::make_unique<db::Table>();
        table->SetConnection(&conn);
        table->SetTableName(std::string(t) + ".adt");
        table->SetExclusive(true);
        try {
            table->Open();
        } catch (const std::exception& e) {
            throw RestoreError(NoTableChanged(e.what()));
        }
        live.tables.push_back(std::move(table));
    }
    return live;
}

// SQLite's own lock on every live table, taken last before the commit point (until then the live
// definitions are read): a program outside ours in the middle of a change stops the restore
// instead of committing into a table that is about to be kept for undo.
void HoldWriterLocks(LiveTables& live) {
    for (const auto& table : live.tables) {
        try {
            live.writerLocks.push_back(
                std::make_unique<db::WriterLock>(table->FileName(), "Table " + table->FileName().filename().string()));
        } catch (const std::exception& e) {
            throw RestoreError(NoTableChanged(e.what()));
        }
    }
}

}  // namespace

RestoreSession::RestoreSession(const db::Connection& conn, std::string password)
    : conn_(conn), password_(std::move(password)), dir_(conn.DataDir()) {
    try {
        RecoverDataDir(dir_);
        lock_ = std::make_unique<swap::FolderLock>(dir_);
    } catch (const std::exception& e) {
        throw RestoreError(e.what());
    }
    std::error_code ec;
    fs::remove_all(swap::WorkFolder(dir_), ec);
}

RestoreSession::~RestoreSession() {
    if (syncing_.valid()) syncing_.wait();
    if (liveRows_.valid()) liveRows_.wait();
    unpacked_.reset();
    lock_.reset();
    try {
        // Nothing committed: the folder goes. Committed but cut short: finished here.
        RecoverDataDir(dir_);
    } catch (...) {
    }
}

fs::path RestoreSession::Unpacked() const { return swap::WorkFolder(dir_) / "unpacked"; }
fs::path RestoreSession::Fresh() const { return swap::WorkFolder(dir_) / "new"; }

std::optional<std::string> RestoreSession::ReplacedFolder() const {
    for (const auto* folder : {work_.get(), unpackedFolder_.get(), freshFolder_.get()}) {
        if (folder && !folder->StillAt())
            return "The restore's folder " + folder->Path().string() +
                   " was replaced while the restore ran (another user may write the data directory).";
    }
    return std::nullopt;
}

void RestoreSession::Extract(const fs::path& archive, Progress& progress,
                             const std::function<void(const std::string&)>& onName) {
    if (syncing_.valid()) syncing_.wait();
    unpacked_.reset();
    unpackedFolder_.reset();
    checked_ = false;
    try {
        if (!work_) {
            const fs::path work = swap::WorkFolder(dir_);
            if (::mkdir(work.c_str(), 0700) != 0 && errno != EEXIST)
                throw RestoreError("The folder " + work.string() + " cannot be made: " + std::strerror(errno) + ".");
            work_ = std::make_unique<platform::HeldFolder>(work);
            if (::fchmod(work_->Fd(), 0700) != 0)
                throw RestoreError("The folder " + work.string() + " cannot be made private: " + std::strerror(errno) + ".");
        }
        (void)work_->Remove("unpacked");
        unpackedFolder_ = std::make_unique<platform::HeldFolder>(*work_, "unpacked", 0700);
    } catch (const RestoreError&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw RestoreError(NoTableChanged(e.what()));
    }
    // The copies are made relative to the held folder; SQLite opens them by path later, so the path
    // must still lead to the held folder after.
    unpacked_ = std::make_unique<UnpackedArchive>(archive, password_, Unpacked(), "the data directory", progress, onName,
                                                  unpackedFolder_.get());
    if (const auto replaced = ReplacedFolder()) throw RestoreError(NoTableChanged(*replaced));
    // The copies go to disk while they are checked, not all at the commit; starting that takes a
    // while for a large file, so it is done on a thread of its own.
    std::vector<fs::path> copies;
    for (const char* t : BackupTables)
        if (const fs::path copy = unpacked_->Copy(t); !copy.empty()) copies.push_back(copy);
    syncing_ = std::async(std::launch::async, [copies = std::move(copies)] {
        for (const fs::path& copy : copies) swap::StartSync(copy);
    });
}

const ArchiveNames& RestoreSession::Names() const {
    static const ArchiveNames none;
    return unpacked_ ? unpacked_->Names() : none;
}

std::optional<std::string> RestoreSession::FirstMissingTable() const {
    if (!unpacked_) return std::string(BackupTables[0]);
    return unpacked_->FirstMissingTable();
}

std::optional<std::string> RestoreSession::FirstTableProblem() const {
    if (!unpacked_) return "Missing the \"" + std::string(BackupTables[0]) + "\" file.";
    return unpacked_->FirstTableProblem();
}

bool RestoreSession::WrongPassword() const { return unpacked_ && unpacked_->WrongPassword(); }

std::optional<std::string> RefusalAfterUnpacking(const RestoreSession& session, const std::string& progVersion) {
    if (session.WrongPassword()) return std::string(kWrongArchivePassword);
    const ArchiveNames& names = session.Names();
    if (names.version.empty()) return std::string("The backup ZIP file is not valid because it contains no version.");
    if (names.version != progVersion)
        return "The backup ZIP file was created with version " + names.version + " of the program and must be version " +
               progVersion + " in order to work properly.";
    return session.FirstTableProblem();
}

namespace {

bool SameDefinition(const db::TableSchema& a, const db::TableSchema& b) {
    if (a.fields.size() != b.fields.size() || a.tableSql != b.tableSql || a.indexSql != b.indexSql) return false;
    for (std::size_t i = 0; i < a.fields.size(); ++i)
        if (a.fields[i].name != b.fields[i].name || a.fields[i].declType != b.fields[i].declType) return false;
    return true;
}

}  // namespace

void RestoreSession::Check(Progress& progress, const std::function<void(std::size_t)>& beforeTable, bool preview) {
    if (!unpacked_) throw RestoreError(NoTableChanged("Nothing was unpacked."));
    checked_ = false;
    liveSchemas_.clear();
    try {
        (void)work_->Remove("new");
        freshFolder_ = std::make_unique<platform::HeldFolder>(*work_, "new", 0700);
    } catch (const std::runtime_error& e) {
        throw RestoreError(NoTableChanged(e.what()));
    }
    // The preview's reading of the live tables goes on meanwhile: it needs nothing of the archive.
    if (liveRows_.valid()) liveRows_.wait();
    if (preview) liveRows_ = std::async(std::launch::async, [this] {
        std::vector<LiveRows> rows;
        for (const char* t : BackupTables) rows.push_back(ReadLiveRows(conn_.TableFile(t), t));
        return rows;
    });
    // The bar counts bytes of the copies, so that Detail, nearly all of the data, takes nearly all of it.
    std::uint64_t total = 0, done = 0;
    for (const char* t : BackupTables) total += ProgressWeight(unpacked_->Copy(t));
    for (std::size_t i = 0; i < BackupTables.size(); ++i) {
        const std::string t = BackupTables[i];
        progress.Step("Restoring " + t + " file ...");
        progress.Count(done, total);
        done += ProgressWeight(unpacked_->Copy(t));
        const fs::path liveFile = conn_.TableFile(t);
        try {
            if (beforeTable) beforeTable(i);
            // SQLite opens the copy and the new file by name.
            if (const auto replaced = ReplacedFolder()) throw RestoreError(*replaced);
            std::error_code ec;
            if (!fs::is_regular_file(liveFile, ec))
                throw RestoreError("Table " + liveFile.filename().string() + " cannot be opened: the file " +
                                   liveFile.string() + " does not exist");
            liveSchemas_.push_back(db::ReadTableSchema(liveFile, t));
            PrepareTable(*unpacked_, t, liveFile, Fresh() / (t + ".adt"), true);
        } catch (const std::exception& e) {
            throw RestoreError(NoTableChanged(e.what()));
        }
    }
    progress.Count(total, total);
    checked_ = true;
}

RestorePreview RestoreSession::Preview() {
    if (!checked_ || !liveRows_.valid()) throw RestoreError(NoTableChanged("The archive's tables were not checked."));
    std::vector<LiveRows> live = liveRows_.get();
    RestorePreview preview;
    for (std::size_t i = 0; i < BackupTables.size(); ++i)
        preview.tables.push_back(CompareWithCopy(std::move(live[i]), Fresh() / (std::string(BackupTables[i]) + ".adt"),
                                                 BackupTables[i]));
    return preview;
}

void RestoreSession::Replace(Progress& progress, const std::function<void(std::size_t)>& beforeTable) {
    if (!checked_) Check(progress, beforeTable, false);
    // Every live table for this restore alone, before any is touched; each still defined as when
    // its new file was built for it.
    LiveTables live = LockLiveTables(conn_);
    std::error_code ec;
    std::vector<swap::Replacement> replacements;
    for (std::size_t i = 0; i < BackupTables.size(); ++i) {
        const std::string t = BackupTables[i];
        const fs::path liveFile = live.tables[i]->FileName();
        const fs::path fresh = Fresh() / (t + ".adt");
        try {
            if (!SameDefinition(db::ReadTableSchema(liveFile, t), liveSchemas_.at(i)))
                throw RestoreError("The table " + t + " was redefined while the restore waited; run the restore again.");
        } catch (const std::exception& e) {
            throw RestoreError(NoTableChanged(e.what()));
        }
        // The new file is the live one to everyone who used it: same mode, owner where we may.
        struct stat st {};
        if (::stat(liveFile.c_str(), &st) == 0) {
            const UniqueFd made(::openat(freshFolder_->Fd(), (t + ".adt").c_str(),
                                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat madeSt {};
            if (!made || ::fstat(made.Get(), &madeSt) != 0 || !S_ISREG(madeSt.st_mode))
                throw RestoreError(NoTableChanged("The new table file " + fresh.string() + " is missing."));
            (void)::fchmod(made.Get(), st.st_mode & 07777);
            (void)!::fchown(made.Get(), st.st_uid, st.st_gid);
        }
        replacements.push_back({liveFile.filename().string(), t + ".adt"});
    }
    if (const auto replaced = ReplacedFolder()) throw RestoreError(NoTableChanged(*replaced));
    HoldWriterLocks(live);
    try {
        // The tables replaced are kept, so the restore can be undone; that costs renames only.
        swap::Commit(dir_, {swap::kFreshSource, true, replacements});
    } catch (const std::exception& e) {
        // Before the journal nothing changed; after it the destructor completes the replacement.
        if (!fs::exists(swap::JournalFile(dir_), ec)) throw RestoreError(NoTableChanged(e.what()));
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
    std::unique_ptr<swap::FolderLock> lock;
    try {
        RecoverDataDir(dir);
        lock = std::make_unique<swap::FolderLock>(dir);
    } catch (const std::exception& e) {
        throw RestoreError(e.what());
    }
    const auto replacements = KeptReplacements(conn);
    if (!replacements) throw RestoreError("There is no restore to undo: no tables are kept from before a restore.");
    LiveTables live = LockLiveTables(conn);
    HoldWriterLocks(live);
    try {
        swap::Commit(dir, {swap::kKeptSource, true, *replacements});
    } catch (const std::exception& e) {
        std::error_code ec;
        if (!fs::exists(swap::JournalFile(dir), ec)) throw RestoreError(NoTableChanged(e.what()));
        lock.reset();
        RecoverDataDir(dir);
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
