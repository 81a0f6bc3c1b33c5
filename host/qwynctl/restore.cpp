// qwynctl restore DIR ARCHIVE [--prog-version V] [--yes]

#include "host/qwynctl/cli.hpp"
#include "host/qwynctl/commands.hpp"
#include "platform/cp1252.hpp"
#include "platform/db.hpp"
#include "shared/data_dir.hpp"
#include "shared/restore.hpp"

#include <cstdlib>
#include <filesystem>

namespace qwynctl {

namespace {

// A refusal worded for the user (Windows-1252 text), ending the restore with status 1.
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

// Steps run in this order: argument checks, configuration, opening DIR, first question, archive
// check, unpacking, refusal check, check and preview, second question, replacement. A failure at
// any step leaves the data unreplaced because Replace comes last.
int RestoreCommand(const Args& args) {
    const Arguments a =
        Parse("restore", args, {{"prog-version", true}, {"yes", false}, {"dry-run", false}, {"json", false}});
    if (a.help) return PrintCommandHelp("restore"), kDone;
    const auto given = a.Value("prog-version");
    if (a.positional.size() != 2) throw UsageError("restore needs DIR ARCHIVE");
    const bool yes = a.Has("yes"), dryRun = a.Has("dry-run"), json = a.Has("json");
    if (json && !dryRun) throw UsageError("--json goes with --dry-run");
    // Ask would have no terminal to answer from. This is refused before anything is opened;
    // --dry-run never asks, so it may run off a terminal.
    if (!yes && !dryRun && !StdinIsTerminal())
        throw UsageError("restore asks before it replaces the data, and standard input is no terminal; "
                         "use --yes to restore without asking, or --dry-run to see what it would change");
    const std::string& dir = a.positional[0];
    const std::string& archive = a.positional[1];
    try {
        const qwyn::Config config = LoadConfig();
        const std::string password = config.ArchivePassword();
        // Without --prog-version, [Backup] ProgVersion or its default.
        const std::string version = given ? *given : config.ProgVersion();
        const qwyn::db::Connection conn = qwyn::OpenDataDir(dir);
        // Asked after DIR opens, so a wrong directory fails without a question.
        if (!yes && !dryRun && !Ask("WARNING! Restoring will replace ALL data. Proceed?"))
            throw Cancelled("the restore was cancelled");
        std::error_code ec;
        // The error_code overload turns a stat failure into "not a regular file" instead of an
        // exception; a directory is refused the same way.
        if (!std::filesystem::is_regular_file(archive, ec))
            throw Refused("File \"" + qwyn::cp1252::FromUtf8(archive) + "\" does not exist.");
        CliProgress progress;
        progress.Step("Unzipping the files ...");
        qwyn::RestoreSession session(conn, password);
        session.Extract(archive, progress);
        if (const auto refusal = qwyn::RefusalAfterUnpacking(session, version)) throw Refused(*refusal);
        // What the restore would change, before the last question. QWYN_NO_PREVIEW leaves the
        // comparison out, for bench/preview_vs_restore.sh to measure what it costs.
        // With --yes no one is asked, so nothing is shown before the replacement either.
        const char* skip = std::getenv("QWYN_NO_PREVIEW");
        // The preview is on unless QWYN_NO_PREVIEW is set and non-empty, or --yes comes without
        // --dry-run. "--yes --dry-run" still shows it, and an empty QWYN_NO_PREVIEW skips nothing.
        const bool preview = !(skip && *skip) && !(yes && !dryRun);
        session.Check(progress, {}, preview);
        progress.Step("");
        // Left empty when there is no preview; only read inside the preview branches.
        const qwyn::RestorePreview shown = preview ? session.Preview() : qwyn::RestorePreview{};
        if (!preview) {
        } else if (json) {
            Say(qwyn::cp1252::ToUtf8(shown.Json()));
        } else {
            Say(qwyn::cp1252::ToUtf8(shown.Summary()));
            std::string details = shown.Details();
            while (!details.empty() && details.back() == '\n') details.pop_back();
            Say(qwyn::cp1252::ToUtf8(details));
        }
        // A dry run ends after the report, before the second question and before anything is
        // replaced.
        if (dryRun) return kDone;
        if (!yes && !Ask("The backup file is good. Proceeding will completely replace your existing data with the data "
                         "from the backup file. ARE YOU SURE?"))
            throw Cancelled("the restore was cancelled");
        session.Replace(progress);
        progress.Step("Deleting temp files ...");
    } catch (const std::exception& e) {
        return FailureCode(e);
    }
    Say("Data successfully restored.");
    return kDone;
}

}  // namespace qwynctl
