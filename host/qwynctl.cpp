// qwynctl: the command line beside the demo host. No Qt: it runs where no desktop is.

#include "host/demo_data.hpp"
#include "platform/cp1252.hpp"
#include "platform/db.hpp"
#include "platform/zip.hpp"
#include "shared/archive_check.hpp"
#include "shared/backup.hpp"
#include "shared/config.hpp"
#include "shared/datetime.hpp"
#include "shared/restore.hpp"
#include "shared/settings.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <filesystem>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <regex>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Exit status for any bad argument or unknown command. The commands themselves return 1 when their
// work fails and 0 on success.
constexpr int kUsage = 2;

// One help entry per command. main matches name against argv[1] for --help, and PrintHelp prints
// synopsis and what.
struct CommandHelp {
    const char* name;
    const char* synopsis;
    const char* what;
};

// Each name equals a command string that main dispatches on, so "qwynctl NAME --help" finds its
// entry here. The order here is the order of the full help.
constexpr CommandHelp kCommands[] = {
    {"demo-data", "qwynctl demo-data DIR [--detail-rows N] [--color-rows N]",
     "make a demo data directory holding the twelve tables"},
    {"settings", "qwynctl settings DIR", "print the library's settings rows of the data directory"},
    {"backup", "qwynctl backup DIR (ARCHIVE | --into FOLDER [--keep N]) --prog-version V",
     "back up the twelve tables of DIR into ARCHIVE; with --into, into FOLDER under a name that sorts by\n"
     "      time (QwynBackup-YYYYMMDD-HHMMSS.zip), verified, keeping the newest N such archives (10)"},
    {"verify", "qwynctl verify ARCHIVE [--prog-version V]",
     "read every entry of an archive and tell whether a restore would accept it"},
    {"restore", "qwynctl restore DIR ARCHIVE --prog-version V [--yes]",
     "replace the twelve tables of DIR by the archive's, all or none; --yes answers both questions"},
    {"undo-restore", "qwynctl undo-restore DIR [--yes | --discard]",
     "put back the tables the last restore replaced (an undo can be undone); --discard removes them"},
};

// With only null, every command is printed. With a name, only the matching entry is printed, so a
// name not in kCommands prints just the heading "usage:".
void PrintHelp(std::ostream& out, const char* only = nullptr) {
    out << "usage:\n";
    for (const CommandHelp& c : kCommands)
        if (!only || std::string(only) == c.name) out << "  " << c.synopsis << "\n      " << c.what << "\n";
}

// Usage on standard error and status 2, as for every bad argument.
int Usage(const char* why = nullptr, const char* command = nullptr) {
    if (why) std::cerr << "qwynctl: " << why << "\n";
    // When command names an entry, only that entry's synopsis follows the reason, keeping the hint
    // short.
    PrintHelp(std::cerr, command);
    return kUsage;
}

// Accepts only plain decimal digits, at most 12 of them, so std::stoull can neither throw nor
// overflow. "", "-1", "+3" and "1e3" are refused, while "007" gives 7. out is left untouched on
// refusal.
bool ParseCount(const std::string& text, std::size_t& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12) return false;
    out = std::stoull(text);
    return true;
}

// A date-time as "YYYY-MM-DD hh:mm:ss"; empty for no date.
std::string FormatRunDate(double value) {
    // The negated test turns zero, negative values and NaN alike into an empty date.
    if (!(value > 0)) return "";
    const qwyn::DateTimeParts p = qwyn::DecodeDateTime(value);
    char buf[32];
    // Each two-digit field is reduced modulo 100, so a field out of range still prints two digits
    // and the buffer of 32 holds the line.
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", p.year, p.month % 100, p.day % 100, p.hour % 100,
                  p.minute % 100, p.second % 100);
    return buf;
}

