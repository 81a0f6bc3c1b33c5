/*
 * Drives the qwynctl program as a child process through its commands (demo-data, settings, backup
 * with and without rotation, verify, restore, undo-restore, config and help) and checks exit
 * statuses, messages and the files each run leaves behind. Most runs go through Qctl, which also
 * checks that every standard error line carries the qwynctl prefix; Ctl is the short form for
 * argument strings without blanks and merges both streams into a Result. Nearly every test first
 * builds a data directory with demo-data, backs it up, then feeds that archive to later commands.
 * Across the tests, status 2 marks a usage mistake, 1 a failure, 3 a declined question, and 128
 * plus the signal number a run ended by a signal.
 */
#include "qwynctl/child.hpp"
#include "platform/sqlite.hpp"
#include "shared/settings.hpp"
#include "support/data_dir.hpp"

#include "support/run.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <sstream>
#include <thread>
#include <tuple>

using qwyn::test::TempDataDir;
namespace fs = std::filesystem;

namespace {

// What Ctl hands back: the child's exit status and its output, so callers can search one string
// without caring which stream a message went to.
struct Result {
    // Exit status as RunChild reports it; the tests compare it against 0, 1, 2, 3 and 128 plus a
    // signal number.
    int status;
    std::string out;  // standard output and standard error together
};

// Every line qwynctl writes on standard error names it.
void ExpectPrefixedErrors(const std::string& err, const std::string& what) {
    // Reads err line by line; empty input checks nothing, and a final newline adds no empty line,
    // but a blank line in the middle would fail the prefix check. rfind with position 0 is a
    // starts-with test.
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.rfind("qwynctl: ", 0) == 0) << what << ": " << line;
}

// Runs the QWYNCTL binary with the arguments unchanged, so values may hold blanks. Every call
// checks the prefix rule on standard error, tagged with the joined command line so a failure names
// the run that caused it.
qwyn::test::ChildResult Qctl(const std::vector<std::string>& args, const qwyn::test::ChildOptions& options = {}) {
    auto r = qwyn::test::RunChild(QWYNCTL, args, options);
    std::string joined;
    // Joined only for failure messages; the trailing blank does no harm there.
    for (const auto& a : args) joined += a + " ";
    ExpectPrefixedErrors(r.err, joined);
    return r;
}

// Arguments split at blanks (test paths hold none); standard input is /dev/null.
Result Ctl(const std::string& args) {
    std::vector<std::string> v;
    std::istringstream in(args);
    for (std::string a; in >> a;) v.push_back(a);
    const auto r = Qctl(v);
    // Standard output comes first and standard error is appended, not interleaved, so tests only
    // search the text and never rely on order across the two streams.
    return {r.status, r.out + r.err};
}

// Directory iteration order is unspecified, hence the sort; dot-files such as .qwynctl.lock are
// included, so the tests compare against complete, sorted lists.
std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The archive a backup reported.
std::string MadeArchive(const std::string& out) {
    // The marker is 18 characters long (exported, to, file, three blanks and the opening quote: 8
    // + 2 + 4 + 3 + 1), which is why the path starts at at + 18 and runs to the next quote.
    const auto at = out.find("exported to file \"");
    // An output without the marker yields an empty name rather than throwing, so the caller's
    // later check fails on the name instead.
    if (at == std::string::npos) return {};
    // Only the file name is kept, because the rotation tests compare it against Names of the
    // folder.
    return fs::path(out.substr(at + 18, out.find('"', at + 18) - at - 18)).filename().string();
}

TEST(Qwynctl, DemoDataThenSettingsWithoutThePassword) {
    TempDataDir dir;
    const auto data = dir / "data";
    // Fifty Detail rows are enough here; only the three table files and the settings rows matter.
    ASSERT_EQ(Ctl("demo-data " + data.string() + " --detail-rows 50").status, 0);
    for (const char* t : {"Path", "Colors", "Detail"})
        EXPECT_TRUE(std::filesystem::exists(data / (std::string(t) + ".adt"))) << t;

    // The settings rows are written straight into the Path table, beside qwynctl, so the settings
    // command reads data it did not write itself.
    qwyn::db::Connection conn(data);
    qwyn::db::Table path;
    path.SetConnection(&conn);
    path.SetTableName("Path");
    const std::string stored = "h(Kh1Xh=!&";
    // The fourth argument is the stored password text, which the settings command must report only
    // as set and never echo.
    ASSERT_TRUE(qwyn::SetSettingRow(qwyn::kSysUser, "REQUIRE_LOGON", "1", stored, 45358.5, path));
    ASSERT_TRUE(qwyn::SetSettingRow(qwyn::kSysUser, "DEF_TAX_YEAR", "2024", "", 45358.25, path));
    path.Close();

    const auto r = Ctl("settings " + data.string());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("REQUIRE_LOGON"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(password set)"), std::string::npos) << r.out;
    // Searching the whole output for the stored text makes sure no column, formatted or raw, leaks
    // it.
    EXPECT_EQ(r.out.find(stored), std::string::npos) << "the stored password never shows";
    EXPECT_NE(r.out.find("2024-03-07 06:00:00"), std::string::npos) << r.out;
}

TEST(Qwynctl, RefusesAndReportsBadInput) {
    TempDataDir dir;
    // The directory already holds a table file, which makes the demo-data case below a refusal
    // with status 1 rather than a usage error.
    dir.MakePathTable();
    struct Case { std::string args; int status; } cases[] = {
        {"", 2},
        {"frobnicate", 2},
        {"demo-data", 2},
        {"demo-data " + dir.Path().string() + " --detail-rows many", 2},
        {"demo-data " + dir.Path().string(), 1},  // holds a table file already
        {"settings " + (dir / "missing").string(), 1},
    };
    // The first four cases are usage mistakes (no command, unknown command, missing directory, a
    // row count that is not a number) and give 2; the last two fail at run time and give 1.
    for (const auto& c : cases) EXPECT_EQ(Ctl(c.args).status, c.status) << c.args;
    // Checked after all cases: neither the refused demo-data nor the bad --detail-rows run may
    // have begun writing tables.
    EXPECT_FALSE(std::filesystem::exists(dir / "Detail.adt")) << "nothing written into a used directory";

    // A folder that is no data directory (a home folder, say) is named so, and left as it was.
    const fs::path plain = dir / "plain";
    // A folder with one ordinary file: each command must spot that it holds no tables before
    // writing anything into it.
    fs::create_directories(plain);
    qwyn::test::WriteFile(plain / "notes.txt", "x");
    const std::string p = plain.string(), zip = (dir / "x.zip").string();
    // Every command that takes a data directory is tried, with its other arguments valid, so that
    // the plain folder alone is what gets refused.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"backup", p, zip, "--prog-version", "3.2"},
             {"backup", p, "--into", (dir / "into").string(), "--prog-version", "3.2"},
             {"restore", p, zip, "--prog-version", "3.2", "--yes"},
             {"undo-restore", p, "--yes"},
             {"settings", p}}) {
        // Qctl rather than Ctl so the message can be looked for on standard error specifically.
        const auto r = Qctl(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_NE(r.err.find("is not a data directory"), std::string::npos) << args[0] << ": " << r.err;
        std::vector<std::string> left;
        // Listed without sorting because only one entry may remain; a second one of any name fails
        // the comparison.
        for (const auto& e : fs::directory_iterator(plain)) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"notes.txt"}) << args[0];
    }
}

