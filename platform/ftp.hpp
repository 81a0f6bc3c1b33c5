#pragma once
// An FTP client session: connect and log in, change directory, transfer type, detailed listing,
// current directory, store a file, disconnect. FtpClient is the seam the upload and its tests use;
// MakeCurlFtpClient gives the real one over libcurl. Calls block; callbacks run on the caller's thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qwyn::ftp {

// What went wrong, where a caller has its own advice for it.
enum class Failure {
    Other,
    NoTls,        // the server offers no encrypted connection; nothing, not even the user name, was sent
    Certificate,  // the server's certificate or its name did not pass the check
    CaFile,       // the extra CA certificates cannot be read
};

// A failed FTP operation. The text is for users and never holds the password.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& what, int replyCode = 0, Failure failure = Failure::Other)
        : std::runtime_error(what), replyCode_(replyCode), failure_(failure) {}
    // The server's reply code (530, 550, ...), or 0 when the failure had none (network, local file).
    int ReplyCode() const { return replyCode_; }
    Failure Kind() const { return failure_; }

private:
    int replyCode_;
    Failure failure_;
};

struct ConnectOptions {
    std::string host;  // name or address; an IPv6 address without brackets
    int port = 21;
    std::string user;
    std::string password;
    // Off: active data connections (the server connects back to us). On: for clients behind a firewall.
    // With tls, data connections are passive whatever this says.
    bool passive = false;
    // Explicit TLS (AUTH TLS) for the control and every data connection, the server's certificate
    // and name always checked. A server that offers no TLS is left before the user name is sent.
    // Off: everything, the password included, goes as plain text.
    bool tls = true;
    // PEM certificates to trust for the server, for one whose certificate is not in the system's
    // store; empty for none.
    std::filesystem::path caFile;
    int readTimeoutSeconds = 60;    // waiting for a reply or for data
    int acceptTimeoutSeconds = 10;  // waiting for the server to connect back in active mode
};

enum class TransferType { Ascii, Binary };

class FtpClient {
public:
    // bytesSent counts from the start of the transfer.
    using WorkHandler = std::function<void(std::int64_t bytesSent)>;
    using DisconnectedHandler = std::function<void()>;

    virtual ~FtpClient() = default;

    // Called during Store with the running byte count. An exception thrown here aborts the transfer
    // and leaves Store.
    virtual void SetOnWork(WorkHandler handler) = 0;
    // Called after a connection this client had opened is closed: by Disconnect, by a failed login,
    // or when the connection is found lost. Not called from the destructor.
    virtual void SetOnDisconnected(DisconnectedHandler handler) = 0;
    // Asked about once a second while any request waits or transfers, on the calling thread; once
    // it answers true the request stops and throws Error, and the session is closed. A client
    // that cannot stop early ignores it.
    virtual void SetCancelCheck(std::function<bool()> check) { (void)check; }

    // Opens the control connection and logs in. Throws Error and leaves the client disconnected when
    // either fails. Connecting while connected closes the old session first.
    virtual void Connect(const ConnectOptions& options) = 0;
    virtual bool Connected() const = 0;
    // "CWD dir"; replies 200 and 250 are success, any other throws Error with its code.
    virtual void ChangeDir(const std::string& dir) = 0;
    // "TYPE A" or "TYPE I" at once; later transfers use this type.
    virtual void SetTransferType(TransferType type) = 0;
    // "LIST" of the working directory: the listing's lines in order, without line ends.
    virtual std::vector<std::string> List() = 0;
    // "PWD": the text between the first two double quotes of the 257 reply; any other reply throws.
    virtual std::string CurrentDir() = 0;
    // "STOR remotePath", streaming localFile from disk and replacing any remote file of that name.
    virtual void Store(const std::filesystem::path& localFile, const std::string& remotePath) = 0;
    // "QUIT" and closes, when connected; otherwise nothing.
    virtual void Disconnect() = 0;
};

std::unique_ptr<FtpClient> MakeCurlFtpClient();

// The text between the first two double quotes of a reply line; empty when it has fewer than two.
std::string QuotedPath(std::string_view replyLine);

}  // namespace qwyn::ftp