// The first bare word is the directory; a second bare word or any other "--" word is a usage
// error. Example: "x --color-rows 5" sets dir to x and colorRows to 5, and leaves detailRows at
// its default.
int DemoData(const std::vector<std::string>& args) {
    if (args.empty()) return Usage("demo-data needs a directory");
    qwyn::demo::DemoOptions opt;
    std::string dir;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--detail-rows" || a == "--color-rows") {
            // The conditional picks which option field ParseCount writes into. A flag given last
            // with no value, or with a value that is not a whole number, is refused.
            if (i + 1 >= args.size() || !ParseCount(args[i + 1], a == "--detail-rows" ? opt.detailRows : opt.colorRows))
                return Usage((a + " needs a whole number").c_str());
            // Steps over the value just consumed so it is not taken as the directory.
            ++i;
        } else if (a.rfind("--", 0) == 0 || !dir.empty()) {
            return Usage(("unexpected argument " + a).c_str());
        } else {
            dir = a;
        }
    }
    // Reached when only options were given, e.g. "demo-data --color-rows 3".
    if (dir.empty()) return Usage("demo-data needs a directory");
    // An exception from the generator ends the command with status 1 and its message, not with the
    // usage text.
    try {
        qwyn::demo::CreateDemoData(dir, opt);
    } catch (const std::exception& e) {
        std::cerr << "qwynctl: " << e.what() << "\n";
        return 1;
    }
    std::cout << "Demo data made in " << dir << "\n";
    return 0;
}

int Settings(const std::vector<std::string>& args) {
    // Prints one line per Path.adt row whose Path_UserID is kSysUser; rows of any other user are
    // skipped.
    if (args.size() != 1) return Usage("settings needs exactly one directory");
    try {
        qwyn::db::Connection conn(args[0]);
        qwyn::db::Table path;
        path.SetConnection(&conn);
        path.SetTableName("Path.adt");
        path.SetIndexFieldNames("Path_UserID;Path_ReportLink");
        path.Open();
        std::printf("%-20s %-30s %-30s %s\n", "KEY", "VALUE", "FILE NAME", "RUN DATE");
        for (path.First(); !path.Eof(); path.Next()) {
            if (path.FieldByName("Path_UserID").AsString() != qwyn::kSysUser) continue;
            const std::string key = path.FieldByName("Path_ReportLink").AsString();
            std::string fileName = path.FieldByName("Path_FileName").AsString();
            // The stored password is never shown, scrambled or not.
            if (key == "REQUIRE_LOGON") fileName = fileName.empty() ? "(no password)" : "(password set)";
            // Table text is converted from code page 1252 to UTF-8 for the terminal. The run date
            // column is empty when Path_RunDate is not above zero.
            std::printf("%-20s %-30s %-30s %s\n", qwyn::cp1252::ToUtf8(key).c_str(),
                        qwyn::cp1252::ToUtf8(path.FieldByName("Path_Path").AsString()).c_str(), qwyn::cp1252::ToUtf8(fileName).c_str(),
                        FormatRunDate(path.FieldByName("Path_RunDate").AsFloat()).c_str());
        }
    } catch (const std::exception& e) {
        std::cerr << "qwynctl: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

// Positional arguments and "--prog-version V"; false for anything else.
bool ParseArchiveArgs(const std::vector<std::string>& args, std::vector<std::string>& positional,
                      std::optional<std::string>& version) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--prog-version") {
            // A second --prog-version, or one with no value after it, is refused rather than
            // replacing the first.
            if (i + 1 >= args.size() || version) return false;
            version = args[++i];
        } else if (args[i].rfind("--", 0) == 0) {
            return false;
        } else {
            // Positionals are returned in the order given; each caller checks their count.
            positional.push_back(args[i]);
        }
    }
    return true;
}

// Declared ahead because Backup verifies the archive it just wrote before rotating. The definition
// is at the end of the namespace.
bool VerifyArchive(const std::string& archive, const std::optional<std::string>& version);

namespace fs = std::filesystem;