// Command lines, their exit status and what they wrote into an empty folder.
TEST(Qwynctl, CommandLinesTheirStatusAndWhatTheyWrite) {
    TempDataDir dir;
    const std::string data = (dir / "data").string();
    // One demo data directory serves every case below; later cases read the b.zip that an earlier
    // case writes, so the order of the cases matters.
    ASSERT_EQ(Ctl("demo-data " + data).status, 0);
    const fs::path out = dir / "out";
    fs::create_directories(out);
    // The trailing slash lets each case name its archive by plain concatenation.
    const std::string o = out.string() + "/";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> written;  // new names in out
        // Empty matches any output, since find of "" returns 0.
        std::string says;                  // part of what it printed
    } cases[] = {
        {{"backup", data, o + "a.zip", "-q", "--prog-version", "3.2"}, 2, {}, "unknown option -q"},
        {{"backup", data, o + "a.zip", "-x", "--prog-version", "3.2"}, 2, {}, "unknown option -x"},
        {{"backup", data, o + "a.zip", "--bogus", "--prog-version", "3.2"}, 2, {}, "unknown option --bogus"},
        {{"backup", data, o + "a.zip", "--prog", "3.2"}, 2, {}, "did you mean '--prog-version'?"},
        {{"backup", data, o + "a.zip", "--prog-version", "3.2", "--prog-version", "3.3"}, 2, {}, "given twice"},
        {{"backup", data, o + "a.zip", "--prog-version"}, 2, {}, "needs a value"},
        {{"backup", data, o + "a.zip", "--prog-version", "3_2"}, 2, {}, "may not hold"},
        {{"backup", data, o + "a.zip", "--keep", "3", "--prog-version", "3.2"}, 2, {}, "go with --into"},
        {{"bakcup", data, o + "a.zip", "--prog-version", "3.2"}, 2, {}, "did you mean 'backup'?"},
        {{"backup", data, o + "b.zip", "--prog-version=3.2"}, 0, {"b.zip"}, "exported to file"},
        {{"backup", "--prog-version", "3.2", data, "--", "-c.zip"}, 0, {"-c.zip"}, "exported to file"},
        {{"backup", data, "-d.zip", "--prog-version", "3.2"}, 2, {}, "unknown option -d"},
        {{"restore", data, o + "b.zip", "--prog-version", "3.2"}, 2, {}, "use --yes"},
        {{"undo-restore", data, "--d"}, 2, {}, "unknown option --d"},
        {{"undo-restore", data, "--yes", "-qx"}, 2, {}, "unknown option -q"},
        {{"undo-restore", data, "--yes=1"}, 2, {}, "--yes takes no value"},
        {{"verify", o + "b.zip", "--prog-version", "3.2", "--quiet"}, 0, {}, ""},
        {{"verify", "--help"}, 0, {}, "qwynctl verify ARCHIVE"},
        {{"help", "backup"}, 0, {}, "--dry-run"},
        {{"help", "restor"}, 2, {}, "did you mean 'restore'?"},
        {{"--help"}, 0, {}, "130"},
        {{"--version"}, 0, {}, std::string("qwynctl ") + QWYN_VERSION + "\n"},
        {{"-q"}, 2, {}, "unknown option -q"},
    };
    std::vector<std::string> expected;
    // Cases that fail must write nothing: expected grows only by each case's written names, so
    // after every run the folder must hold exactly what the successful runs so far produced.
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        qwyn::test::ChildOptions options;
        // Running in out puts a relative archive name such as -c.zip in the watched folder.
        options.cwd = out.string();
        const auto r = Qctl(c.args, options);
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.out << r.err;
        // Searched in both streams because a usage message and a result line go to different ones.
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << line << "\n" << r.out << r.err;
        expected.insert(expected.end(), c.written.begin(), c.written.end());
        // Kept sorted so it compares directly with the sorted Names.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Names(out), expected) << line;
    }
    // Options after positionals stay options whatever the environment asks of getopt.
    qwyn::test::ChildOptions posix;
    // With POSIXLY_CORRECT set, getopt normally stops at the first non-option, which would make -q
    // a positional; the run must still refuse it with 2.
    posix.env = {"POSIXLY_CORRECT=1"};
    // Same command as the first case, so a refused -q must leave the folder as expected holds it.
    EXPECT_EQ(Qctl({"backup", data, o + "a.zip", "-q", "--prog-version", "3.2"}, posix).status, 2);
    EXPECT_EQ(Names(out), expected);
}

TEST(Qwynctl, BackupThenVerify) {
    TempDataDir dir;
    const auto data = dir / "data";
    const auto archive = (dir / "b.zip").string();
    ASSERT_EQ(Ctl("demo-data " + data.string()).status, 0);
    // Ctl works here because the temporary paths hold no blanks.
    const Result backup = Ctl("backup " + data.string() + " " + archive + " --prog-version 3.2");
    ASSERT_EQ(backup.status, 0) << backup.out;
    EXPECT_NE(backup.out.find("Exporting Detail ..."), std::string::npos) << backup.out;
    EXPECT_NE(backup.out.find("Tallyvane has been exported to file \"" + archive + "\""), std::string::npos);
    // The backup records its archive in the settings, so the settings output names b.zip.
    EXPECT_NE(Ctl("settings " + data.string()).out.find("b.zip"), std::string::npos);

    const Result ok = Ctl("verify " + archive + " --prog-version 3.2");
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_NE(ok.out.find("version: 3.2"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("missing: (none)"), std::string::npos) << ok.out;
    // The archive says 3.2, so asking for 4.0 is a mismatch and verify fails with 1.
    const Result other = Ctl("verify " + archive + " --prog-version 4.0");
    EXPECT_EQ(other.status, 1) << other.out;
    // With --data the archive is also checked against a live directory built the same way, so it
    // is restorable.
    EXPECT_EQ(Ctl("verify " + archive + " --prog-version 3.2 --data " + data.string()).status, 0);
    // Against a data directory whose Chart lacks a field the archive's has, as a restore would find.
    const auto narrow = dir / "narrow";
    {
        // A second demo directory, narrowed below, so its Chart table lacks a column that the
        // archive's Chart has.
        ASSERT_EQ(Ctl("demo-data " + narrow.string()).status, 0);
        // The block scope closes the database before qwynctl opens the file.
        qwyn::sqlite::Database db(narrow / "Chart.adt", SQLITE_OPEN_READWRITE);
        db.Exec("ALTER TABLE Chart DROP COLUMN ChSettings");
    }
    // Verify must name both the table it cannot use and the missing column.
    const Result narrower = Ctl("verify " + archive + " --prog-version 3.2 --data " + narrow.string());
    EXPECT_EQ(narrower.status, 1) << narrower.out;
    EXPECT_NE(narrower.out.find("unusable: Chart"), std::string::npos) << narrower.out;
    EXPECT_NE(narrower.out.find("ChSettings"), std::string::npos) << narrower.out;

    // A damaged archive and bad arguments.
    qwyn::test::WriteFile(dir / "bad.zip", "not a zip");
    // A file that is not a zip at all fails with 1, not with a usage status.
    EXPECT_EQ(Ctl("verify " + (dir / "bad.zip").string()).status, 1);
    // Backup without an archive and without --into is a usage error.
    EXPECT_EQ(Ctl("backup " + data.string()).status, 2);
    EXPECT_EQ(Ctl("verify").status, 2);
    // A table that cannot be copied ends the backup with status 1 and its name.
    qwyn::test::WriteFile(data / "Cat.adt", std::string(1024, 'q'));
    const Result failed = Ctl("backup " + data.string() + " " + (dir / "c.zip").string() + " --prog-version 3.2");
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.out.find("Cat"), std::string::npos) << failed.out;
    // A backup that stops must not leave a partial archive under the requested name.
    EXPECT_FALSE(std::filesystem::exists(dir / "c.zip"));
}

