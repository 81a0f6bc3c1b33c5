#pragma once
// An FTPS server for tests: vsftpd on 127.0.0.1 and a free port, explicit TLS required for logins and
// data, with a throwaway self-signed certificate for 127.0.0.1 (and no other name), its own
// configuration file and log. vsftpd logs users in through PAM, so the server needs root: it creates
// a throwaway system user and removes it again. The build names the programs (QWYN_VSFTPD,
// QWYN_OPENSSL); Unavailable() says why a server cannot run here.

#include "platform/unique_fd.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

namespace qwyn::test {

class FtpsServer {
public:
    // Why no server can be started here; empty when one can.
    static std::string Unavailable() {
        if (std::string(QWYN_VSFTPD).empty() || ::access(QWYN_VSFTPD, X_OK) != 0)
            return "vsftpd is not installed (Debian package vsftpd)";
        if (std::string(QWYN_OPENSSL).empty() || ::access(QWYN_OPENSSL, X_OK) != 0)
            return "openssl is not installed (Debian package openssl)";
        if (::geteuid() != 0)
            return "vsftpd logs users in through PAM, so the test needs root to create a throwaway user";
        if (::access("/etc/pam.d/vsftpd", R_OK) != 0) return "vsftpd's PAM service /etc/pam.d/vsftpd is missing";
        return {};
    }

    FtpsServer() {
        if (const std::string why = Unavailable(); !why.empty()) throw std::runtime_error(why);
        // The user reaches its home through the work folder, but may list nothing else in it.
        ::chmod(dir_.Path().c_str(), 0711);
        std::filesystem::create_directories(Home());
        std::filesystem::create_directories(dir_ / "empty");
        MakeCertificate();
        // vsftpd 3.0.3 over TLS 1.3 now and then takes the end of an upload for a broken stream
        // ("426 Failure reading network stream"); its sessions stay at TLS 1.2, which it handles.
        WriteFile(dir_ / "openssl.cnf",
                  "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
                  "[tls]\nMaxProtocol = TLSv1.2\n");
        MakeUser();
        try {
            Start();
        } catch (...) {
            Stop();
            throw;
        }
    }
    ~FtpsServer() { Stop(); }
    FtpsServer(const FtpsServer&) = delete;
    FtpsServer& operator=(const FtpsServer&) = delete;

    int Port() const { return port_; }
    const std::string& User() const { return user_; }
    const std::string& Password() const { return password_; }
    // The user's home and the session's first working directory.
    std::filesystem::path Home() const { return dir_ / "home"; }
    // The server's certificate: its own authority, naming 127.0.0.1 only.
    std::filesystem::path Certificate() const { return dir_ / "cert.pem"; }
    // Every command the server received and every reply, one a line (PASS shown as "<password>").
    std::string Log() const { return ReadFile(dir_ / "vsftpd.log"); }

private:
    void MakeCertificate() {
        const RunResult r = RunProgram({QWYN_OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                        (dir_ / "key.pem").string(), "-out", Certificate().string(), "-days", "2",
                                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        if (r.status != 0) throw std::runtime_error("openssl could not make a certificate: " + r.out);
    }

    void MakeUser() {
        std::random_device rd;
        static constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::uniform_int_distribution<int> pick(0, 35);
        for (int i = 0; i < 20; ++i) password_ += kAlnum[pick(rd)];
        password_ += "-Q7";
        // Other test programs may add users at the same moment: useradd retries while passwd is locked.
        for (int attempt = 0; attempt < 20 && user_.empty(); ++attempt) {
            std::string name = "qwynftps";
            for (int i = 0; i < 6; ++i) name += kAlnum[pick(rd)];
            // /bin/sh is in /etc/shells, which vsftpd's PAM service asks for.
            const RunResult r =
                RunProgram({"useradd", "-M", "-N", "-d", Home().string(), "-s", "/bin/sh", name});
            if (r.status == 0) {
                user_ = name;
            } else if (r.status != 9) {  // 9: the name is taken
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
        if (user_.empty()) throw std::runtime_error("useradd could not create a throwaway user");
        const RunResult pw = RunProgram({"chpasswd"}, user_ + ":" + password_ + "\n");
        if (pw.status != 0) throw std::runtime_error("chpasswd failed: " + pw.out);
        if (::chown(Home().c_str(), UserId(), static_cast<gid_t>(-1)) != 0 || ::chmod(Home().c_str(), 0700) != 0)
            throw std::runtime_error("the throwaway user's home cannot be given to it");
    }

    uid_t UserId() const {
        const RunResult r = RunProgram({"id", "-u", user_});
        if (r.status != 0) throw std::runtime_error("id failed: " + r.out);
        return static_cast<uid_t>(std::stoul(r.out));
    }

    static int FreePort() {
        UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (!s || ::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no free port");
        return ntohs(a.sin_port);
    }

    bool Accepts() const {
        UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        return s && ::connect(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

    void Start() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = FreePort();
            const std::filesystem::path conf = dir_ / "vsftpd.conf";
            WriteFile(conf, "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" +
                                std::to_string(port_) +
                                "\nbackground=NO\n"
                                "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=077\n"
                                "pam_service_name=vsftpd\nsecure_chroot_dir=" + (dir_ / "empty").string() +
                                "\n"
                                // Containers refuse some of the system calls its sandbox filters.
                                "seccomp_sandbox=NO\n"
                                "ssl_enable=YES\nforce_local_logins_ssl=YES\nforce_local_data_ssl=YES\n"
                                "rsa_cert_file=" + Certificate().string() +
                                "\nrsa_private_key_file=" + (dir_ / "key.pem").string() +
                                "\n"
                                "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\n"
                                "vsftpd_log_file=" + (dir_ / "vsftpd.log").string() +
                                "\n"
                                "connect_from_port_20=NO\nidle_session_timeout=60\ndata_connection_timeout=30\n");
            ::chmod(conf.c_str(), 0600);
            const std::string out = (dir_ / "vsftpd.out").string();
            pid_ = ::fork();
            if (pid_ < 0) throw std::runtime_error("fork failed");
            if (pid_ == 0) {
                // A group of its own: the sessions it forks end with it.
                ::setpgid(0, 0);
                const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (fd >= 0) {
                    ::dup2(fd, 1);
                    ::dup2(fd, 2);
                }
                const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (null >= 0) ::dup2(null, 0);
                ::setenv("OPENSSL_CONF", (dir_ / "openssl.cnf").c_str(), 1);
                ::execl(QWYN_VSFTPD, QWYN_VSFTPD, conf.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ::setpgid(pid_, pid_);
            for (int i = 0; i < 200; ++i) {
                if (Accepts()) return;
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            const std::string said = ReadFile(out);
            KillServer();
            if (said.find("could not bind") == std::string::npos)  // a port taken meanwhile: try another
                throw std::runtime_error("vsftpd did not start: " + said);
        }
        throw std::runtime_error("vsftpd found no free port");
    }

    void KillServer() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

    void Stop() {
        KillServer();
        if (!user_.empty()) {
            // -f: a session process the kill left for its parent to reap still counts as the user's.
            for (int attempt = 0; attempt < 20; ++attempt) {
                if (RunProgram({"userdel", "-f", user_}).status == 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            user_.clear();
        }
    }

    TempDir dir_{"qwyn-ftps"};
    std::string user_;
    std::string password_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace qwyn::test
