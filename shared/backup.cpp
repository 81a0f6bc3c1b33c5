#include "shared/backup.hpp"

#include "platform/ascii.hpp"
#include "platform/atomic_file.hpp"
#include "platform/db_lock.hpp"
#include "shared/backup_tables.hpp"
#include "shared/helpers.hpp"
#include "shared/settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <set>
#include <system_error>
#include <vector>

namespace qwyn {

namespace fs = std::filesystem;

namespace {

// The copies this backup made in the data directory, deleted again also when the backup fails
// half-way. Only files it made itself: never another file that happens to share their prefix.
class ExportCopies {
public:
    ExportCopies() = default;
    ~ExportCopies() { DeleteAll(); }
    ExportCopies(const ExportCopies&) = delete;
    ExportCopies& operator=(const ExportCopies&) = delete;

    // Called before the copy is made: a copy cut short is deleted too.
    void Expect(const fs::path& file) { files_.push_back(file); }

    void DeleteAll() {
        for (const fs::path& f : files_) {
            std::error_code ec;
            fs::remove(f, ec);
            for (const char* companion : {"-journal", "-wal", "-shm"}) fs::remove(f.string() + companion, ec);
        }
        files_.clear();
    }

private:
    std::vector<fs::path> files_;
};

// "QwynBackup" + 17 digits + "_" + version + "_" + table + ".adt", and a journal SQLite may leave
// beside one: the copies a backup makes, which only a backup that was killed leaves behind.
bool IsLeftoverCopy(const std::string& name) {
    static const std::regex pattern(R"(QwynBackup\d{17}_[^_/\\]{1,20}_[A-Za-z]+\.adt(-journal|-wal|-shm)?)",
                                    std::regex::icase);
    return std::regex_match(name, pattern);
}

// Held while a backup of the data directory runs: shared by every backup, so that one that finds
// it free knows that no other backup is running and may remove what killed ones left behind.
std::unique_ptr<db::FileLock> HoldBackupRunning(const fs::path& dataDir) {
    try {
        auto probe = std::make_unique<db::FileLock>(dataDir / "backup-running", true, "The data directory");
        std::error_code ec;
        for (fs::directory_iterator it(dataDir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::error_code sec;
            if (IsLeftoverCopy(name) && it->is_regular_file(sec) && !it->is_symlink(sec)) fs::remove(it->path(), sec);
        }
    } catch (const db::DbError&) {
        // Another backup is running: what lies there may be its copies.
    }
    return std::make_unique<db::FileLock>(dataDir / "backup-running", false, "The data directory");
}

fs::path Canonical(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return ec ? fs::absolute(p) : c;
}

}  // namespace

std::optional<std::string> ProgVersionProblem(const std::string& version) {
    const std::string quoted = "The program version \"" + version + "\" ";
    if (version.empty()) return std::string("The program version is empty; a backup needs one to be restored.");
    if (version.size() > 20) return quoted + "is longer than 20 characters.";
    for (const char c : version) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '_' || c == '/' || c == '\\' || u < 0x20 || u == 0x7F)
            return "The program version may not hold \"_\", \"/\", \"\\\" or control characters.";
    }
    return std::nullopt;
}

std::string ExportPrefix(const fs::path& dataDir, const std::string& progVersion, const DateTimeParts& now) {
    std::string dir = dataDir.string();
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir + AppendTimeStamp("QwynBackup", now) + "_" + progVersion + "_";
}

BackupRecord RecordFor(const fs::path& archive) {
    BackupRecord r;
    const fs::path abs = fs::absolute(archive);
    r.fileName = abs.filename().string();
    std::string dir = abs.parent_path().string();
    // The root keeps its one delimiter: an empty directory would read as "no backup folder".
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    r.dir = dir;
    return r;
}

namespace {

// What a backup may never replace in the data directory: a table (any "*.adt"), a file SQLite
// keeps beside one, or one of our own files and folders (".qwyn-...": locks, restore, undo).
bool IsDataFile(const std::string& name) {
    const std::string lower = ascii::Lower(name);
    if (lower.rfind(".qwyn-", 0) == 0) return true;
    for (const char* end : {".adt", ".adt-journal", ".adt-wal", ".adt-shm"}) {
        const std::string e = end;
        if (lower.size() > e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0) return true;
    }
    return false;
}

}  // namespace