// Without --prog-version, backup and restore take [Backup] ProgVersion, else the built-in default;
// a value that is no version stops them as any mistake in [Backup] does.
TEST(Qwynctl, TheProgramVersionComesFromTheConfiguration) {
    TempDataDir dir;
    const std::string data = (dir / "data").string(), archive = (dir / "v.zip").string();
    ASSERT_EQ(Ctl("demo-data " + data).status, 0);
    // Writes a config file with mode 0600, because a password-bearing config others may read is
    // refused (as the password test shows), and returns the QWYN_CONFIG setting to hand to Qctl
    // for one run.
    const auto conf = [&](const std::string& name, const std::string& text) {
        qwyn::test::WriteFile(dir / name, text);
        ::chmod((dir / name).c_str(), 0600);
        return std::vector<std::string>{"QWYN_CONFIG=" + (dir / name).string()};
    };
    const auto v34 = conf("v34.conf", "[Backup]\nProgVersion = 3.4\n");
    // An empty file: no [Backup] section, so the built-in default version applies.
    const auto none = conf("none.conf", "");
    const auto bad = conf("bad.conf", "[Backup]\nProgVersion=3_4\n");

    // No --prog-version: the archive takes 3.4 from the file, which the following verify confirms.
    const auto backup = Qctl({"backup", data, archive, "--quiet"}, {v34});
    ASSERT_EQ(backup.status, 0) << backup.err;
    EXPECT_EQ(Qctl({"verify", archive, "--prog-version", "3.4", "--quiet"}).status, 0);
    // Under the default version the 3.4 archive is refused, and the message quotes the default
    // through the macro, which must expand to a string literal for the concatenation to compile.
    const auto refused = Qctl({"restore", data, archive, "--yes"}, {none});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("must be version " QWYN_DEFAULT_PROG_VERSION " in order"), std::string::npos) << refused.err;
    EXPECT_EQ(Qctl({"restore", data, archive, "--yes", "--quiet"}, {v34}).status, 0);
    // The command line wins over the file.
    EXPECT_EQ(Qctl({"restore", data, archive, "--yes", "--prog-version", "3.4", "--quiet"}, {none}).status, 0);

    // Both commands that make or read archives must stop on the bad value, with 2, as for any
    // mistake in [Backup].
    for (const auto& args : std::vector<std::vector<std::string>>{{"backup", data, (dir / "w.zip").string()},
                                                                   {"restore", data, archive, "--yes"}}) {
        const auto r = Qctl(args, {bad});
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("bad.conf:2: ProgVersion should be"), std::string::npos) << r.err;
    }
    // The refused backup must not have created w.zip.
    EXPECT_FALSE(fs::exists(dir / "w.zip"));
}