// Rotating archives: QwynBackup-YYYYMMDD-HHMMSS.zip, and _01 .. _99 for more within one second, so
// that names sort by time.
bool IsRotatingName(const std::string& name) {
    // Built once, on first call. regex_match needs the whole filename to fit, so other files in
    // the folder are never counted by ClaimRotatingName nor removed by Rotate.
    static const std::regex pattern(R"(QwynBackup-\d{8}-\d{6}(_\d{2})?\.zip)");
    return std::regex_match(name, pattern);
}

// A new name in folder, claimed by creating it empty, so that nothing is ever overwritten.
fs::path ClaimRotatingName(const fs::path& folder) {
    const qwyn::DateTimeParts now = qwyn::LocalNowParts();
    char stem[64];
    std::snprintf(stem, sizeof stem, "QwynBackup-%04d%02u%02u-%02u%02u%02u", now.year, now.month % 100, now.day % 100,
                  now.hour % 100, now.minute % 100, now.second % 100);
    // Never a name that sorts before one already there, such as the free name of a removed archive.
    std::string newest;
    // Finds the greatest rotating name in the folder. Because every field has a fixed width,
    // string order is time order.
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (IsRotatingName(name) && name > newest) newest = name;
    }
    // Tries the bare stem and then _01 to _99, a hundred names in all.
    for (int n = 0; n < 100; ++n) {
        char suffix[8] = "";
        if (n > 0) std::snprintf(suffix, sizeof suffix, "_%02d", n);
        const std::string name = std::string(stem) + suffix + ".zip";
        // Skips each name of this second that does not sort after the newest one present. Example:
        // with stem S and S_03.zip in the folder, S.zip to S_03.zip are skipped ("." sorts before
        // "_"), and S_04.zip is tried first. A newest name from another second has a different
        // stem, so nothing is skipped.
        if (name.rfind(stem, 0) == 0 && name <= newest && newest.rfind(stem, 0) == 0) continue;
        const fs::path candidate = folder / name;
        // O_CREAT with O_EXCL creates the file only if the name is free, in one step, so two runs
        // in the same second cannot claim the same name.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        // EEXIST moves on to the next suffix; any other error stops the backup with the system's
        // reason.
        if (errno != EEXIST) throw std::runtime_error("The folder " + folder.string() + " cannot be written: " + std::strerror(errno));
    }
    throw std::runtime_error("Too many backups within one second in " + folder.string());
}

// Deletes the oldest rotating archives of folder beyond the newest keep; other files stay, and so
// does the archive just made, even when the clock went back (local time repeats an hour).
void Rotate(const fs::path& folder, std::size_t keep, const fs::path& made) {
    // The archive just made is left out by name, so it is always kept, whatever its place in the
    // sort.
    std::vector<fs::path> archives;
    for (const auto& e : fs::directory_iterator(folder))
        if (IsRotatingName(e.path().filename().string()) && e.is_regular_file() &&
            e.path().filename() != made.filename())
            archives.push_back(e.path());
    // All paths share one folder, so sorting orders them by name, oldest first.
    std::sort(archives.begin(), archives.end());
    // The +1 counts made. keep is at least 1 here, because Backup refuses 0.
    if (archives.size() + 1 <= keep) return;
    // Removes the first size+1-keep entries. Example: keep 10 and 12 other archives make 13 in
    // all, so i runs 0, 1 and 2, and the three oldest go, leaving nine plus made.
    for (std::size_t i = 0; i + keep < archives.size() + 1; ++i) {
        std::error_code ec;
        // A file that cannot be removed is passed over silently through ec; only removals that
        // happened are reported, on standard error.
        if (fs::remove(archives[i], ec)) std::cerr << "removed the old backup " << archives[i].string() << "\n";
    }
}

