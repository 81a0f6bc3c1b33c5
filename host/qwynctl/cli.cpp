#include "host/qwynctl/cli.hpp"

#include "platform/cp1252.hpp"
#include "shared/backup.hpp"
#include "shared/config.hpp"
#include "shared/nearest.hpp"

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace qwynctl {

namespace {

bool g_quiet = false;
volatile sig_atomic_t g_signal = 0;

void OnSignal(int sig) { g_signal = sig; }

}  // namespace

std::optional<std::string> Arguments::Value(const std::string& name) const {
    const auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Nearest(const std::string& word, const std::vector<std::string>& candidates) {
    return qwyn::NearestWord(word, candidates);
}

Arguments Parse(const std::string& command, const std::vector<std::string>& args,
                const std::vector<OptionSpec>& specs) {
    std::vector<OptionSpec> all = specs;
    all.push_back({"quiet", false});
    all.push_back({"help", false});
    std::vector<option> longOptions;
    for (std::size_t i = 0; i < all.size(); ++i)
        longOptions.push_back({all[i].name, all[i].takesValue ? required_argument : no_argument, nullptr,
                               static_cast<int>(256 + i)});
    longOptions.push_back({nullptr, 0, nullptr, 0});

    std::vector<std::string> storage;
    storage.push_back("qwynctl " + command);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());

    const auto unknown = [&](std::string token) {
        if (const auto eq = token.find('='); token.starts_with("--") && eq != std::string::npos) token.resize(eq);
        std::string text = "unknown option " + token;
        if (token.starts_with("--")) {
            std::vector<std::string> names;
            for (const OptionSpec& s : all) names.push_back(std::string("--") + s.name);
            std::optional<std::string> near = Nearest(token, names);
            for (const std::string& n : names)
                if (!near && token.size() > 3 && n.starts_with(token)) near = n;
            if (near) text += "; did you mean '" + *near + "'?";
        }
        return UsageError(text);
    };

    Arguments out;
    optind = 0;  // a fresh scan (glibc)
    opterr = 0;  // the messages are ours
    for (;;) {
        // "-": positionals come back in order as they stand, so POSIXLY_CORRECT in the environment
        // cannot turn an option after them into a file name.
        const int c = ::getopt_long(argc, argv.data(), "-:h", longOptions.data(), nullptr);
        if (c == -1) break;
        if (c == 1) {
            out.positional.push_back(optarg);
            continue;
        }
        const std::string last = argv[optind - 1];
        if (c == '?') {
            // optopt: the letter of an unknown short option, the value of a long option that
            // takes none but was given one, 0 for an unknown long option.
            if (optopt > 0 && optopt < 128) throw unknown(std::string("-") + char(optopt));
            if (optopt >= 256) throw UsageError(std::string("--") + all[static_cast<std::size_t>(optopt - 256)].name + " takes no value");
            throw unknown(last);
        }
        if (c == ':') throw UsageError(last + " needs a value");
        if (c == 'h') {
            out.help = true;
            continue;
        }
        const OptionSpec& spec = all[static_cast<std::size_t>(c - 256)];
        // getopt_long takes any unambiguous abbreviation; only whole names are accepted here, so
        // that "--d" can never mean "--discard".
        std::string token = (optarg && optind >= 2 && argv[optind - 1] == optarg)
                                ? argv[optind - 2]
                                : last;
        if (const auto eq = token.find('='); eq != std::string::npos) token.resize(eq);
        if (token != std::string("--") + spec.name) throw unknown(token);
        if (spec.name == std::string("help")) {
            out.help = true;
            continue;
        }
        if (!out.options.emplace(spec.name, optarg ? optarg : "").second)
            throw UsageError(std::string("--") + spec.name + " is given twice");
    }
    for (int i = optind; i < argc; ++i) out.positional.push_back(argv[i]);
    if (out.Has("quiet")) SetQuiet(true);
    return out;
}

void SetQuiet(bool quiet) { g_quiet = quiet; }
bool Quiet() { return g_quiet; }

namespace {

// The progress line a terminal shows, redrawn in place; anything else printed takes its place.
bool g_statusShown = false;

// A write to a pipe whose reader is gone stops the work at its next progress report.
void NotePipe(std::ostream& out) {
    if (out.fail() && errno == EPIPE) g_signal = SIGPIPE;
}

void ClearStatus() {
    if (!g_statusShown) return;
    std::cerr << "\r\x1b[K" << std::flush;
    g_statusShown = false;
}

}  // namespace

void Say(const std::string& line) {
    if (g_quiet) return;
    ClearStatus();
    errno = 0;
    std::cout << line << "\n" << std::flush;
    NotePipe(std::cout);
}

void Error(const std::string& line) {
    ClearStatus();
    errno = 0;
    std::cerr << "qwynctl: " << line << "\n" << std::flush;
    NotePipe(std::cerr);
}

void Note(const std::string& line) {
    if (!g_quiet) Error(line);
}

void InstallSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a question waiting on the terminal ends at once. A second signal ends the
    // program without the clean-up, which the next backup into the folder finishes.
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    // Past the file size limit (ulimit -f) a write then fails with EFBIG, which is reported as
    // any failure to write, instead of ending the program without a word or its clean-up.
    ::signal(SIGXFSZ, SIG_IGN);
    // A reader that went away (qwynctl ... | head -1) is seen as EPIPE when writing, and stops the
    // work as a signal would, cleaning up: SIGPIPE itself would end the program on the spot.
    ::signal(SIGPIPE, SIG_IGN);
}