// Off a terminal only the steps are shown; --quiet shows nothing at all when all goes well.
TEST(Qwynctl, QuietAndOutputOffATerminal) {
    TempDataDir dir;
    const std::string data = (dir / "data").string();
    ASSERT_EQ(Ctl("demo-data " + data).status, 0);
    // Standard error here is a pipe, not a terminal, so each step is printed on its own prefixed
    // line with no counts.
    const auto loud = Qctl({"backup", data, (dir / "a.zip").string(), "--prog-version", "3.2"});
    ASSERT_EQ(loud.status, 0) << loud.err;
    EXPECT_NE(loud.err.find("qwynctl: Exporting Cat ...\n"), std::string::npos) << loud.err;
    // A percent sign would mean terminal-style progress leaked into piped output.
    EXPECT_EQ(loud.err.find('%'), std::string::npos) << "no counts off a terminal: " << loud.err;
    EXPECT_NE(loud.out.find("exported to file"), std::string::npos);

    // Every command that normally prints something, including a rotating backup, must write
    // nothing to either stream with --quiet when it succeeds.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"backup", data, (dir / "b.zip").string(), "--prog-version", "3.2", "--quiet"},
          {"backup", data, "--quiet", "--into", (dir / "rot").string(), "--prog-version", "3.2"},
          {"verify", (dir / "b.zip").string(), "--quiet"},
          {"settings", data, "--quiet"},
          {"config", "--quiet"}}) {
        const auto r = Qctl(args);
        EXPECT_EQ(r.status, 0) << args[0] << r.err;
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
    // Failures still speak.
    const auto failed = Qctl({"verify", (dir / "missing.zip").string(), "--quiet"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err, "");

    // On a terminal (script(1) gives the run one), progress is one line redrawn in place, counting
    // bytes: the restore's line reaches Detail before half of its count and ends the run cleared.
    const std::string big = (dir / "big").string(), bigZip = (dir / "big.zip").string();
    // Twenty thousand Detail rows make Detail the largest table by far, which the progress check
    // below depends on.
    ASSERT_EQ(Ctl("demo-data " + big + " --detail-rows 20000").status, 0);
    ASSERT_EQ(Qctl({"backup", big, bigZip, "--prog-version", "3.2", "--quiet"}).status, 0);
    // The path is built from the environment because script runs it from a command string, not
    // through RunChild.
    const std::string qwynctl = std::string(std::getenv("QWYN_BIN_DIR")) + "/qwynctl";
    // script -q drops its own banner, -e returns the child's status, -c gives the command and
    // /dev/null discards the typescript file; the captured output holds what the terminal saw,
    // with \r\n line ends.
    const auto shown = qwyn::test::RunProgram(
        {"script", "-qec", qwynctl + " restore " + big + " " + bigZip + " --prog-version 3.2 --yes", "/dev/null"});
    ASSERT_EQ(shown.status, 0) << shown.out;
    // No line ends before the preview: every step shared one line.
    EXPECT_GT(shown.out.find('\n'), shown.out.find("Restoring Report file ...")) << shown.out;
    // Each redraw starts with a carriage return and the erase-to-end-of-line escape, then the
    // prefixed step text.
    EXPECT_NE(shown.out.find("\r\x1b[Kqwynctl: Restoring Detail file ..."), std::string::npos) << shown.out;
    const std::size_t detail = shown.out.find("Restoring Detail file ...");
    // The last percent sign before the Detail step is the count shown just as Detail begins.
    const std::size_t percent = shown.out.rfind('%', detail);
    ASSERT_NE(percent, std::string::npos);
    // Walks back from that percent sign to the blank before the number; stoi reads the digits and
    // stops at the percent sign. The shown share must be under 50 when Detail starts.
    EXPECT_LT(std::stoi(shown.out.substr(shown.out.rfind(' ', percent) + 1)), 50) << "tables counted, not bytes";
    // The final message also starts with the carriage return and erase, so the progress line is
    // cleared before it.
    EXPECT_NE(shown.out.find("\r\x1b[KData successfully restored.\r\n"), std::string::npos) << shown.out;
}

TEST(Qwynctl, QuestionsOnATerminal) {
    TempDataDir dir;
    const std::string data = (dir / "data").string();
    const std::string zip = (dir / "a.zip").string();
    ASSERT_EQ(Ctl("demo-data " + data).status, 0);
    ASSERT_EQ(Ctl("backup " + data + " " + zip + " --prog-version 3.2").status, 0);
    qwyn::test::ChildOptions no;
    // The answer is fed through a terminal, because without one the commands refuse to ask and
    // need --yes.
    no.terminalInput = "n\n";
    const auto declined = Qctl({"restore", data, zip, "--prog-version", "3.2"}, no);
    // Status 3 separates a declined question from a failure.
    EXPECT_EQ(declined.status, 3) << declined.err;
    EXPECT_NE(declined.err.find("qwynctl: the restore was cancelled"), std::string::npos) << declined.err;

    qwyn::test::ChildOptions yes;
    // Two yes answers are supplied on the terminal for this restore.
    yes.terminalInput = "y\ny\n";
    const auto restored = Qctl({"restore", data, zip, "--prog-version", "3.2"}, yes);
    EXPECT_EQ(restored.status, 0) << restored.err;
    const auto undoDeclined = Qctl({"undo-restore", data}, no);
    EXPECT_EQ(undoDeclined.status, 3) << undoDeclined.err;
    EXPECT_NE(undoDeclined.err.find("qwynctl: the undo was cancelled"), std::string::npos) << undoDeclined.err;
    // No terminal and no --yes: the command cannot ask, so it is a usage error with 2.
    EXPECT_EQ(Qctl({"undo-restore", data}).status, 2) << "no terminal, no --yes";
}

// An archive made with another password is named as such, by verify and by restore.
TEST(Qwynctl, AWrongArchivePasswordIsNamed) {
    TempDataDir dir;
    const std::string data = (dir / "data").string();
    const std::string zip = (dir / "a.zip").string();
    ASSERT_EQ(Ctl("demo-data " + data).status, 0);
    const auto conf = dir / "other.conf";
    // This config holds a different archive password, so the archive made with it cannot be opened
    // under the default settings.
    qwyn::test::WriteFile(conf, "[Backup]\nArchivePassword=another-one\n");
    ::chmod(conf.c_str(), 0600);
    const std::vector<std::string> env{"QWYN_CONFIG=" + conf.string()};
    // Needs the 0600 mode set just before, or the backup would refuse the config file.
    ASSERT_EQ(Qctl({"backup", data, zip, "--prog-version", "3.2"}, {env}).status, 0);
    const std::string message = "qwynctl: The backup ZIP file cannot be opened with the archive password.";
    const auto verify = Qctl({"verify", zip});
    EXPECT_EQ(verify.status, 1);
    ASSERT_NE(verify.err.find(message), std::string::npos) << verify.err;
    // Taking everything from the message to the end and comparing it with message plus newline
    // shows it is the last line and stands alone.
    EXPECT_EQ(verify.err.substr(verify.err.find(message)), message + "\n") << "one line, as the restore says it";
    EXPECT_EQ(verify.out, "");
    const auto restore = Qctl({"restore", data, zip, "--prog-version", "3.2", "--yes"});
    EXPECT_EQ(restore.status, 1);
    EXPECT_NE(restore.err.find(message), std::string::npos) << restore.err;
    // The restore must stop at the password, not go on to report tables as missing from an archive
    // it could not read.
    EXPECT_EQ(restore.err.find("Missing the"), std::string::npos) << restore.err;
    // With the same config, verify reads the archive, so the failure above came from the password
    // alone.
    EXPECT_EQ(Qctl({"verify", zip}, {env}).status, 0);

    // A password in a file others may read stops the backup before anything is written.
    ::chmod(conf.c_str(), 0644);
    const auto refused = Qctl({"backup", data, (dir / "b.zip").string(), "--prog-version", "3.2"}, {env});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("chmod 600 " + conf.string()), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(dir / "b.zip"));
}

// A copy of archive whose entries ending in name declare `size` bytes, in the local header and
// the central directory alike (their data stays as it was).
void DeclareSize(const fs::path& archive, const std::string& name, std::uint32_t size, const fs::path& out) {
    // ZIP local file headers (signature PK\3\4) keep the name length at offset 26, the name at 30
    // and the uncompressed size at 22; central directory entries (PK\1\2) keep them at 28, 46 and
    // 24. The tuples below carry these offsets.
    std::string b = qwyn::test::ReadFile(archive);
    // Reads a little-endian 16-bit field, as ZIP stores all its integers.
    const auto u16 = [&](std::size_t at) { return std::uint16_t(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8); };
    const auto put = [&](std::size_t at) { std::memcpy(&b[at], &size, 4); };  // little-endian here
    for (const auto& [signature, nameLength, nameAt, sizeAt] :
         {std::tuple{std::string("PK\x03\x04", 4), 26, 30, 22}, std::tuple{std::string("PK\x01\x02", 4), 28, 46, 24}}) {
        // Every occurrence of each signature is visited, stepping past the 4 signature bytes each
        // time.
        for (std::size_t at = b.find(signature); at != std::string::npos; at = b.find(signature, at + 4)) {
            const std::string stored = b.substr(at + nameAt, u16(at + nameLength));
            // A suffix match: with name _Detail.adt, any stored name ending so gets the new size
            // in both places.
            if (stored.size() >= name.size() && stored.compare(stored.size() - name.size(), name.size(), name) == 0)
                put(at + sizeAt);
        }
    }
    // The original archive is kept; only the copy at out carries the false size.
    qwyn::test::WriteFile(out, b);
}

