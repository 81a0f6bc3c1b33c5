#pragma once
// Runs tests/support/ftp_server.py on 127.0.0.1 for one test and stops it at the end.
// The build names the interpreter and the script (QWYN_PYTHON3, QWYN_FTP_SERVER_SCRIPT).
// Set QWYN_FTP_VERBOSE=1 to see the server's exchanges on stderr.

#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace qwyn::test {

struct FtpServerOptions {
    std::string user = "tester";
    std::string password = "pa55-word";
    std::filesystem::path home;        // the server's root, must exist
    bool refuseStor = false;           // every STOR gets 550
    bool pwdTrailingSlash = false;     // PWD answers "/dir/"
    bool allowActive = false;          // PORT/EPRT to 127.0.0.1 accepted; otherwise passive only
    std::filesystem::path transcript;  // receives each command line the server gets (PASS masked)
};

class FtpServer {
public:
    explicit FtpServer(const FtpServerOptions& o) {
        std::vector<std::string> argv{QWYN_PYTHON3, QWYN_FTP_SERVER_SCRIPT, "--user", o.user, "--password",
                                      o.password, "--home", o.home.string()};
        if (o.refuseStor) argv.push_back("--refuse-stor");
        if (o.pwdTrailingSlash) argv.push_back("--pwd-trailing-slash");
        if (o.allowActive) argv.push_back("--allow-active");
        if (!o.transcript.empty()) {
            argv.push_back("--transcript");
            argv.push_back(o.transcript.string());
        }
        const char* verbose = std::getenv("QWYN_FTP_VERBOSE");
        const bool showLog = verbose != nullptr && *verbose != '\0' && *verbose != '0';
        if (showLog) argv.push_back("--verbose");
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);

        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        UniqueFd inRead(in[0]);
        stdin_.Reset(in[1]);
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        UniqueFd outRead(out[0]);
        UniqueFd outWrite(out[1]);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(inRead.Get(), 0);
            ::dup2(outWrite.Get(), 1);
            if (!showLog) {
                const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
                if (devnull >= 0) ::dup2(devnull, 2);
            }
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        inRead.Close();
        outWrite.Close();

        // The first line is the port; a server that does not start within 20 s fails the test.
        std::string line;
        char c;
        while (line.find('\n') == std::string::npos) {
            pollfd p{outRead.Get(), POLLIN, 0};
            const int r = ::poll(&p, 1, 20000);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || ::read(outRead.Get(), &c, 1) != 1) {
                Stop();
                throw std::runtime_error("the test FTP server did not start (" + std::string(QWYN_PYTHON3) +
                                         " with python3-pyftpdlib)");
            }
            line += c;
        }
        port_ = std::stoi(line);
    }
    ~FtpServer() { Stop(); }
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    int Port() const { return port_; }

    // Kills the server at once; its connections close with it.
    void Stop() {
        stdin_.Close();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    UniqueFd stdin_;
};

}  // namespace qwyn::test