// Each option is taken once and only when a value follows it. A repeat, or a flag given last with
// no value, falls to the "--" branch and is reported as unexpected.
int Backup(const std::vector<std::string>& args) {
    std::vector<std::string> pos;
    std::optional<std::string> version, into;
    std::size_t keep = 10;
    bool keepGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--prog-version" && hasValue && !version) {
            version = args[++i];
        } else if (a == "--into" && hasValue && !into) {
            into = args[++i];
        } else if (a == "--keep" && hasValue && !keepGiven) {
            // Zero is refused, so Rotate always keeps at least the new archive.
            if (!ParseCount(args[++i], keep) || keep == 0) return Usage("--keep needs a whole number above 0", "backup");
            keepGiven = true;
        } else if (a.rfind("--", 0) == 0) {
            return Usage(("unexpected argument " + a).c_str(), "backup");
        } else {
            pos.push_back(a);
        }
    }
    // With --into there is one positional (DIR), otherwise two (DIR ARCHIVE). --keep without
    // --into, or a missing --prog-version, is a usage error.
    if (!version || pos.size() != (into ? 1u : 2u) || (keepGiven && !into))
        return Usage("backup needs DIR ARCHIVE, or DIR --into FOLDER, and --prog-version V", "backup");
    fs::path archive;
    try {
        // The data directory is opened before any archive name is claimed in the folder.
        qwyn::db::Connection conn(pos[0]);
        if (into) {
            // The folder must already exist; ClaimRotatingName does not create it.
            if (!fs::is_directory(*into)) throw std::runtime_error("The folder " + *into + " does not exist.");
            archive = ClaimRotatingName(*into);
        } else {
            archive = pos[1];
        }
        qwyn::db::Table work;
        qwyn::db::Table path;
        work.SetConnection(&conn);
        path.SetConnection(&conn);
        path.SetTableName("Path.adt");
        qwyn::BackupOptions options;
        options.archive = archive;
        options.progVersion = *version;
        options.password = qwyn::Config::Load().ArchivePassword();
        options.encryption = qwyn::Config::Load().Encryption();
        qwyn::StreamProgress progress(stderr);
        // The inner handler only cleans up and rethrows, so the outer one still prints the error
        // and returns 1.
        try {
            qwyn::RunBackup(conn, work, path, options, progress);
        } catch (...) {
            std::error_code ec;
            // Errors from file_size or remove land in ec and are dropped, so the original
            // exception is the one rethrown. A path named on the command line is never removed
            // here.
            if (into && fs::file_size(archive, ec) == 0) fs::remove(archive, ec);  // only our empty claim
            throw;
        }
    } catch (const std::exception& e) {
        std::cerr << "qwynctl: " << e.what() << "\n";
        return 1;
    }
    // Printed as soon as the archive is written, before the verification below.
    std::cout << qwyn::BackupDoneMessage(archive.string()) << "\n";
    if (into) {
        // Old archives go only once the new one is known to restore.
        bool good = false;
        try {
            // An exception while verifying counts the same as a failed verification.
            good = VerifyArchive(archive.string(), version);
        } catch (const std::exception& e) {
            std::cerr << "qwynctl: " << e.what() << "\n";
        }
        // The unverified archive stays in the folder, and status 1 tells a script that the run is
        // incomplete.
        if (!good) {
            std::cerr << "qwynctl: the new archive " << archive.string() << " does not verify; no backup was removed\n";
            return 1;
        }
        try {
            Rotate(*into, keep, archive);
        } catch (const std::exception& e) {
            std::cerr << "qwynctl: " << e.what() << "\n";
            return 1;
        }
    }
    return 0;
}

