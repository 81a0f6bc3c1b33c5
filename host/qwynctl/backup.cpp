// qwynctl backup DIR ARCHIVE [--prog-version V]
// qwynctl backup DIR --into FOLDER [--keep N] [--dry-run] [--prog-version V]

#include "host/qwynctl/cli.hpp"
#include "host/qwynctl/commands.hpp"
#include "platform/db.hpp"
#include "shared/data_dir.hpp"
#include "shared/backup.hpp"
#include "shared/rotation.hpp"

#include <filesystem>

namespace qwynctl {

namespace fs = std::filesystem;

namespace {

// Absent --keep means 10. Otherwise the value must be 1 to 12 decimal digits and not zero, so
// stoull cannot overflow; anything else is a UsageError.
std::size_t KeepCount(const Arguments& a) {
    const auto v = a.Value("keep");
    if (!v) return 10;
    if (v->empty() || v->find_first_not_of("0123456789") != std::string::npos || v->size() > 12 || std::stoull(*v) == 0)
        throw UsageError("--keep needs a whole number above 0");
    return std::stoull(*v);
}

// Reports through Say what a rotating run would do, without running the backup itself.
int DryRun(const std::string& dir, const fs::path& folder, std::size_t keep) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw std::runtime_error("The data directory " + dir + " does not exist.");
    (void)LoadConfig().ArchivePassword();  // a run would stop for it, so the trial does too
    const std::string source = qwyn::rotation::SourceName(dir);
    const qwyn::DateTimeParts now = qwyn::LocalNowParts();
    std::string name = qwyn::rotation::FileName(source, now);
    // As a run would: after any archive of the same second.
    for (int serial = 1; serial < 100 && fs::exists(folder / name, ec); ++serial)
        name = qwyn::rotation::FileName(source, now, serial);
    // With no folder yet there is nothing to rotate, so only the folder and the archive are
    // reported.
    if (!fs::is_directory(folder, ec)) {
        Say("would make the folder " + folder.string() + " (mode 0700)");
        Say("would write " + (folder / name).string());
        return kDone;
    }
    // Called as Rotating calls it, but with false as its last argument.
    qwyn::rotation::ClaimSource(folder, source, dir, false);
    // Older-named archives are listed apart from the planned removals and are never among them.
    const qwyn::rotation::Plan plan = qwyn::rotation::PlanRotation(folder, source, keep, name);
    for (const fs::path& f : qwyn::rotation::Leftovers(folder)) Say("would remove the leftover " + f.string());
    Say("would write " + (folder / name).string());
    for (const fs::path& f : plan.keep) Say("would keep " + f.string());
    for (const fs::path& f : plan.remove) Say("would remove " + f.string());
    for (const fs::path& f : plan.older) Say("would keep " + f.string() + " (older naming: never removed)");
    return kDone;
}

int Rotating(const std::string& dir, const fs::path& folder, std::size_t keep, const std::string& version) {
    const qwyn::Config config = LoadConfig();
    const std::string password = config.ArchivePassword();
    // Taken before the backup runs, so the published name carries the start time, not the end
    // time.
    const qwyn::DateTimeParts started = qwyn::LocalNowParts();
    const qwyn::db::Connection conn = qwyn::OpenDataDir(dir);
    qwyn::rotation::FolderRun run(folder);
    qwyn::rotation::ClaimSource(folder, qwyn::rotation::SourceName(dir), dir, true);
    // Files that FolderRun removed, left by a stopped run, are reported first.
    for (const fs::path& f : run.Removed()) Say("removed " + f.string() + ", left by a backup that was stopped");
    qwyn::db::Table work;
    qwyn::db::Table path;
    work.SetConnection(&conn);
    path.SetConnection(&conn);
    path.SetTableName("Path.adt");

    qwyn::BackupOptions options;
    options.archive = run.Staging();
    // Recorded once, under its final name, when that name is on disk.
    options.record = false;
    options.progVersion = version;
    options.password = password;
    options.encryption = config.Encryption();
    CliProgress progress;
    const qwyn::BackupRecord record = qwyn::RunBackup(conn, work, path, options, progress);
    // Interruption is checked after the backup, after verification and before each removal, so a
    // signal stops the run between steps.
    ThrowIfInterrupted();
    // Only an archive that restores gets a name of the rotation, and only then do old ones go.
    progress.Step("Verifying the archive ...");
    if (!VerifyArchive(run.Staging().string(), password, &version, &conn))
        throw std::runtime_error("the new archive does not verify; it was removed and no backup was removed");
    ThrowIfInterrupted();
    const fs::path archive = run.Publish(qwyn::rotation::SourceName(dir), started);
    // The record describes the published file but keeps the run date that RunBackup produced.
    qwyn::BackupRecord final = qwyn::RecordFor(archive);
    final.runDate = record.runDate;
    qwyn::RecordBackup(conn, path, final);
    Say(qwyn::BackupDoneMessage(archive.string()));

    const qwyn::rotation::Plan plan =
        qwyn::rotation::PlanRotation(folder, qwyn::rotation::SourceName(dir), keep, archive.filename().string());
    for (const fs::path& old : plan.remove) {
        ThrowIfInterrupted();
        std::error_code ec;
        // A removal that fails is reported and the loop goes on. One that finds no file says
        // nothing.
        if (fs::remove(old, ec)) Say("removed the old backup " + old.string());
        else if (ec) Error("the old backup " + old.string() + " cannot be removed: " + ec.message());
    }
    return kDone;
}

}  // namespace

