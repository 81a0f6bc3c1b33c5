// qwynctl restore DIR ARCHIVE [--prog-version V] [--yes]

#include "host/qwynctl/cli.hpp"
#include "host/qwynctl/commands.hpp"
#include "platform/cp1252.hpp"
#include "platform/db.hpp"
#include "shared/data_dir.hpp"
#include "shared/restore.hpp"

#include <filesystem>

namespace qwynctl {

namespace {

// A refusal worded for the user (Windows-1252 text), ending the restore with status 1.
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

int RestoreCommand(const Args& args) {
    const Arguments a = Parse("restore", args, {{"prog-version", true}, {"yes", false}});
    if (a.help) return PrintCommandHelp("restore"), kDone;
    const auto given = a.Value("prog-version");
    if (a.positional.size() != 2) throw UsageError("restore needs DIR ARCHIVE");
    const bool yes = a.Has("yes");
    if (!yes && !StdinIsTerminal())
        throw UsageError("restore asks before it replaces the data, and standard input is no terminal; "
                         "use --yes to restore without asking");
    const std::string& dir = a.positional[0];
    const std::string& archive = a.positional[1];
    try {
        const qwyn::Config config = LoadConfig();
        const std::string password = config.ArchivePassword();
        // Without --prog-version, [Backup] ProgVersion or its default.
        const std::string version = given ? *given : config.ProgVersion();
        const qwyn::db::Connection conn = qwyn::OpenDataDir(dir);
        if (!yes && !Ask("WARNING! Restoring will replace ALL data. Proceed?"))
            throw Cancelled("the restore was cancelled");
        std::error_code ec;
        if (!std::filesystem::is_regular_file(archive, ec))
            throw Refused("File \"" + qwyn::cp1252::FromUtf8(archive) + "\" does not exist.");
        CliProgress progress;
        progress.Step("Unzipping the files ...");
        qwyn::RestoreSession session(conn, password);
        session.Extract(archive, progress);
        const qwyn::ArchiveNames& names = session.Names();
        if (session.WrongPassword())
            throw Refused(kWrongPassword);
        if (names.version.empty()) throw Refused("The backup ZIP file is not valid because it contains no version.");
        if (names.version != version)
            throw Refused("The backup ZIP file was created with version " + names.version +
                          " of the program and must be version " + version + " in order to work properly.");
        if (const auto problem = session.FirstTableProblem()) throw Refused(*problem);
        if (!yes && !Ask("The backup file is good. Proceeding will completely replace your existing data with the data "
                         "from the backup file. ARE YOU SURE?"))
            throw Cancelled("the restore was cancelled");
        session.Replace(progress);
        progress.Step("Deleting temp files ...");
    } catch (const std::exception& e) {
        return FailureCode(e, true);
    }
    Say("Data successfully restored.");
    return kDone;
}

}  // namespace qwynctl