// Under a file size limit (ulimit -f) restore and verify refuse with a message, never end by
// SIGXFSZ; an entry that declares more than the limit (its size is made as a hole from 32 MiB on)
// is refused at once. Nothing is left: no table changed, no decrypted copy in the temporary folder.
TEST(Qwynctl, AFileSizeLimitIsARefusal) {
    TempDataDir dir;
    const std::string data = (dir / "data").string();
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    ASSERT_EQ(Ctl("demo-data " + data + " --detail-rows 3000").status, 0);
    const fs::path zip = dir / "a.zip", declared = dir / "declared.zip";
    ASSERT_EQ(Ctl("backup " + data + " " + zip.string() + " --prog-version 3.2").status, 0);
    // 64u << 20 is 64 MiB declared for Detail, far over the 1 MiB limit used in the first two
    // cases.
    DeclareSize(zip, "_Detail.adt", 64u << 20, declared);
    // The Detail row count before any run; every refused run must leave it unchanged.
    const std::string before = qwyn::test::QueryText(fs::path(data) / "Detail.adt", "SELECT count(*) FROM Detail");
    // 64u << 10 is 65536 bytes, the limit in the last two cases, so the real Detail table cannot
    // be written under it.
    ASSERT_GT(fs::file_size(fs::path(data) / "Detail.adt"), 64u << 10);
    struct Case {
        fs::path archive;
        const char* limit;  // bytes
        const char* command;
    } cases[] = {
        {declared, "--fsize=1048576", "verify"},
        {declared, "--fsize=1048576", "restore"},
        {zip, "--fsize=65536", "verify"},  // Detail is larger than that
        {zip, "--fsize=65536", "restore"},
    };
    for (const Case& c : cases) {
        // prlimit sets the file size limit from its option and then runs qwynctl with the
        // remaining arguments.
        std::vector<std::string> args{c.limit, QWYNCTL, c.command};
        // Restore also needs the data directory, the version and --yes; verify takes only the
        // archive.
        if (std::string(c.command) == "restore") args.insert(args.end(), {data, c.archive.string(), "--prog-version", "3.2", "--yes"});
        else args.push_back(c.archive.string());
        qwyn::test::ChildOptions options;
        // TMPDIR points the decrypted copies into the test's own folder so leftovers there can be
        // seen.
        options.env = {"TMPDIR=" + tmp.string()};
        const auto r = qwyn::test::RunChild("/usr/bin/prlimit", args, options);
        const std::string what = std::string(c.command) + " " + c.archive.filename().string() + " " + c.limit;
        // Status 1 means the limit was reported as a failure; a death by SIGXFSZ would give a
        // signal status instead.
        EXPECT_EQ(r.status, 1) << what << "\n" << r.err;
        EXPECT_NE(r.err.find("cannot be written: it would be larger than this process may write (ulimit -f)"),
                  std::string::npos) << what << "\n" << r.err;
        // The temporary folder must be empty after every case, declared size or real.
        EXPECT_TRUE(fs::is_empty(tmp)) << what;
        // .qwyn-restore must not exist after a refused restore.
        EXPECT_FALSE(fs::exists(fs::path(data) / ".qwyn-restore")) << what;
        EXPECT_EQ(qwyn::test::QueryText(fs::path(data) / "Detail.adt", "SELECT count(*) FROM Detail"), before) << what;
    }
}

// SIGINT, SIGTERM and SIGHUP stop verify as a failure does, and the status tells the signal; the
// temporary folder with the decrypted copies goes on every way out, also when a second signal or
// SIGKILL ends it without its own clean-up.
TEST(Qwynctl, VerifyStoppedByASignalLeavesNoCopies) {
    TempDataDir dir;
    const std::string data = (dir / "data").string();
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    ASSERT_EQ(Ctl("demo-data " + data + " --detail-rows 100000").status, 0);
    const std::string zip = (dir / "a.zip").string();
    ASSERT_EQ(Ctl("backup " + data + " " + zip + " --prog-version 3.2").status, 0);
    struct Case {
        int sig;
        int times;
    } cases[] = {{SIGINT, 1}, {SIGTERM, 1}, {SIGHUP, 1}, {SIGINT, 2}, {SIGKILL, 1}};
    for (const Case& c : cases) {
        const std::string what = std::string(strsignal(c.sig)) + " x" + std::to_string(c.times);
        qwyn::test::ChildOptions options;
        options.env = {"TMPDIR=" + tmp.string()};
        // Once the copies are unpacked and being checked.
        options.watch = [c, sent = false](const std::string& err, pid_t pid) mutable {
            // Checking appears only once the copies are unpacked, so the signal lands while the
            // decrypted files exist.
            if (sent || err.find("Checking") == std::string::npos) return;
            // The second signal in the SIGINT x2 case arrives while the first is being handled.
            for (int i = 0; i < c.times; ++i) ::kill(pid, c.sig);
            sent = true;
        };
        const auto r = qwyn::test::RunChild(QWYNCTL, {"verify", zip, "--data", data}, options);
        // 128 plus the signal number: 130 for SIGINT (2), 143 for SIGTERM (15), 129 for SIGHUP
        // (1), 137 for SIGKILL (9).
        EXPECT_EQ(r.status, 128 + c.sig) << what << "\n" << r.err;
        // A process ended from outside leaves the removal to the child that waited for its end.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls every 20 ms for up to 10 seconds, because after SIGKILL the removal is done by
        // another process and may finish after the status is known.
        while (!fs::is_empty(tmp) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(fs::is_empty(tmp)) << what;
    }
}

TEST(Qwynctl, RotatingBackupsKeepTheNewestAndTouchNothingElse) {
    TempDataDir dir;
    const auto data = dir / "data";
    const auto into = dir / "into";
    std::filesystem::create_directories(into);
    qwyn::test::WriteFile(into / "notes.txt", "mine");
    // Close to the pattern but not under it; rotation must leave it.
    qwyn::test::WriteFile(into / "QwynBackup-old.zip", "not ours by name");
    // Under the pattern without the data directory's name; it must never be pruned.
    qwyn::test::WriteFile(into / "QwynBackup-20200101-010203.zip", "older naming: never removed");
    ASSERT_EQ(Ctl("demo-data " + data.string()).status, 0);
    std::vector<std::string> made;
    // Five runs with --keep 3: the first two archives must be pruned.
    for (int i = 0; i < 5; ++i) {
        const Result r = Ctl("backup " + data.string() + " --into " + into.string() + " --keep 3 --prog-version 3.2");
        ASSERT_EQ(r.status, 0) << r.out;
        made.push_back(MadeArchive(r.out));
        // Rotating archives are named after the data directory, here data.
        EXPECT_EQ(made.back().rfind("QwynBackup-data-", 0), 0u) << made.back();
    }
    // The three newest names, taken from the end of made in run order.
    std::vector<std::string> want(made.end() - 3, made.end());
    // Beside the archives and the untouched files, the folder gains a lock file and a sources
    // file.
    for (const char* n : {".qwynctl.lock", ".qwynctl-sources", "QwynBackup-old.zip", "QwynBackup-20200101-010203.zip", "notes.txt"})
        want.push_back(n);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(into), want);
    for (std::size_t i = made.size() - 3; i < made.size(); ++i) {
        EXPECT_EQ(Ctl("verify " + (into / made[i]).string() + " --prog-version 3.2").status, 0) << made[i];
        struct stat st {};
        ASSERT_EQ(::stat((into / made[i]).c_str(), &st), 0);
        // Each archive is readable by its owner only.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << made[i];
    }
    EXPECT_NE(Ctl("settings " + data.string()).out.find(made.back()), std::string::npos) << "the row names the archive";

    // A backup that fails removes nothing.
    qwyn::test::WriteFile(data / "Cat.adt", std::string(1024, 'q'));
    // Even with --keep 1, a failed backup must prune nothing, so the folder stays exactly as want
    // lists it.
    EXPECT_EQ(Ctl("backup " + data.string() + " --into " + into.string() + " --keep 1 --prog-version 3.2").status, 1);
    EXPECT_EQ(Names(into), want);
    // --keep without --into is a usage error.
    EXPECT_EQ(Ctl("backup " + data.string() + " --keep 1 --prog-version 3.2").status, 2);
}