// The usage errors thrown before the try reach the caller, not FailureCode.
int BackupCommand(const Args& args) {
    const Arguments a = Parse("backup", args,
                              {{"prog-version", true}, {"into", true}, {"keep", true}, {"dry-run", false}});
    if (a.help) return PrintCommandHelp("backup"), kDone;
    const auto given = a.Value("prog-version");
    const auto into = a.Value("into");
    // Parsed before the positional check, so a bad --keep is reported even without --into.
    const std::size_t keep = KeepCount(a);
    if (a.positional.size() != (into ? 1u : 2u)) throw UsageError("backup needs DIR ARCHIVE, or DIR --into FOLDER");
    if (!into && (a.Has("keep") || a.Has("dry-run"))) throw UsageError("--keep and --dry-run go with --into");
    if (into && into->empty()) throw UsageError("--into needs a folder");
    // Refused before anything is opened or written.
    if (given) {
        // A version from the command line is checked before anything is opened. A version taken
        // from the configuration is not checked here.
        if (const auto problem = qwyn::ProgVersionProblem(*given)) throw UsageError(*problem);
    }
    const std::string& dir = a.positional[0];
    try {
        // Without --prog-version, [Backup] ProgVersion or its default.
        const std::optional<std::string> version = given ? given : LoadConfig().ProgVersion();
        // --dry-run reaches this point only with --into, as the checks above require.
        if (into && a.Has("dry-run")) return DryRun(dir, *into, keep);
        if (into) return Rotating(dir, *into, keep, *version);
        const qwyn::Config config = LoadConfig();
        const std::string password = config.ArchivePassword();
        const qwyn::db::Connection conn = qwyn::OpenDataDir(dir);
        qwyn::db::Table work;
        qwyn::db::Table path;
        work.SetConnection(&conn);
        path.SetConnection(&conn);
        path.SetTableName("Path.adt");
        qwyn::BackupOptions options;
        // Without --into, the archive goes straight to the given path, with no verification or
        // rotation.
        options.archive = a.positional[1];
        options.progVersion = *version;
        options.password = password;
        options.encryption = config.Encryption();
        CliProgress progress;
        qwyn::RunBackup(conn, work, path, options, progress);
        Say(qwyn::BackupDoneMessage(options.archive.string()));
    } catch (const std::exception& e) {
        // FailureCode picks the status: 128 plus the signal number when interrupted, kCancelled,
        // kUsage for argument or configuration mistakes, otherwise kFailed.
        return FailureCode(e);
    }
    return kDone;
}

}  // namespace qwynctl
