#include "shared/backup.hpp"

#include "platform/ascii.hpp"
#include "shared/backup_tables.hpp"
#include "shared/helpers.hpp"
#include "shared/settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <vector>

namespace qwyn {

namespace fs = std::filesystem;

namespace {

// Deletes every file of the data directory whose name begins with the export prefix, also when
// the backup fails half-way. A file that cannot be deleted does not stop the others.
class ExportCopies {
public:
    ExportCopies(fs::path dir, std::string namePrefix) : dir_(std::move(dir)), prefix_(std::move(namePrefix)) {}
    ~ExportCopies() { DeleteAll(); }
    ExportCopies(const ExportCopies&) = delete;
    ExportCopies& operator=(const ExportCopies&) = delete;

    // Plain files only, in name order.
    std::vector<fs::path> Files() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind(prefix_, 0) != 0) continue;
            std::error_code sec;
            if (it->is_regular_file(sec) && !it->is_symlink(sec)) out.push_back(it->path());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    void DeleteAll() {
        for (const fs::path& f : Files()) {
            std::error_code ec;
            fs::remove(f, ec);
        }
    }

private:
    fs::path dir_;
    std::string prefix_;
};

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

void CheckArchiveTarget(const db::Connection& conn, const fs::path& archive) {
    const std::string shown = archive.string();
    if (archive.filename().empty()) throw BackupError("\"" + shown + "\" is not a file name.");
    const fs::path target = Canonical(archive);
    const fs::path dataDir = Canonical(conn.DataDir());
    std::error_code ec;
    const bool exists = fs::exists(target, ec);
    const std::string name = target.filename().string();
    const bool tableName = name.size() > 4 && ascii::EqualsNoCase(name.substr(name.size() - 4), ".adt");
    // The archive replaces what has its name: never a live table or anything else of the data.
    if (target.parent_path() == dataDir && (exists || tableName))
        throw BackupError("The backup file \"" + shown +
                          "\" would replace a file of the data directory. Please choose another name or folder.");
    if (exists && !fs::is_regular_file(target, ec))
        throw BackupError("The file \"" + shown + "\" cannot be replaced: it is not a plain file.");
    const fs::path folder = target.parent_path();
    if (!fs::is_directory(folder, ec)) throw BackupError("The folder \"" + folder.string() + "\" does not exist.");
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        throw BackupError("The file \"" + shown + "\" cannot be written: " + std::strerror(errno) + ".");
}

BackupRecord RunBackup(const db::Connection& conn, db::Table& workTab, db::Table& pathTab,
                       const BackupOptions& options, Progress& progress) {
    if (const auto problem = ProgVersionProblem(options.progVersion)) throw BackupArgumentError(*problem);
    CheckArchiveTarget(conn, options.archive);
    const fs::path archive = fs::absolute(options.archive);
    const fs::path dataDir = conn.DataDir();
    const std::string prefix = ExportPrefix(dataDir, options.progVersion, options.clock());
    const std::string namePrefix = fs::path(prefix).filename().string();

    ExportCopies copies(dataDir, namePrefix);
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
    std::set<std::string> packed;
    progress.Step("Exporting data ...");
    std::size_t done = 0;
    // The bar counts thousandths of a table; within one, the copy's size against the table's.
    constexpr std::uint64_t kSteps = 1000;
    const std::uint64_t total = BackupTables.size() * kSteps;
    for (const char* table : BackupTables) {
        progress.Step(std::string("Exporting ") + table + " ...");
        progress.Count(done * kSteps, total);
        workTab.Close();
        workTab.SetTableName(std::string(table) + ".adt");
        workTab.Open();
        const fs::path copy = prefix + table + ".adt";
        std::error_code ec;
        const std::uint64_t liveSize = std::max<std::uint64_t>(1, fs::file_size(workTab.FileName(), ec));
        workTab.CopyTo(copy, [&] {
            std::error_code sec;
            const std::uint64_t made = std::min<std::uint64_t>(fs::file_size(copy, sec), liveSize);
            progress.Count(done * kSteps + (sec ? 0 : made * (kSteps - 1) / liveSize), total);
        });
        workTab.Close();
        job->Add({copy.filename().string(), copy});
        packed.insert(copy.filename().string());
        ++done;
    }
    progress.Count(total, total);

    progress.Step("Creating ZIP file ...");
    // Whatever else the engine wrote under the prefix goes along too.
    for (const fs::path& f : copies.Files())
        if (!packed.count(f.filename().string())) job->Add({f.filename().string(), f});
    job->Finish([&](std::uint64_t bytes, std::uint64_t total) { progress.Count(bytes, total); });
    job.reset();

    BackupRecord record = RecordFor(archive);
    record.runDate = NowDateTime();
    SetSettingRow(kSysUser, "BACKUP", record.dir, record.fileName, record.runDate, pathTab);

    progress.Step("Deleting temp files ...");
    copies.DeleteAll();
    progress.Step("");
    return record;
}

std::string BackupDoneMessage(const std::string& archive) {
    return "Tallyvane has been exported to file \"" + archive + "\"";
}

}  // namespace qwyn
