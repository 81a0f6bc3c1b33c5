// qwynctl undo-restore DIR [--yes | --discard]

#include "host/qwynctl/cli.hpp"
#include "host/qwynctl/commands.hpp"
#include "platform/db.hpp"
#include "shared/data_dir.hpp"
#include "shared/restore.hpp"

namespace qwynctl {

// Parses and checks the arguments, opens DIR, then either discards the kept tables or, after
// confirmation, undoes the restore; returns kDone on success and FailureCode for any other
// std::exception, while UsageError leaves the function.
int UndoRestoreCommand(const Args& args) {
    const Arguments a = Parse("undo-restore", args, {{"yes", false}, {"discard", false}});
    if (a.help) return PrintCommandHelp("undo-restore"), kDone;
    const bool yes = a.Has("yes");
    const bool discard = a.Has("discard");
    // Exactly one DIR, and --yes and --discard exclude each other, so "undo-restore d --yes
    // --discard" is refused before the directory is opened.
    if (a.positional.size() != 1 || (yes && discard)) throw UsageError("undo-restore needs DIR, and --yes or --discard at most");
    try {
        const qwyn::db::Connection conn = qwyn::OpenDataDir(a.positional[0]);
        if (discard) {
            if (!qwyn::DiscardKeptTables(conn)) throw std::runtime_error("no tables are kept from before a restore");
            Say("The tables kept from before the last restore were removed.");
            return kDone;
        }
        // Checked before asking, so the user is never prompted for a restore that cannot be
        // undone.
        if (!qwyn::HasKeptTables(conn))
            throw std::runtime_error("there is no restore to undo: no tables are kept from before a restore");
        if (!yes) {
            // Without a terminal, Ask could not read an answer, so an unattended run must pass
            // --yes.
            if (!StdinIsTerminal())
                throw UsageError("undo-restore asks first, and standard input is no terminal; use --yes to undo without asking");
            if (!Ask("Undoing the last restore puts back the data as it was before it. Proceed?"))
                throw Cancelled("the undo was cancelled");
        }
        qwyn::UndoRestore(conn);
    } catch (const UsageError&) {
        throw;
    } catch (const std::exception& e) {
        return FailureCode(e);
    }
    // Only reached once UndoRestore returned without throwing.
    Say("The last restore was undone.");
    return kDone;
}

}  // namespace qwynctl
