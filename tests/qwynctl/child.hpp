#pragma once
// qwynctl as a child process: standard output and standard error on separate pipes, standard input
// from /dev/null or a pseudo-terminal, and a look at standard error while it runs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qwyn::test {

struct ChildResult {
    int status = -1;  // exit status; 128 + N when killed by signal N
    std::string out, err;
};

struct ChildOptions {
    std::vector<std::string> env{};               // "NAME=value" added to the environment
    std::string cwd{};                            // empty: the test's
    std::optional<std::string> terminalInput{};   // standard input is a pseudo-terminal fed this
    // Sees standard error as it grows; may signal the child by its pid.
    std::function<void(const std::string& err, pid_t pid)> watch{};
};

inline ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                            const ChildOptions& options = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    int master = -1;
    std::string slaveName;
    if (options.terminalInput) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return {};
        slaveName = ::ptsname(master);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = options.terminalInput ? ::open(slaveName.c_str(), O_RDWR | O_NOCTTY) : ::open("/dev/null", O_RDONLY);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        for (const std::string& e : options.env) ::putenv(const_cast<char*>(e.c_str()));
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (master >= 0) (void)!::write(master, options.terminalInput->data(), options.terminalInput->size());
    ChildResult r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int open = 2;
    while (open > 0) {
        if (std::chrono::steady_clock::now() > deadline) ::kill(pid, SIGKILL);  // never hang a test
        if (::poll(fds, 2, 1000) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            if (i == 1 && options.watch) options.watch(r.err, pid);
        }
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (master >= 0) ::close(master);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    return r;
}

}  // namespace qwyn::test