void CheckArchiveTarget(const db::Connection& conn, const fs::path& archive) {
    const std::string shown = archive.string();
    if (archive.filename().empty()) throw BackupError("\"" + shown + "\" is not a file name.");
    const fs::path target = Canonical(archive);
    const fs::path dataDir = Canonical(conn.DataDir());
    std::error_code ec;
    const bool exists = fs::exists(target, ec);
    // The archive replaces what has its name: an older archive may go, never a table or a file the
    // tables need.
    const fs::path inData = target.lexically_relative(dataDir);
    const bool ourFolder = !inData.empty() && inData.begin()->string().rfind(".qwyn-", 0) == 0;
    if ((target.parent_path() == dataDir && IsDataFile(target.filename().string())) || ourFolder)
        throw BackupError("The backup file \"" + shown +
                          "\" would replace a file of the data directory. Please choose another name or folder.");
    if (exists && !fs::is_regular_file(target, ec))
        throw BackupError("The file \"" + shown + "\" cannot be replaced: it is not a plain file.");
    const fs::path folder = target.parent_path();
    if (!fs::is_directory(folder, ec)) throw BackupError("The folder \"" + folder.string() + "\" does not exist.");
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        throw BackupError("The file \"" + shown + "\" cannot be written: " + std::strerror(errno) + ".");
}

void RecordBackup(const db::Connection& conn, db::Table& pathTab, const BackupRecord& record) {
    SetSettingRow(kSysUser, "BACKUP", record.dir, record.fileName, record.runDate, pathTab);
    // Without this a power cut may bring the journal back, and SQLite would roll the row back.
    platform::SyncFolder(conn.DataDir());
}

BackupRecord RunBackup(const db::Connection& conn, db::Table& workTab, db::Table& pathTab,
                       const BackupOptions& options, Progress& progress) {
    if (const auto problem = ProgVersionProblem(options.progVersion)) throw BackupArgumentError(*problem);
    CheckArchiveTarget(conn, options.archive);
    const fs::path archive = fs::absolute(options.archive);
    const fs::path dataDir = conn.DataDir();
    const std::string prefix = ExportPrefix(dataDir, options.progVersion, options.clock());

    // No restore may replace a table between the first copy and the last: the archive holds the
    // tables of one moment.
    const std::unique_ptr<db::FileLock> running = HoldBackupRunning(dataDir);
    std::vector<std::unique_ptr<db::FileLock>> tableLocks;
    for (const char* table : BackupTables) {
        const fs::path file = conn.TableFile(table);
        tableLocks.push_back(std::make_unique<db::FileLock>(file, false, "Table " + file.filename().string()));
    }

    ExportCopies copies;
    std::unique_ptr<zip::Packer> standard;
    zip::Packer* packer = options.packer;
    if (!packer) {
        standard = zip::MakePacker();
        packer = standard.get();
    }
    // Each copy is packed while the next is made; the job ends before the copies are deleted.
    std::unique_ptr<zip::PackJob> job = packer->Start(
        archive, options.password,
        options.encryption == ArchiveEncryption::Aes256 ? zip::Encryption::Aes256 : zip::Encryption::Traditional);
    // Copying the tables and finishing the archive as one sweep of the count; the packing mostly
    // happens beside the copying.
    StagedProgress swept(progress, {75, 25});
    swept.Step("Exporting data ...");
    // The bar counts bytes of the tables: Detail, which holds nearly all of the data, takes nearly
    // all of it. Within a table, the copy's size against the table's.
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0, done = 0;
    for (const char* table : BackupTables) {
        std::error_code ec;
        sizes.push_back(ProgressWeight(conn.TableFile(table)));
        total += sizes.back();
    }
    for (std::size_t i = 0; i < BackupTables.size(); ++i) {
        const char* table = BackupTables[i];
        swept.Step(std::string("Exporting ") + table + " ...");
        swept.Count(done, total);
        workTab.Close();
        workTab.SetTableName(std::string(table) + ".adt");
        workTab.Open();
        const fs::path copy = prefix + table + ".adt";
        std::error_code ec;
        if (fs::exists(fs::symlink_status(copy, ec)))
            throw BackupError("The temporary copy " + copy.string() + " cannot be made: a file of that name exists.");
        copies.Expect(copy);
        const std::uint64_t liveSize = std::max<std::uint64_t>(1, fs::file_size(workTab.FileName(), ec));
        workTab.CopyTo(copy, [&] {
            std::error_code sec;
            const std::uint64_t made = std::min<std::uint64_t>(fs::file_size(copy, sec), liveSize);
            swept.Count(done + (sec ? 0 : made * (sizes[i] - 1) / liveSize), total);
        });
        workTab.Close();
        job->Add({copy.filename().string(), copy, true});
        done += sizes[i];
    }
    swept.Count(total, total);

    swept.Stage(1);
    swept.Step("Creating ZIP file ...");
    job->Finish([&](std::uint64_t bytes, std::uint64_t total) { swept.Count(bytes, total); });
    job.reset();

    BackupRecord record = RecordFor(archive);
    record.runDate = NowDateTime();
    if (options.record) RecordBackup(conn, pathTab, record);

    progress.Step("Deleting temp files ...");
    copies.DeleteAll();
    progress.Step("");
    return record;
}

std::string BackupDoneMessage(const std::string& archive) {
    return "Tallyvane has been exported to file \"" + archive + "\"";
}

}  // namespace qwyn