// A question on the terminal; only "y" or "yes" is Yes.
bool Ask(const std::string& question) {
    // The question goes to standard error, so standard output holds only results. End of input on
    // standard input counts as No.
    std::cerr << qwyn::cp1252::ToUtf8(question) << " [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

int Restore(std::vector<std::string> args) {
    bool yes = false;
    // Removes every --yes before ParseArchiveArgs, which would refuse it. The assignment yields
    // true, so erase_if drops that word.
    std::erase_if(args, [&](const std::string& a) { return a == "--yes" ? (yes = true) : false; });
    std::vector<std::string> pos;
    std::optional<std::string> version;
    if (!ParseArchiveArgs(args, pos, version) || pos.size() != 2 || !version)
        return Usage("restore needs DIR ARCHIVE --prog-version V [--yes]");
    // fail takes text in code page 1252, converts it to UTF-8, and gives status 1 for every
    // refusal.
    const auto fail = [](const std::string& text) {
        std::cerr << qwyn::cp1252::ToUtf8(text) << "\n";
        return 1;
    };
    try {
        qwyn::db::Connection conn(pos[0]);
        // The first question comes after the data directory is opened and before the archive is
        // looked at.
        if (!yes && !Ask("WARNING! Restoring will replace ALL data. Proceed?")) return 1;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(pos[1], ec))
            return fail("File \"" + qwyn::cp1252::FromUtf8(pos[1]) + "\" does not exist.");
        qwyn::StreamProgress progress(stderr);
        progress.Step("Unzipping the files ...");
        // The archive is extracted before any check. Nothing in the data directory changes until
        // Replace below.
        qwyn::RestoreSession session(conn, qwyn::Config::Load().ArchivePassword());
        session.Extract(pos[1], progress);
        const qwyn::ArchiveNames& names = session.Names();
        // The checks run in this order: a version is present, the version equals --prog-version,
        // and every table is present. The first failure ends the command.
        if (names.version.empty()) return fail("The backup ZIP file is not valid because it contains no version.");
        if (names.version != *version)
            return fail("The backup ZIP file was created with version " + names.version +
                        " of the program and must be version " + *version + " in order to work properly.");
        if (const auto missing = session.FirstMissingTable()) return fail("Missing the \"" + *missing + "\" file.");
        // The second question comes only after every check passed, and is the last step before
        // data is replaced.
        if (!yes && !Ask("The backup file is good. Proceeding will completely replace your existing data with the data "
                         "from the backup file. ARE YOU SURE?"))
            return 1;
        session.Replace(progress);
        progress.Step("Deleting temp files ...");
    } catch (const std::exception& e) {
        // Exceptions from opening, extracting or replacing also go through fail, and so are
        // converted from code page 1252.
        return fail(e.what());
    }
    std::cout << "Data successfully restored.\n";
    return 0;
}

// Reads the whole archive; prints the report and tells whether a restore would accept it.
bool VerifyArchive(const std::string& archive, const std::optional<std::string>& version);

// --yes and --discard may each be repeated but not combined, and exactly one directory is needed.
int UndoRestoreCommand(std::vector<std::string> args) {
    bool yes = false, discard = false;
    std::vector<std::string> pos;
    for (const std::string& a : args) {
        if (a == "--yes") yes = true;
        else if (a == "--discard") discard = true;
        else if (a.rfind("--", 0) == 0) return Usage(("unexpected argument " + a).c_str(), "undo-restore");
        else pos.push_back(a);
    }
    if (pos.size() != 1 || (yes && discard)) return Usage("undo-restore needs DIR", "undo-restore");
    try {
        qwyn::db::Connection conn(pos[0]);
        if (discard) {
            // Discarding asks no question. false means nothing was kept to remove.
            if (!qwyn::DiscardKeptTables(conn)) {
                std::cerr << "qwynctl: no tables are kept from before a restore\n";
                return 1;
            }
            std::cout << "The tables kept from before the last restore were removed.\n";
            return 0;
        }
        // Checked before asking, so the user is never asked to undo when nothing is kept.
        if (!qwyn::HasKeptTables(conn)) {
            std::cerr << "qwynctl: there is no restore to undo: no tables are kept from before a restore\n";
            return 1;
        }
        if (!yes && !Ask("Undoing the last restore puts back the data as it was before it. Proceed?")) return 1;
        qwyn::UndoRestore(conn);
    } catch (const std::exception& e) {
        std::cerr << "qwynctl: " << qwyn::cp1252::ToUtf8(e.what()) << "\n";
        return 1;
    }
    std::cout << "The last restore was undone.\n";
    return 0;
}

