// qwynctl: the command line beside the demo host. No Qt: it runs where no desktop is.

#include "host/qwynctl/cli.hpp"
#include "host/qwynctl/commands.hpp"

#include <clocale>
#include <cstring>
#include <iostream>

#ifndef QWYN_VERSION
#error "QWYN_VERSION comes from the project version in CMake"
#endif

namespace qwynctl {

namespace {

// One row of the command table. run is null only for help, which main sends to Help itself.
// synopsis may hold several '\n'-separated lines, each prefixed on its own by Indented.
struct Command {
    const char* name;
    int (*run)(const Args&);
    const char* synopsis;
    const char* what;
    const char* options;  // one "  --option  text" line each, or empty
};

// The order here is the order PrintAll lists commands in and the order Names hands to Nearest.
// QWYN_DEFAULT_PROG_VERSION is joined by string-literal concatenation, so it must expand to a
// string literal.
constexpr Command kCommands[] = {
    {"demo-data", DemoDataCommand, "qwynctl demo-data DIR [--detail-rows N] [--color-rows N]",
     "Make a demo data directory holding the twelve tables.",
     "  --detail-rows N    rows of the Detail table\n"
     "  --color-rows N     rows of the Colors table\n"},
    {"settings", SettingsCommand, "qwynctl settings DIR",
     "Print the library's settings rows of the data directory (never the stored logon password).", ""},
    {"backup", BackupCommand,
     "qwynctl backup DIR ARCHIVE [--prog-version V]\n"
     "qwynctl backup DIR --into FOLDER [--keep N] [--dry-run] [--prog-version V]",
     "Back up the twelve tables of DIR into ARCHIVE. With --into, into FOLDER under\n"
     "QwynBackup-<name>-YYYYMMDD-HHMMSS.zip (<name> from DIR's folder name); the new archive is\n"
     "verified, then the oldest archives of DIR beyond the newest N are removed. Archives of\n"
     "other data directories and of the older naming (QwynBackup-YYYYMMDD-HHMMSS.zip) stay.",
     "  --prog-version V   the program version the archive is stamped with (default: [Backup]\n"
     "                     ProgVersion of the configuration, else " QWYN_DEFAULT_PROG_VERSION ")\n"
     "  --into FOLDER      a folder of rotating archives (made, mode 0700, when missing)\n"
     "  --keep N           how many archives of DIR to keep, N >= 1 (default 10)\n"
     "  --dry-run          print what would be written, kept and removed; write nothing\n"},
    {"verify", VerifyCommand, "qwynctl verify ARCHIVE [--prog-version V] [--data DIR] [--json]",
     "Run the restore's own checks on an archive, changing no data, and tell whether a restore would\n"
     "accept it.",
     "  --prog-version V   the version the archive must have been made by\n"
     "  --data DIR         also check each table against DIR's tables, as a restore into DIR would\n"
     "  --json             the report as JSON; with --data, what a restore into DIR would change\n"},
    {"restore", RestoreCommand, "qwynctl restore DIR ARCHIVE [--prog-version V] [--yes | --dry-run [--json]]",
     "Replace the twelve tables of DIR by the archive's, all or none. Before the last question it\n"
     "shows what the restore would change, table by table. Without --yes it asks two questions on\n"
     "the terminal and needs one on standard input.",
     "  --prog-version V   the version the archive must have been made by (default: [Backup]\n"
     "                     ProgVersion of the configuration, else " QWYN_DEFAULT_PROG_VERSION ")\n"
     "  --yes              answer Yes to both questions (and show no preview)\n"
     "  --dry-run          check the archive and show what the restore would change; change nothing\n"
     "  --json             with --dry-run, the figures as JSON\n"},
    {"undo-restore", UndoRestoreCommand, "qwynctl undo-restore DIR [--yes | --discard]",
     "Put back the tables the last restore replaced (an undo can itself be undone).",
     "  --yes              do not ask first\n"
     "  --discard          remove the kept tables instead\n"},
    {"config", ConfigCommand, "qwynctl config",
     "Print which configuration file is used and every setting with its source (file or\n"
     "default); passwords only as set or not set.",
     ""},
    {"help", nullptr, "qwynctl help [COMMAND]", "Print the help of all commands, or of one.", ""},
};

// The codes above 128 are 128 plus the signal number, e.g. SIGINT 2 gives 130 and SIGTERM 15 gives
// 143. This text has to stay in step with ExitCode and FailureCode.
constexpr const char* kExitCodes =
    "exit codes:\n"
    "  0    done\n"
    "  1    failed (the reason is on standard error)\n"
    "  2    bad arguments, or a program version a backup cannot carry\n"
    "  3    cancelled: a question was answered No\n"
    "  130  stopped by SIGINT, 143 by SIGTERM, 129 by SIGHUP, 141 by a closed pipe, after cleaning up\n";

// Exact, case-sensitive linear match. nullptr for an unknown name, which main and Help turn into
// UnknownCommand and PrintCommandHelp turns into no output.
const Command* Find(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

// The candidates for Nearest, "help" included, so a slip such as "hlep" can be suggested too.
std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const Command& c : kCommands) out.push_back(c.name);
    return out;
}

// Each line of text with lead in front.
std::string Indented(const std::string& text, const std::string& lead) {
    // The text after the last '\n' always becomes a line of its own. "a\nb" with "  " gives "  a\n
    // b\n", and "a\n" would give "  a\n" followed by a line holding only the lead.
    std::string out;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        out += lead + text.substr(from, end - from) + "\n";
    return out + lead + text.substr(from) + "\n";
}

// With full false this is the short form printed on standard error after a UsageError: each
// synopsis line prefixed "qwynctl: usage: ". With full true the description and options follow.
// The help command gets no options section. Every other command gets --quiet and --help appended,
// since Parse accepts those for all commands.
void PrintCommand(std::ostream& out, const Command& c, bool full) {
    out << Indented(c.synopsis, full ? "  " : "qwynctl: usage: ");
    if (!full) return;
    out << "\n" << c.what << "\n";
    if (c.name != std::string("help") && c.name != std::string("--help")) {
        out << "\noptions:\n" << c.options << "  --quiet            print nothing unless something fails\n"
            << "  --help             this help\n";
    }
}

// Each synopsis is indented two spaces and each description six, then come the notes shared by all
// commands and the exit codes.
void PrintAll(std::ostream& out) {
    out << "usage: qwynctl COMMAND [ARGUMENTS]\n"
           "       qwynctl --version | --help\n\ncommands:\n";
    for (const Command& c : kCommands) out << Indented(c.synopsis, "  ") << Indented(c.what, "      ");
    out << "\nEvery command takes --quiet (print nothing unless something fails) and --help.\n"
           "Progress goes to standard error: one line redrawn in place on a terminal, a line for each\n"
           "step otherwise. The configuration file is the one QWYN_CONFIG names, else\n"
           "~/.config/qwyn/qwyn.conf; see qwynctl config.\n\n"
        << kExitCodes;
}

// An unknown command, with the nearest one when it looks like a slip.
int UnknownCommand(const std::string& name) {
    std::string text = "unknown command '" + name + "'";
    if (const auto near = Nearest(name, Names())) text += "; did you mean '" + *near + "'?";
    // Error writes even under --quiet, so an unknown command is always reported.
    Error(text);
    Error("see 'qwynctl help'");
    return kUsage;
}

// "help" alone or "help --help" prints everything, and "help backup" prints one command. "help a
// b" throws UsageError, which main answers with help's own short usage.
int Help(const Args& args) {
    Arguments a = Parse("help", args, {});
    if (a.positional.empty() || a.help) {
        PrintAll(std::cout);
        return kDone;
    }
    // Checked after the empty case, so only two or more names reach here.
    if (a.positional.size() > 1) throw UsageError("help takes one command");
    const Command* c = Find(a.positional[0]);
    if (!c) return UnknownCommand(a.positional[0]);
    std::cout << "usage:\n";
    PrintCommand(std::cout, *c, true);
    return kDone;
}

}  // namespace