// Two data directories into one folder never prune each other; --dry-run writes nothing.
TEST(Qwynctl, TwoDataDirectoriesShareAFolder) {
    TempDataDir dir;
    const auto alpha = dir / "alpha";
    // A folder name holding a hyphen and digits, to check that the archive prefix keeps it whole.
    const auto beta = dir / "beta-2024";
    const auto into = dir / "new" ;
    ASSERT_EQ(Ctl("demo-data " + alpha.string()).status, 0);
    ASSERT_EQ(Ctl("demo-data " + beta.string()).status, 0);
    std::vector<std::string> last;
    // Each directory is backed up twice, alternating; with --keep 1 the second run of one
    // directory must prune its own first archive only.
    for (const auto& d : {alpha, beta, alpha, beta}) {
        const Result r = Ctl("backup " + d.string() + " --into " + into.string() + " --keep 1 --prog-version 3.2");
        ASSERT_EQ(r.status, 0) << r.out;
        last.push_back(MadeArchive(r.out));
    }
    struct stat st {};
    ASSERT_EQ(::stat(into.c_str(), &st), 0);
    // The into folder did not exist before; qwynctl created it with mode 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "a folder qwynctl makes is private";
    // last[2] and last[3] are the second archives of alpha and beta, the ones --keep 1 leaves.
    std::vector<std::string> want{".qwynctl.lock", ".qwynctl-sources", last[2], last[3]};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(into), want);
    EXPECT_EQ(last[3].rfind("QwynBackup-beta-2024-", 0), 0u) << last[3];

    const auto dry = Qctl({"backup", alpha.string(), "--into", into.string(), "--keep", "1", "--dry-run",
                          "--prog-version", "3.2"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    // The dry run must name alpha's current archive as the one it would prune and the new name it
    // would write, under alpha's prefix.
    EXPECT_NE(dry.out.find("would remove " + (into / last[2]).string()), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("would write " + into.string() + "/QwynBackup-alpha-"), std::string::npos) << dry.out;
    EXPECT_EQ(dry.out.find(last[3]), std::string::npos) << "beta's archive is none of alpha's business";
    // And it writes and removes nothing.
    EXPECT_EQ(Names(into), want);
    // Another data directory whose folder has the same name is refused there, and removes nothing.
    const auto twin = dir / "elsewhere" / "alpha";
    ASSERT_EQ(Ctl("demo-data " + twin.string()).status, 0);
    // Refused the same way whether dry or real.
    for (const char* dry : {"--dry-run", "--quiet"}) {
        const auto refused = Qctl({"backup", twin.string(), "--into", into.string(), "--keep", "1", dry,
                                   "--prog-version", "3.2"});
        EXPECT_EQ(refused.status, 1) << dry;
        EXPECT_NE(refused.err.find("holds the backups named alpha of the data directory " + alpha.string()),
                  std::string::npos) << refused.err;
        EXPECT_EQ(Names(into), want);
    }
    // A dry run into a folder that does not exist succeeds without creating it.
    const auto dryNew = Qctl({"backup", alpha.string(), "--into", (dir / "none").string(), "--dry-run",
                             "--prog-version", "3.2"});
    EXPECT_EQ(dryNew.status, 0) << dryNew.err;
    EXPECT_FALSE(fs::exists(dir / "none"));
}

// Runs that were killed leave staging files, the packer's temporary archives and (earlier
// versions) empty files under the naming pattern; none of it counts, and the next run removes it.
TEST(Qwynctl, KilledRotatingRunsNeverCostAGoodArchive) {
    TempDataDir dir;
    const auto data = dir / "data";
    const auto into = dir / "into";
    // A hundred thousand Detail rows keep the run busy long enough to be killed while exporting
    // Detail.
    ASSERT_EQ(Ctl("demo-data " + data.string() + " --detail-rows 100000").status, 0);
    const std::vector<std::string> backup{"backup", data.string(), "--into", into.string(), "--keep", "3",
                                          "--prog-version", "3.2"};
    std::vector<std::string> good;
    for (int i = 0; i < 2; ++i) {
        const auto r = Qctl(backup);
        ASSERT_EQ(r.status, 0) << r.err;
        good.push_back(MadeArchive(r.out));
    }
    // One run killed for real while packing, and the leftovers of two more.
    qwyn::test::ChildOptions kill9;
    // SIGKILL gives qwynctl no chance to clean up, so its staging files remain for the next run to
    // deal with.
    kill9.watch = [](const std::string& err, pid_t pid) {
        if (err.find("Exporting Detail") != std::string::npos) ::kill(pid, SIGKILL);
    };
    EXPECT_EQ(Qctl(backup, kill9).status, 128 + SIGKILL);
    // Leftover kinds: an empty file under the naming pattern, its hidden staging copy, a temporary
    // archive, the packer's temporary of that, and a pack folder name. Names starting with Q are
    // written empty, the others with partial content.
    for (const char* leftover : {"QwynBackup-20991231-235959.zip", ".QwynBackup-20991231-235959.zip.k3j4h5g6",
                                 ".qwynctl-backup-Ab12Cd.zip", "..qwynctl-backup-Ab12Cd.zip.0a1b2c3d",
                                 ".qwyn-pack-Zz09aB"})
        qwyn::test::WriteFile(into / leftover, leftover[0] == 'Q' ? "" : "partial");
    // Not ours: kept.
    qwyn::test::WriteFile(into / ".hidden.zip.abcdefgh", "someone else's");

    // This run must remove every leftover and the killed run's files, and still keep the three
    // good archives with --keep 3.
    const auto r = Qctl(backup);
    ASSERT_EQ(r.status, 0) << r.err;
    good.push_back(MadeArchive(r.out));
    std::vector<std::string> want = good;
    want.push_back(".qwynctl.lock");
    want.push_back(".qwynctl-sources");
    want.push_back(".hidden.zip.abcdefgh");
    std::sort(want.begin(), want.end());
    // Only the three good archives, the lock, the sources file and the foreign file remain.
    EXPECT_EQ(Names(into), want) << r.out;

    // SIGTERM cleans up as a failure does: no new archive, nothing left, status 143.
    qwyn::test::ChildOptions term;
    term.watch = [sent = false](const std::string& err, pid_t pid) mutable {
        // sent becomes true only when kill succeeds, so a failed attempt is retried on the next
        // call.
        if (!sent && err.find("Exporting") != std::string::npos) sent = ::kill(pid, SIGTERM) == 0;
    };
    const auto stopped = Qctl(backup, term);
    // 143 is 128 plus SIGTERM's 15; the stopped run must leave the folder as it was.
    EXPECT_EQ(stopped.status, 143) << stopped.err;
    EXPECT_EQ(Names(into), want);
}

TEST(Qwynctl, ConfigShowsTheFileSourcesAndWarnings) {
    TempDataDir dir;
    const auto conf = dir / "qwyn.conf";
    // A QWYN_CONFIG naming a file that does not exist fails with 1 and names the path.
    const auto missing = Qctl({"config"}, {{"QWYN_CONFIG=" + (dir / "missing.conf").string()}});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find((dir / "missing.conf").string()), std::string::npos) << missing.err;

    // File lines: 1 [Support], 2 FtpHost, 3 the misspelt FtpPasword, 4 FtpPassword, 5 [Backup], 6
    // ArchivePassword, 7 a line with no equals sign. The expected messages below cite these
    // numbers.
    qwyn::test::WriteFile(conf, "[Support]\nFtpHost=ftp.example.com\nFtpPasword=typo\nFtpPassword=p4ss\n"
                                "[Backup]\nArchivePassword=s3cret\nnonsense\n");
    ::chmod(conf.c_str(), 0600);
    const std::vector<std::string> env{"QWYN_CONFIG=" + conf.string()};
    const auto shown = Qctl({"config"}, {env});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("file: " + conf.string() + "\n"), std::string::npos) << shown.out;
    // A key's line, its blanks squeezed.
    const auto line = [&](const std::string& key) {
        std::istringstream in(shown.out);
        for (std::string l; std::getline(in, l);) {
            std::istringstream words(l);
            std::string w, out;
            while (words >> w) out += (out.empty() ? "" : " ") + w;
            if (out.rfind(key + " ", 0) == 0) return out;
        }
        return std::string();
    };
    EXPECT_EQ(line("FtpHost"), "FtpHost ftp.example.com file line 2");
    // A password is shown only as set, with the line it came from.
    EXPECT_EQ(line("FtpPassword"), "FtpPassword set file line 4");
    // A key not in the file shows its default and says so.
    EXPECT_EQ(line("FtpPort"), "FtpPort 21 default");
    EXPECT_EQ(line("ArchivePassword"), "ArchivePassword set file line 6");
    EXPECT_EQ((shown.out + shown.err).find("s3cret"), std::string::npos) << "no password shows";
    EXPECT_EQ((shown.out + shown.err).find("p4ss"), std::string::npos) << "no password shows";
    // The unknown key is a warning on standard error, with file and line, while config still
    // succeeds.
    EXPECT_NE(shown.err.find("qwynctl: " + conf.string() + ":3: unknown key FtpPasword in section [Support]"),
              std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find(conf.string() + ":7: not a key=value line"), std::string::npos) << shown.err;
    // --quiet silences progress, never a warning.
    const auto quiet = Qctl({"config", "--quiet"}, {env});
    EXPECT_NE(quiet.err.find(":3: unknown key FtpPasword"), std::string::npos) << quiet.err;
    // A mistake in [Backup] stops what makes or reads archives, naming the line and the key meant.
    const auto backup = Qctl({"backup", dir.Path().string(), (dir / "a.zip").string(), "--prog-version", "3.2", "--quiet"}, {env});
    EXPECT_EQ(backup.status, 2) << backup.err;
    EXPECT_NE(backup.err.find(conf.string() + ":7: not a key=value line"), std::string::npos) << backup.err;
    EXPECT_FALSE(fs::exists(dir / "a.zip"));

    ::chmod(conf.c_str(), 0640);
    const auto open = Qctl({"config"}, {env});
    EXPECT_NE(open.err.find("chmod 600 " + conf.string()), std::string::npos) << open.err;
}

