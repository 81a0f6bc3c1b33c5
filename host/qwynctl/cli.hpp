#pragma once
// What every qwynctl command shares: option parsing, output that --quiet silences, the exit
// codes, questions, progress lines and the stop asked for by SIGINT, SIGTERM or SIGHUP. No Qt here.

#include "shared/progress.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qwynctl {

enum ExitCode : int {
    kDone = 0,
    kFailed = 1,
    kUsage = 2,      // bad arguments, or a program version a backup cannot carry
    kCancelled = 3,  // a question was answered No
};

// Bad arguments: main prints the text and the command's usage and exits with kUsage.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A question answered No.
class Cancelled : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown from progress reports once SIGINT, SIGTERM or SIGHUP came, so that the work cleans up
// and ends.
class Interrupted : public std::runtime_error {
public:
    Interrupted() : std::runtime_error("stopped by a signal") {}
};

struct OptionSpec {
    const char* name;  // long name without "--"
    bool takesValue;
};

// A command's arguments: positionals in order, option values by name, flags as "" values.
struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    bool help = false;

    bool Has(const std::string& name) const { return options.count(name) != 0; }
    std::optional<std::string> Value(const std::string& name) const;
};

// Parses with getopt_long: "--opt=value" and "--opt value", "--" ends the options, an option
// anywhere among the positionals. Every command takes --quiet and --help. Throws UsageError for an
// unknown or abbreviated option, a missing value or an option given twice.
Arguments Parse(const std::string& command, const std::vector<std::string>& args,
                const std::vector<OptionSpec>& options);

// The nearest of candidates to word, when it is near enough to be a typing slip.
std::optional<std::string> Nearest(const std::string& word, const std::vector<std::string>& candidates);

// ---- Output ----

void SetQuiet(bool quiet);
bool Quiet();
// A line on standard output, unless quiet.
void Say(const std::string& line);
// "qwynctl: " + line on standard error, always.
void Error(const std::string& line);
// "qwynctl: " + line on standard error, unless quiet.
void Note(const std::string& line);

// ---- Signals ----

// SIGINT, SIGTERM and SIGHUP only set a flag; work in progress sees it at its next progress
// report. SIGXFSZ is ignored: a write past the file size limit fails with EFBIG instead.
void InstallSignalHandlers();
// The signal that came, 0 for none.
int Signalled();
void ThrowIfInterrupted();

// The exit code for a failure: 128 + the signal after SIGINT, SIGTERM or SIGHUP, kUsage for
// arguments a backup refuses, kCancelled for a question answered No, else kFailed; prints the
// message.
int FailureCode(const std::exception& e);

// ---- Questions ----

bool StdinIsTerminal();
// Asks on standard error, reads the answer from standard input; only "y" or "yes" is Yes. Throws
// Interrupted when a signal came while it waited.
bool Ask(const std::string& questionCp1252);

// ---- Progress ----

// On a terminal, every step and each tenth done; otherwise only the steps; nothing when quiet.
// Every report first checks for a signal and throws Interrupted.
// On a terminal, one line redrawn in place: the step and how far it has come; off a terminal (a
// log), a line for each step.
class CliProgress : public qwyn::Progress {
public:
    CliProgress();
    ~CliProgress() override;
    void Step(const std::string& text) override;
    void Count(std::uint64_t done, std::uint64_t total) override;

private:
    // A step counting this many bytes or more shows how much, how fast and how long still.
    static constexpr std::uint64_t kLongStep = 32u << 20;
    void Draw();
    bool terminal_;
    std::string step_;
    int percent_ = -1;
    std::uint64_t done_ = 0, total_ = 0;
    std::chrono::steady_clock::time_point stepStart_ = std::chrono::steady_clock::now();
};

}  // namespace qwynctl