int Signalled() { return g_signal; }

void ThrowIfInterrupted() {
    if (g_signal) throw Interrupted();
}

int FailureCode(const std::exception& e) {
    if (const int sig = g_signal) {
        const char* name = sig == SIGINT    ? "SIGINT"
                           : sig == SIGTERM ? "SIGTERM"
                           : sig == SIGHUP  ? "SIGHUP"
                           : sig == SIGPIPE ? "a closed pipe"
                                            : "a signal";
        Error(std::string("stopped by ") + name + " after cleaning up");
        return 128 + sig;
    }
    // Messages come from layers that word paths as given and from ones that use the system's text.
    const std::string text = qwyn::cp1252::MessageToUtf8(e.what());
    if (dynamic_cast<const Cancelled*>(&e)) {
        Error(text);
        return kCancelled;
    }
    Error(text);
    if (dynamic_cast<const qwyn::BackupArgumentError*>(&e) || dynamic_cast<const qwyn::ConfigMistake*>(&e)) return kUsage;
    return kFailed;
}

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool Ask(const std::string& question) {
    ClearStatus();
    std::cerr << "qwynctl: " << qwyn::cp1252::ToUtf8(question) << " [y/N] " << std::flush;
    std::string answer;
    const bool read = static_cast<bool>(std::getline(std::cin, answer));
    ThrowIfInterrupted();
    if (!read) std::cerr << "\n";
    return read && (answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes");
}

CliProgress::CliProgress() : terminal_(::isatty(STDERR_FILENO) == 1) {}

CliProgress::~CliProgress() { ClearStatus(); }

namespace {

std::string Megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

}  // namespace

void CliProgress::Draw() {
    std::string line = "qwynctl: " + step_;
    if (percent_ >= 0) line += " " + std::to_string(percent_) + "%";
    // For a long step of bytes: how much, how fast, how long still.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stepStart_).count();
    if (percent_ >= 0 && total_ >= kLongStep && seconds >= 1 && done_ > 0) {
        const double rate = static_cast<double>(done_) / seconds;
        line += " (" + Megabytes(done_) + " of " + Megabytes(total_) + ", " + Megabytes(static_cast<std::uint64_t>(rate)) +
                "/s, " + std::to_string(static_cast<long long>(static_cast<double>(total_ - std::min(done_, total_)) / rate + 0.5)) +
                " s left)";
    }
    errno = 0;
    std::cerr << "\r\x1b[K" << line << std::flush;
    NotePipe(std::cerr);
    g_statusShown = true;
}

void CliProgress::Step(const std::string& text) {
    ThrowIfInterrupted();
    if (g_quiet) return;
    if (!terminal_) {
        // A log keeps one line for each step.
        if (!text.empty()) Error(qwyn::cp1252::ToUtf8(text));
        return;
    }
    step_ = qwyn::cp1252::ToUtf8(text);
    percent_ = -1;
    stepStart_ = std::chrono::steady_clock::now();
    if (step_.empty()) ClearStatus();
    else Draw();
}

void CliProgress::Count(std::uint64_t done, std::uint64_t total) {
    ThrowIfInterrupted();
    if (g_quiet || !terminal_ || total == 0 || step_.empty()) return;
    const int percent = static_cast<int>(std::min(100.0, 100.0 * static_cast<double>(done) / static_cast<double>(total)));
    done_ = done;
    total_ = total;
    if (percent == percent_) return;
    percent_ = percent;
    Draw();
}

}  // namespace qwynctl