TEST(Qwynctl, UndoRestoreFromTheCommandLine) {
    TempDataDir dir;
    const auto data = dir / "data";
    const auto zip = (dir / "a.zip").string();
    ASSERT_EQ(Ctl("demo-data " + data.string()).status, 0);
    // With no restore done, there is nothing to undo, so status 1.
    EXPECT_EQ(Ctl("undo-restore " + data.string() + " --yes").status, 1) << "nothing kept";
    ASSERT_EQ(Ctl("backup " + data.string() + " " + zip + " --prog-version 3.2").status, 0);
    // Empties Cat after the backup, so the restore has something to bring back.
    dir.Sql("data/Cat.adt", "DELETE FROM Cat");
    const Result restored = Ctl("restore " + data.string() + " " + zip + " --prog-version 3.2 --yes");
    ASSERT_EQ(restored.status, 0) << restored.out;
    EXPECT_NE(restored.out.find("Data successfully restored."), std::string::npos);
    // The demo data holds 11 Cat rows, which the restore brings back.
    EXPECT_EQ(qwyn::test::QueryText(data / "Cat.adt", "SELECT count(*) FROM Cat"), "11\n");
    EXPECT_EQ(Ctl("undo-restore " + data.string() + " --yes").status, 0);
    // Undo brings back the state before the restore: Cat empty again.
    EXPECT_EQ(qwyn::test::QueryText(data / "Cat.adt", "SELECT count(*) FROM Cat"), "0\n");
    // --discard drops what was kept for undo; a second discard finds nothing and fails.
    EXPECT_EQ(Ctl("undo-restore " + data.string() + " --discard").status, 0);
    EXPECT_EQ(Ctl("undo-restore " + data.string() + " --discard").status, 1);
    // The archive says 3.2, so version 9 is refused.
    EXPECT_EQ(Ctl("restore " + data.string() + " " + zip + " --prog-version 9 --yes").status, 1);
    EXPECT_EQ(Ctl("undo-restore --help").status, 0);
}

// The options each command takes, as its help, the manual's synopsis and the bash completion list
// them: the three cannot drift apart.
TEST(Qwynctl, HelpManualAndCompletionNameTheSameOptions) {
    const char* source = std::getenv("QWYN_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::string manual = qwyn::test::ReadFile(fs::path(source) / "docs" / "qwynctl.1");
    const std::string completion = qwyn::test::ReadFile(fs::path(source) / "docs" / "qwynctl.bash-completion");
    const auto options = [](std::string text) {
        // The manual's escapes: \- is a hyphen, \fB and the like change the font.
        text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
        text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
        std::set<std::string> out;
        // An option is two dashes, then lowercase letters and hyphens that start and end with a
        // letter: --dry-run gives dry-run, while a bare -- matches nothing.
        static const std::regex option("--([a-z][a-z-]*[a-z])");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
            out.insert((*it)[1]);
        return out;
    };
    for (const std::string command : {"demo-data", "settings", "backup", "verify", "restore", "undo-restore", "config"}) {
        // help: the usage lines, up to the first blank line.
        const auto help = Qctl({"help", command});
        ASSERT_EQ(help.status, 0) << command;
        // The usage block ends at the first blank line; without one, substr takes the whole text.
        const std::string usage = help.out.substr(0, help.out.find("\n\n"));
        // The manual: every synopsis line of the command, up to the next .br.
        std::string synopsis;
        // Hyphens in the command name are escaped as the manual writes them, e.g. undo-restore
        // becomes undo\-restore.
        const std::string escaped = std::regex_replace(command, std::regex("-"), "\\-");
        // The newline after the name keeps one command from matching another that starts with it.
        // Only matches before .SH DESCRIPTION count; each adds text up to the nearer of the next
        // .br or .SH.
        for (std::size_t at = manual.find(".B qwynctl " + escaped + "\n"); at != std::string::npos && at < manual.find(".SH DESCRIPTION");
             at = manual.find(".B qwynctl " + escaped + "\n", at + 1))
            synopsis += manual.substr(at, std::min(manual.find(".br", at), manual.find(".SH", at)) - at);
        ASSERT_FALSE(synopsis.empty()) << command << " is not in the manual's synopsis";
        // The completion: its case for the command, when it has one.
        std::string listed;
        // A completion branch is indented eight blanks and sets options for the command.
        const std::size_t branch = completion.find("        " + command + ") options=\"");
        // Without a branch listed stays empty, so the command's help must then name no options for
        // the comparison to hold.
        if (branch != std::string::npos) listed = completion.substr(branch, completion.find('\n', branch) - branch);
        EXPECT_EQ(options(usage), options(synopsis)) << command << ": help and manual";
        EXPECT_EQ(options(usage), options(listed)) << command << ": help and completion";
    }
}

// A reader that goes away (| head -1) stops a backup as a signal does: cleaned up, nothing left.
TEST(Qwynctl, AClosedPipeStopsTheBackupAndLeavesNothing) {
    TempDataDir dir;
    const std::string data = (dir / "data").string();
    ASSERT_EQ(Ctl("demo-data " + data + " --detail-rows 20000").status, 0);
    const fs::path out = dir / "out";
    fs::create_directories(out);
    const std::string qwynctl = std::string(std::getenv("QWYN_BIN_DIR")) + "/qwynctl";
    // In bash -c, $0, $1 and $2 are the three strings after the script; 2>&1 sends the progress
    // lines through the pipe, head -1 quits after the first, and PIPESTATUS[0] is qwynctl's own
    // status.
    const auto r = qwyn::test::RunProgram(
        {"bash", "-c", "\"$0\" backup \"$1\" \"$2\" --prog-version 3.2 2>&1 | head -1; exit ${PIPESTATUS[0]}", qwynctl,
         data, (out / "x.zip").string()});
    // 141 is 128 plus SIGPIPE's 13: the write to the closed pipe ended the run like a signal.
    EXPECT_EQ(r.status, 141) << r.out;
    // The archive folder must be empty; neither x.zip nor a temporary archive may remain.
    EXPECT_TRUE(fs::is_empty(out)) << "a temporary archive stayed";
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(data))
        if (e.path().extension() != ".adt" && e.path().filename() != ".qwyn-locks") left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << "a table copy stayed";
}