// Prints nothing for a name not in the table; every caller passes a name that is in it.
void PrintCommandHelp(const std::string& command) {
    if (const Command* c = Find(command)) {
        std::cout << "usage:\n";
        PrintCommand(std::cout, *c, true);
    }
}

}  // namespace qwynctl

int main(int argc, char** argv) {
    using namespace qwynctl;
    // Dates follow the user's locale.
    std::setlocale(LC_TIME, "");
    // Installed before any command runs, so a signal during any command only sets the flag that
    // progress reports check.
    InstallSignalHandlers();
    if (argc < 2) {
        Error("a command is needed; see 'qwynctl help'");
        return kUsage;
    }
    const std::string name = argv[1];
    // The command's arguments, without the program name and the command name.
    const Args args(argv + 2, argv + argc);
    // --version and --help count only as the first argument. Any other leading dash is refused
    // below, so an option placed before the command is an error.
    if (name == "--version") {
        std::cout << "qwynctl " << QWYN_VERSION << "\n";
        return kDone;
    }
    if (name == "--help" || name == "-h") {
        PrintAll(std::cout);
        return kDone;
    }
    if (name.starts_with("-")) {
        Error("unknown option " + name + "; a command comes first (see 'qwynctl help')");
        return kUsage;
    }
    const Command* command = Find(name);
    if (!command) return UnknownCommand(name);
    try {
        // help has no run function because it needs this file's table.
        if (!command->run) return Help(args);
        return command->run(args);
    } catch (const UsageError& e) {
        Error(e.what());
        PrintCommand(std::cerr, *command, false);
        Error(std::string("see 'qwynctl help ") + command->name + "'");
        return kUsage;
    } catch (const std::exception& e) {
        // Anything else a command lets out, such as an exception from Parse that is not a
        // UsageError, gets the same mapping as inside the commands.
        return FailureCode(e);
    }
}
