// qwynctl verify ARCHIVE [--prog-version V] [--data DIR]

#include "host/qwynctl/cli.hpp"
#include "host/qwynctl/commands.hpp"
#include "platform/cp1252.hpp"
#include "platform/zip.hpp"
#include "shared/archive_check.hpp"
#include "shared/backup_tables.hpp"
#include "shared/data_dir.hpp"

#include "platform/unique_fd.hpp"

#include <cstdio>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

namespace qwynctl {

namespace fs = std::filesystem;

namespace {

// Removes a folder once this process has ended, however it ends: a second signal (the first
// resets the handler), SIGKILL, a crash. A child waits for the end of a pipe that only this process
// holds, then runs rm on the folder; it ignores the signals a terminal sends its whole group.
class RemovedAfterExit {
public:
    explicit RemovedAfterExit(const fs::path& dir) : dir_(dir.string()) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;  // then only the process's own clean-up removes it
        // Everything the child uses is made before the fork: the process may have threads, so the
        // child calls nothing that is not async-signal-safe.
        char* const argv[] = {const_cast<char*>("rm"), const_cast<char*>("-rf"), const_cast<char*>("--"), dir_.data(),
                              nullptr};
        char* const envp[] = {nullptr};
        const pid_t pid = ::fork();
        if (pid == 0) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &ignore, nullptr);
            const int null = ::open("/dev/null", O_RDWR);
            for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
            ::close(ends[1]);
            char c;
            while (::read(ends[0], &c, 1) != 0 && errno == EINTR) {
            }
            ::execve("/bin/rm", argv, envp);
            ::_exit(127);
        }
        ::close(ends[0]);
        if (pid < 0) {
            ::close(ends[1]);
            return;
        }
        pid_ = pid;
        end_.Reset(ends[1]);
    }
    ~RemovedAfterExit() {
        end_.Close();
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    RemovedAfterExit(const RemovedAfterExit&) = delete;
    RemovedAfterExit& operator=(const RemovedAfterExit&) = delete;

private:
    std::string dir_;
    pid_t pid_ = -1;
    qwyn::UniqueFd end_;
};

// A private folder in the temporary directory, removed with what it holds on every way out.
class Scratch {
public:
    Scratch() : dir_(Made()), removed_(dir_) {}
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& Dir() const { return dir_; }

private:
    static fs::path Made() {
        std::string tmpl = (fs::temp_directory_path() / "qwynctl-verify-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("no temporary folder can be made");
        return tmpl;
    }
    fs::path dir_;
    RemovedAfterExit removed_;
};

// Shows nothing; a signal stops the check at its next report, and the decrypted copies go with
// the scratch folder as the exception leaves.
class SignalCheck : public qwyn::Progress {
public:
    void Step(const std::string&) override { ThrowIfInterrupted(); }
    void Count(std::uint64_t, std::uint64_t) override { ThrowIfInterrupted(); }
};

}  // namespace

namespace {

std::string JsonText(const std::string& cp1252) {
    std::string out = "\"";
    for (const char c : qwyn::cp1252::ToUtf8(cp1252)) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string JsonList(const std::vector<std::string>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + JsonText(v[i]);
    return out + "]";
}

}  // namespace

bool VerifyArchive(const std::string& archive, const std::string& password, const std::string* version,
                   const qwyn::db::Connection* live, qwyn::Progress* progress, bool json) {
    qwyn::ArchiveReport report;
    SignalCheck silent;
    try {
        Scratch scratch;
        report = qwyn::CheckArchive(archive, password, scratch.Dir(), live, progress ? progress : &silent, json);
    } catch (const qwyn::RestoreError& e) {
        // A signal that stopped the unpacking comes back as the restore's error: it is no verdict.
        ThrowIfInterrupted();
        // Refused as a whole, as a restore would refuse it.
        Error(qwyn::cp1252::MessageToUtf8(e.what()));
        Say("The archive cannot be restored.");
        return false;
    }
    ThrowIfInterrupted();
    // A wrong password is the one thing to say: every entry fails for it, as the restore says.
    if (report.wrongPassword) {
        Error(kWrongPassword);
        return false;
    }
    if (json) {
        const bool good = report.Restorable() && (!version || report.names.version == *version);
        Say("{\"restorable\": " + std::string(good ? "true" : "false") + ", \"prefix\": " + JsonText(report.names.prefix) +
            ", \"version\": " + JsonText(report.names.version) + ", \"found\": " + JsonList(report.found) +
            ", \"missing\": " + JsonList(report.missing) + ", \"unusable\": " + JsonList(report.unusable) +
            ", \"problems\": " + JsonList(report.problems) +
            ", \"preview\": " + (report.preview ? qwyn::cp1252::ToUtf8(report.preview->Json()) : std::string("null")) + "}");
        return good;
    }
    const auto list = [](const std::vector<std::string>& v) {
        std::string out;
        for (const auto& t : v) out += (out.empty() ? "" : " ") + t;
        return out.empty() ? std::string("(none)") : out;
    };
    Say("prefix:  " + qwyn::cp1252::ToUtf8(report.names.prefix));
    Say("version: " + qwyn::cp1252::ToUtf8(report.names.version));
    Say("found:   " + list(report.found));
    Say("missing: " + list(report.missing));
    Say("unusable: " + list(report.unusable));
    for (const auto& p : report.problems) Say("problem: " + qwyn::cp1252::MessageToUtf8(p));
    bool good = report.Restorable();
    if (report.names.version.empty()) Error("the archive contains no version");
    if (!report.missing.empty()) Error("tables missing from the archive");
    if (!report.unusable.empty()) Error("tables in the archive that a restore would refuse");
    if (version && report.names.version != *version) {
        if (!report.names.version.empty())
            Error("the archive was made by version " + qwyn::cp1252::ToUtf8(report.names.version) + ", not " + *version);
        good = false;
    }
    if (!live) Say("The tables' fields were checked on their own; --data DIR compares them with a data directory's.");
    Say(good ? "The archive can be restored." : "The archive cannot be restored.");
    return good;
}

int VerifyCommand(const Args& args) {
    const Arguments a = Parse("verify", args, {{"prog-version", true}, {"data", true}, {"json", false}});
    if (a.help) return PrintCommandHelp("verify"), kDone;
    if (a.positional.size() != 1) throw UsageError("verify needs one ARCHIVE");
    const auto version = a.Value("prog-version");
    try {
        const std::string password = LoadConfig().ArchivePassword();
        std::optional<qwyn::db::Connection> live;
        if (const auto data = a.Value("data")) live.emplace(qwyn::OpenDataDir(*data));
        CliProgress progress;
        progress.Step("Unzipping the files ...");
        return VerifyArchive(a.positional[0], password, version ? &*version : nullptr, live ? &*live : nullptr, &progress,
                             a.Has("json"))
                   ? kDone
                   : kFailed;
    } catch (const std::exception& e) {
        return FailureCode(e);
    }
}

}  // namespace qwynctl