// restore --dry-run checks and shows what the restore would change, and changes nothing; --json
// gives the figures to scripts.
TEST(Qwynctl, RestoreDryRunShowsWhatItWouldChange) {
    TempDataDir dir;
    const std::string data = (dir / "data").string(), zip = (dir / "a.zip").string();
    ASSERT_EQ(Ctl("demo-data " + data).status, 0);
    ASSERT_EQ(Qctl({"backup", data, zip, "--prog-version", "3.2", "--quiet"}).status, 0);
    // Restoring once makes the data equal to the archive, so the dry run that follows finds
    // nothing to change.
    ASSERT_EQ(Qctl({"restore", data, zip, "--prog-version", "3.2", "--yes", "--quiet"}).status, 0);
    const auto same = Qctl({"restore", data, zip, "--prog-version", "3.2", "--dry-run"});
    EXPECT_EQ(same.status, 0) << same.err;
    // Position 0 means the output starts with this line.
    EXPECT_EQ(0u, same.out.find("The backup file holds the same data as you have now: restoring changes nothing.\n"))
        << same.out;

    {
        qwyn::sqlite::Database db(fs::path(data) / "Detail.adt", SQLITE_OPEN_READWRITE);
        // A Detail row added after the backup, which the restore would remove.
        db.Exec("INSERT INTO Detail (DtDay, DtCatName) VALUES (60000, 'Groceries')");
    }
    const auto json = Qctl({"restore", data, zip, "--prog-version", "3.2", "--dry-run", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    // The JSON starts with the identical flag set to false and a summary counting the one new
    // entry.
    EXPECT_EQ(0u, json.out.find("{\"identical\": false, \"summary\": \"1 entry made since ")) << json.out;
    EXPECT_NE(std::string::npos, json.out.find("{\"table\": \"Detail\", \"rows_now\": ")) << json.out;
    // Cuts the output at the first mention of Detail; the next check needs that mention to be the
    // start of its table entry.
    const std::string detail = json.out.substr(json.out.find("\"Detail\""));
    EXPECT_EQ(0u, detail.find("\"Detail\", \"rows_now\": ")) << detail;
    // Only the text up to the entry's first closing brace is searched, so the counts belong to
    // Detail: one row removed, none brought back.
    EXPECT_NE(std::string::npos, detail.substr(0, detail.find('}')).find("\"removed\": 1, \"brought_back\": 0"))
        << detail;
    // --json alone, without --dry-run, is a usage error.
    EXPECT_EQ(Qctl({"restore", data, zip, "--prog-version", "3.2", "--json"}).status, 2) << "--json needs --dry-run";
    // The added row is still there after both dry runs.
    const auto kept = qwyn::test::QueryText(fs::path(data) / "Detail.adt", "SELECT count(*) FROM Detail WHERE DtDay = 60000");
    EXPECT_EQ(kept, "1\n") << "a dry run changes nothing";
    // verify --data --json gives the same figures.
    const auto verified = Qctl({"verify", zip, "--data", data, "--json"});
    EXPECT_EQ(verified.status, 0) << verified.err;
    // The output starts with the restorable flag, and the dry run's figures sit under preview.
    EXPECT_EQ(0u, verified.out.find("{\"restorable\": true, ")) << verified.out;
    EXPECT_NE(std::string::npos, verified.out.find("\"preview\": {\"identical\": false, \"summary\": \"1 entry made since "))
        << verified.out;
    // A refused archive is refused as the restore refuses it.
    const auto other = Qctl({"restore", data, zip, "--prog-version", "9.9", "--dry-run"});
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(std::string::npos, other.err.find("must be version 9.9")) << other.err;
}

// A path that is not ASCII reaches every message as the user typed it, whichever layer words it.
TEST(Qwynctl, MessagesNameNonAsciiPathsAsGiven) {
    TempDataDir dir;
    const fs::path home = dir / "J\xc3\xbcrgen";  // Jürgen
    // Both the data directory and a plain folder sit under the non-ASCII name.
    fs::create_directories(home / "plain");
    const std::string data = (home / "data").string(), h = home.string();
    ASSERT_EQ(Ctl("demo-data " + data).status, 0);
    qwyn::test::WriteFile(home / "bad.zip", "junk");
    // Each command fails a different way (missing file, damaged archive, wrong directory), so each
    // message comes from a different layer.
    const std::vector<std::vector<std::string>> commands = {
        {"verify", h + "/missing.zip"},
        {"verify", h + "/bad.zip"},
        {"verify", h + "/bad.zip", "--data", data},
        {"restore", data, h + "/bad.zip", "--prog-version", "3.2", "--yes"},
        {"restore", data, h + "/missing.zip", "--prog-version", "3.2", "--yes"},
        {"backup", h + "/plain", h + "/x.zip", "--prog-version", "3.2"},
        {"settings", h + "/missing"},
        {"undo-restore", h + "/plain", "--yes"},
    };
    for (const auto& args : commands) {
        const auto r = Qctl(args);
        // Every case fails; the test is about what the message says, not which status it gives.
        EXPECT_NE(r.status, 0) << args[0];
        EXPECT_NE(std::string::npos, r.err.find("J\xc3\xbcrgen")) << args[0] << " " << args[1] << ": " << r.err;
        // Bytes 0xC3 0x83 appear when 0xC3 is read as a Latin-1 character and encoded to UTF-8
        // again, so finding them means the path was encoded twice.
        EXPECT_EQ(std::string::npos, r.err.find("\xc3\x83")) << args[0] << " " << args[1] << " encodes twice: " << r.err;
    }
}

}  // namespace
