/*
 * Starts external programs: detached, with a failed start reported back, or waited on with their
 * output captured under a time limit. It also checks whether a program can be found.
 * LaunchDetached forks twice so the program is not this process's child, and gets errno back
 * through a close-on-exec pipe. RunAndCapture forks once, reads the child's standard output with
 * poll until a deadline, then reaps the child.
 */
#include "platform/shell.hpp"

#include "platform/unique_fd.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <chrono>
#include <sstream>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qwyn::shell {

namespace {

using Fd = UniqueFd;

void SetError(std::string* error, const std::string& text) {
    // A null error pointer discards the text.
    if (error) *error = text;
}

}  // namespace

bool LaunchDetached(const std::vector<std::string>& argv, std::string* error) {
    if (argv.empty() || argv[0].empty()) {
        SetError(error, "no program given");
        return false;
    }
    // Prepared before fork: the child only calls async-signal-safe functions.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The grandchild writes errno here when exec fails; close-on-exec means EOF on success.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        SetError(error, std::string("cannot create a pipe: ") + std::strerror(errno));
        return false;
    }
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);

    const pid_t child = ::fork();
    if (child < 0) {
        SetError(error, std::string("cannot start a process: ") + std::strerror(errno));
        return false;
    }
    if (child == 0) {
        // Intermediate child: fork the real program and leave at once, so init adopts it.
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            int e = errno;
            (void)!::write(writeEnd.Get(), &e, sizeof e);
            ::_exit(1);
        }
        if (grandchild == 0) {
            // Only standard input and output go to /dev/null; standard error stays as inherited.
            const int devnull = ::open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                ::dup2(devnull, 0);
                ::dup2(devnull, 1);
                // A devnull of 0, 1 or 2 is itself a standard descriptor, so it stays open.
                if (devnull > 2) ::close(devnull);
            }
            ::execvp(args[0], args.data());
            int e = errno;
            (void)!::write(writeEnd.Get(), &e, sizeof e);
            ::_exit(127);
        }
        ::_exit(0);
    }
    // The parent's write end must be closed, or the read below would never see end of file.
    writeEnd.Close();
    int status = 0;
    // Reaps only the intermediate child, which exits at once; the program keeps running.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int childErrno = 0;
    ssize_t n;
    do {
        n = ::read(readEnd.Get(), &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    // A full errno means the second fork or exec failed. A short or empty read counts as success,
    // and the intermediate child's exit status is not checked.
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
        SetError(error, "cannot run " + argv[0] + ": " + std::strerror(childErrno));
        return false;
    }
    return true;
}

bool RunAndCapture(const std::vector<std::string>& argv, std::string& output, int timeoutMs) {
    // Cleared even when the run fails.
    output.clear();
    if (argv.empty() || argv[0].empty()) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::dup2(writeEnd.Get(), 1);
        // Close-on-exec: the copies made by dup2 stay open, the program inherits nothing else.
        const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 2);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    writeEnd.Close();
    // A timeoutMs of zero or less times out before anything is read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool timedOut = false;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{readEnd.Get(), POLLIN, 0};
        // The wait is recomputed from the deadline each round, so retries after EINTR do not
        // extend it.
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        // A poll error other than EINTR ends the loop without counting as a timeout.
        if (r <= 0) {
            timedOut = r == 0;
            break;
        }
        const ssize_t n = ::read(readEnd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A chunk is appended only while output is under 65536 bytes, so it can exceed that by at
        // most one read of 4096 bytes. Reading goes on, so the child never blocks on a full pipe.
        if (output.size() < 65536) output.append(buf, static_cast<std::size_t>(n));
    }
    // The child is killed before waitpid, which would otherwise block until it ends.
    if (timedOut) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool OpenWithDesktop(const std::string& fileOrUrl, std::string* error) {
    return LaunchDetached({"xdg-open", fileOrUrl}, error);
}

bool ProgramAvailable(const std::string& name) {
    if (name.empty()) return false;
    // A name with a slash is checked as a path, relative to the current directory when not
    // absolute.
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    // Without PATH a default list is searched. A candidate must be a regular file this process may
    // execute.
    std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry means the current directory.
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        struct stat st{};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

}  // namespace qwyn::shell