// Exit status 0 only when the archive would be restored. Without --prog-version, a version must
// still be present but is not compared.
int Verify(const std::vector<std::string>& args) {
    std::vector<std::string> pos;
    std::optional<std::string> version;
    if (!ParseArchiveArgs(args, pos, version) || pos.size() != 1) return Usage("verify needs ARCHIVE", "verify");
    try {
        return VerifyArchive(pos[0], version) ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "qwynctl: " << e.what() << "\n";
        return 1;
    }
}

bool VerifyArchive(const std::string& archive, const std::optional<std::string>& version) {
    qwyn::ArchiveReport report;
    {
        // mkdtemp replaces the trailing XXXXXX in tmpl's own buffer and creates the folder, so
        // tmpl then holds the folder's real name.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qwynctl-verify-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("no temporary folder can be made");
        // Scratch removes the folder and everything extracted when the block ends, also when
        // CheckArchive throws. Errors from that removal are dropped.
        struct Scratch {
            std::filesystem::path dir;
            ~Scratch() {
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            }
        } scratch{tmpl};
        report = qwyn::CheckArchive(archive, qwyn::Config::Load().ArchivePassword(), scratch.dir);
    }
    // Joins table names with single spaces, or gives "(none)" for an empty list.
    const auto list = [](const std::vector<std::string>& v) {
        std::string out;
        for (const auto& t : v) out += (out.empty() ? "" : " ") + t;
        return out.empty() ? std::string("(none)") : out;
    };
    std::cout << "prefix:  " << qwyn::cp1252::ToUtf8(report.names.prefix) << "\n"
              << "version: " << qwyn::cp1252::ToUtf8(report.names.version) << "\n"
              << "found:   " << list(report.found) << "\n"
              << "missing: " << list(report.missing) << "\n";
    for (const auto& p : report.problems) std::cout << "problem: " << qwyn::cp1252::ToUtf8(p) << "\n";
    // Restorable means no missing table and a version present. A given --prog-version must also
    // match exactly.
    bool good = report.missing.empty() && !report.names.version.empty();
    if (report.names.version.empty()) std::cerr << "qwynctl: the archive contains no version\n";
    if (version && report.names.version != *version) {
        std::cerr << "qwynctl: the archive was made by version " << qwyn::cp1252::ToUtf8(report.names.version)
                  << ", not " << *version << "\n";
        good = false;
    }
    if (!report.missing.empty()) std::cerr << "qwynctl: tables missing from the archive\n";
    // The verdict goes to standard output with the report, and the reasons go to standard error.
    std::cout << (good ? "The archive can be restored." : "The archive cannot be restored.") << "\n";
    return good;
}

}  // namespace

int main(int argc, char** argv) {
    // Dates follow the user's locale.
    std::setlocale(LC_TIME, "");
    // With no command at all, the full usage goes to standard error with status 2.
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    // --help or -h anywhere after a known command prints that command's help on standard output
    // with status 0, before the command parses its arguments. After an unknown command, it falls
    // through to the unknown-command usage.
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            for (const CommandHelp& c : kCommands)
                if (command == c.name) {
                    PrintHelp(std::cout, c.name);
                    return 0;
                }
        }
    }
    if (command == "undo-restore") return UndoRestoreCommand(args);
    if (command == "demo-data") return DemoData(args);
    if (command == "settings") return Settings(args);
    if (command == "backup") return Backup(args);
    if (command == "verify") return Verify(args);
    if (command == "restore") return Restore(args);
    // help as a command prints every entry on standard output with status 0, unlike Usage.
    if (command == "--help" || command == "-h" || command == "help") {
        PrintHelp(std::cout);
        return 0;
    }
    return Usage(("unknown command " + command).c_str());
}
