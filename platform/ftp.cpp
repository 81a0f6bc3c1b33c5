/*
 * Implements FtpClient on one libcurl easy handle that Connect logs in with and keeps open, so the
 * working directory and transfer type persist across requests. Single commands (CWD, TYPE, PWD)
 * run as quote commands on a request without a body, and List and Store run transfers on the same
 * handle. The header callback gathers the server's reply lines, LastReply picks the final complete
 * reply, and Reason and Fail turn libcurl codes and replies into Error messages. The socket
 * callbacks track the control socket, so a connection that curl closes or the server drops ends
 * the session and fires the disconnect handler. BusyGuard refuses an operation started from inside
 * another one's callbacks.
 */
#include "platform/ftp.hpp"

#include "platform/unique_fd.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

namespace qwyn::ftp {

// Returns the text between the first two double quotes, e.g. '257 "/pub/in" is current' gives
// "/pub/in"; with fewer than two quotes it gives an empty string.
std::string QuotedPath(std::string_view replyLine) {
    const auto first = replyLine.find('"');
    if (first == std::string_view::npos) return {};
    const auto second = replyLine.find('"', first + 1);
    if (second == std::string_view::npos) return {};
    return std::string(replyLine.substr(first + 1, second - first - 1));
}

namespace {

void GlobalInit() {
    // A function-local static, so curl_global_init runs once per process; a failure is remembered
    // and every later client construction throws it again.
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) throw Error(std::string("The FTP library cannot start: ") + curl_easy_strerror(rc));
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlFreeDeleter {
    void operator()(char* p) const { curl_free(p); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using CurlText = std::unique_ptr<char, CurlFreeDeleter>;

// A command argument goes to the server as one line: a line break would start a second command.
void CheckArgument(const std::string& what, const std::string& text) {
    // The length 3 keeps the NUL in the set; a plain literal would end before it.
    if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw Error(what + " must not contain line breaks.");
}

// Server text is shown to users: one line, printable, bounded.
std::string Printable(std::string_view text) {
    // Drops CR and LF, turns other control bytes and DEL into '?', keeps bytes from 128 up, and
    // stops at 200 characters.
    std::string out;
    for (unsigned char c : text) {
        if (c == '\r' || c == '\n') continue;
        out += (c < 32 || c == 127) ? '?' : static_cast<char>(c);
        if (out.size() >= 200) break;
    }
    return out;
}

// Text that ends as a sentence, so that more can follow it.
std::string Sentence(std::string text) {
    if (!text.empty() && text.back() != '.') text += '.';
    return text;
}

// A URL path: each segment escaped by libcurl (all but letters, digits and "-._~"), the slashes
// between them kept.
std::string PercentEncode(CURL* curl, std::string_view path) {
    // Empty segments write nothing, so the slashes survive unchanged: "a//b c" gives "a//b%20c",
    // and a trailing slash stays.
    std::string out;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (!segment.empty()) {
            const CurlText escaped(curl_easy_escape(curl, segment.data(), static_cast<int>(segment.size())));
            if (!escaped) throw Error("The FTP library cannot escape a path.");
            out += escaped.get();
        }
        if (slash == std::string_view::npos) return out;
        out += '/';
        start = slash + 1;
    }
}

std::string HostForUrl(const std::string& host) {
    if (host.empty()) throw Error("No FTP server is configured.");
    for (unsigned char c : host) {
        // Characters that would end or reshape the URL's host part are refused outright.
        if (c <= 32 || c >= 127 || std::strchr("/?#@[]\\%", c) != nullptr)
            throw Error("The FTP server name \"" + Printable(host) + "\" is not valid.");
    }
    // A colon marks an IPv6 literal, which a URL must bracket: "::1" becomes "[::1]".
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

struct Reply {
    // 0 means that no complete reply was seen.
    int code = 0;
    std::string firstLine;
};

// Three digits followed by the end, a space or a hyphen: "226 Done" gives 226, while "2261" and
// "22" give 0.
int ReplyCodeOf(std::string_view line) {
    if (line.size() < 3) return 0;
    for (int i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9') return 0;
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return 0;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// The last complete reply among the lines a request received; multi-line replies ("257-" ... "257 ")
// are taken by their first line.
Reply LastReply(const std::vector<std::string>& lines) {
    // Trace: "257-a", " b", "257 c", "200 OK" opens at "257-", skips " b", closes on "257 c" and
    // keeps "257-a", then "200 OK" becomes the result. A multi-line reply that never closes is not
    // counted.
    Reply last;
    Reply open;
    for (const auto& line : lines) {
        const int code = ReplyCodeOf(line);
        if (open.code != 0) {
            if (code == open.code && line.size() > 3 && line[3] == ' ') {
                last = open;
                open = {};
            }
            continue;
        }
        if (code == 0) continue;
        if (line.size() > 3 && line[3] == '-')
            open = {code, line};
        else
            last = {code, line};
    }
    return last;
}

class CurlFtpClient final : public FtpClient {
public:
    CurlFtpClient() { GlobalInit(); }
    // The handle is freed directly rather than through CloseSession, so no disconnect notice
    // reaches an owner that is being destroyed.
    ~CurlFtpClient() override {
        // The owner is going away: close quietly.
        onDisconnected_ = nullptr;
        onWork_ = nullptr;
        curl_.reset();
    }
    CurlFtpClient(const CurlFtpClient&) = delete;
    CurlFtpClient& operator=(const CurlFtpClient&) = delete;

    void SetOnWork(WorkHandler handler) override { onWork_ = std::move(handler); }
    void SetOnDisconnected(DisconnectedHandler handler) override { onDisconnected_ = std::move(handler); }
    void SetCancelCheck(std::function<bool()> check) override { cancelCheck_ = std::move(check); }
    bool Connected() const override { return connected_; }

    void Connect(const ConnectOptions& options) override {
        BusyGuard busy(*this);
        // Reconnecting ends the current session first, and its owner is notified as for any
        // disconnect.
        if (connected_) CloseSession(true);
        if (options.port < 1 || options.port > 65535) throw Error("The FTP port must be between 1 and 65535.");
        CheckArgument("The user name", options.user);
        CheckArgument("The password", options.password);
        const std::string where = Printable(options.host) + ":" + std::to_string(options.port);
        // The trailing slash lets request paths be appended directly to this base.
        baseUrl_ = "ftp://" + HostForUrl(options.host) + ":" + std::to_string(options.port) + "/";

        // Each Connect builds a new handle. The options below last for the session, and SetRequest
        // overwrites only the per-request ones.
        curl_.reset(curl_easy_init());
        if (!curl_) throw Error("The FTP library cannot create a session.");
        CURL* c = curl_.get();
        curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
        curl_easy_setopt(c, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
        curl_easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        // The buffer is a member, so its address stays valid for the handle's whole life.
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer_);
        curl_easy_setopt(c, CURLOPT_USERNAME, options.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, options.password.c_str());
        // "-": the data connection listens on the address the control connection uses.
        // With TLS, always passive: libcurl 7.87 to 7.88 leaves TLS off an actively accepted data
        // connection and would send the file in plain text; and a router cannot read an encrypted
        // PORT command to let the server's connection in.
        const bool passive = options.passive || options.tls;
        // A null FTPPORT leaves curl in passive mode.
        curl_easy_setopt(c, CURLOPT_FTPPORT, passive ? nullptr : "-");
        // Paths go to the server as given; curl sends no CWD of its own, so the working directory
        // is only what ChangeDir made it.
        curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
        curl_easy_setopt(c, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR_NONE));
        // One timeout serves connecting, waiting for replies and stalls: under 1 byte a second for
        // that many seconds aborts the request.
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.readTimeoutSeconds));
        curl_easy_setopt(c, CURLOPT_FTP_RESPONSE_TIMEOUT, static_cast<long>(options.readTimeoutSeconds));
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.readTimeoutSeconds));
        curl_easy_setopt(c, CURLOPT_ACCEPTTIMEOUT_MS, static_cast<long>(options.acceptTimeoutSeconds) * 1000L);
        if (options.tls) {
            // AUTH TLS before USER; a refusal ends the attempt there, so no name or password leaves
            // in plain text. Data connections are encrypted too (PBSZ 0, PROT P).
            curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
            curl_easy_setopt(c, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
            if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
        }
        // Every callback gets this object as its data pointer, so the client must stay at one
        // address; copying is deleted, and moving is not declared.
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &CurlFtpClient::OnHeader);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &CurlFtpClient::OnOpenSocket);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &CurlFtpClient::OnCloseSocket);
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlFtpClient::OnListData);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, &CurlFtpClient::OnReadFile);
        curl_easy_setopt(c, CURLOPT_READDATA, this);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CurlFtpClient::OnProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        // A new session starts binary, matching the TRANSFERTEXT value that SetRequest derives
        // from type_.
        type_ = TransferType::Binary;

        // Connecting and logging in without a transfer.
        SetRequest(Request::Command);
        // With no body and the base URL, curl connects and logs in, then keeps the control
        // connection in the handle.
        const CURLcode rc = Perform();
        if (rc != CURLE_OK) {
            const Reply reply = LastReply(replies_);
            // Any reply line means a server was reached, so the owner hears of the disconnect even
            // though connected_ never became true.
            const bool opened = !replies_.empty();
            const std::string why = Reason(rc, reply);
            curl_.reset();
            if (opened) Notify();
            if (rc == CURLE_LOGIN_DENIED)
                throw Error("The FTP server " + where + " refused the login of user \"" + Printable(options.user) +
                                "\": " + why,
                            reply.code);
            if (rc == CURLE_USE_SSL_FAILED)
                throw Error("The FTP server " + where +
                                " offers no encrypted connection; the user name and password were not sent.",
                            reply.code, Failure::NoTls);
            if (rc == CURLE_PEER_FAILED_VERIFICATION)
                throw Error("The FTP server " + where +
                                " could not prove that it is the server named: " + Sentence(why),
                            0, Failure::Certificate);
            if (rc == CURLE_SSL_CACERT_BADFILE && !options.caFile.empty())
                throw Error("The certificates in \"" + options.caFile.string() + "\" cannot be read: " + Sentence(why),
                            0, Failure::CaFile);
            throw Error("Cannot connect to the FTP server " + where + ": " + why, reply.code);
        }
        curl_socket_t fd = CURL_SOCKET_BAD;
        char* ip = nullptr;
        long port = 0;
        // The control socket and its peer are recorded so that OnOpenSocket can recognise a second
        // login to the same address and port, and RequireSession can poll the socket.
        if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD ||
            curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || ip == nullptr ||
            curl_easy_getinfo(c, CURLINFO_PRIMARY_PORT, &port) != CURLE_OK) {
            curl_.reset();
            throw Error("Cannot connect to the FTP server " + where + ": the connection did not stay open.");
        }
        controlFd_ = fd;
        controlIp_ = ip;
        controlPort_ = port;
        connected_ = true;
    }

    void ChangeDir(const std::string& dir) override {
        CheckArgument("The directory name", dir);
        const Reply reply = Command("CWD " + dir);
        // 250 is the usual success; 200 is accepted as well.
        if (reply.code != 200 && reply.code != 250)
            throw Error("Cannot change to the FTP directory \"" + Printable(dir) + "\": " + Printable(reply.firstLine),
                        reply.code);
    }

    void SetTransferType(TransferType type) override {
        const Reply reply = Command(type == TransferType::Ascii ? "TYPE A" : "TYPE I");
        if (reply.code != 200)
            throw Error("The FTP server did not accept the transfer type: " + Printable(reply.firstLine), reply.code);
        // Recorded only after the server accepts it; SetRequest then carries it into TRANSFERTEXT
        // for later requests.
        type_ = type;
    }

    std::vector<std::string> List() override {
        BusyGuard busy(*this);
        RequireSession();
        listing_.clear();
        SetRequest(Request::List);
        const CURLcode rc = Perform();
        if (rc != CURLE_OK) Fail("Cannot list the FTP directory", rc);
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Splits on LF and strips a CR, so "a\r\nb\r\n" gives {"a", "b"}: a final newline adds no
        // empty line, while empty lines in the middle are kept.
        while (start < listing_.size()) {
            auto end = listing_.find('\n', start);
            if (end == std::string::npos) end = listing_.size();
            std::string line = listing_.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(std::move(line));
            start = end + 1;
        }
        listing_.clear();
        return lines;
    }

    std::string CurrentDir() override {
        const Reply reply = Command("PWD");
        if (reply.code != 257)
            throw Error("The FTP server did not report its current directory: " + Printable(reply.firstLine),
                        reply.code);
        // An empty string when the reply quotes no path.
        return QuotedPath(reply.firstLine);
    }

    void Store(const std::filesystem::path& localFile, const std::string& remotePath) override {
        BusyGuard busy(*this);
        CheckArgument("The remote file name", remotePath);
        // A path ending in '/' would name a directory.
        if (remotePath.empty() || remotePath.back() == '/')
            throw Error("The remote file name \"" + Printable(remotePath) + "\" names no file.");
        RequireSession();
        UniqueFd fd(::open(localFile.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.Get(), &st) != 0)
            throw Error("Cannot open \"" + localFile.string() + "\": " + std::strerror(errno));
        // Only a regular file has a size that fstat can announce as the upload size.
        if (!S_ISREG(st.st_mode)) throw Error("\"" + localFile.string() + "\" is not a file.");
        // Absolute paths keep their leading slash through the URL as %2F.
        const std::string urlPath =
            remotePath.front() == '/' ? "%2F" + PercentEncode(curl_.get(), remotePath.substr(1))
                                       : PercentEncode(curl_.get(), remotePath);

        // Per-upload state is reset before Perform. lastReported_ at -1 lets even a count of 0 be
        // reported once.
        upload_ = std::move(fd);
        uploadLeft_ = st.st_size;
        readErrno_ = 0;
        lastReported_ = -1;
        callbackError_ = nullptr;
        curl_easy_setopt(curl_.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
        SetRequest(Request::Store, urlPath);
        CURLcode rc = Perform();
        // The descriptor closes whether or not the upload succeeded.
        upload_.Close();
        if (rc == CURLE_OK && onWork_) {
            // The last count may not have reached a progress report yet.
            curl_off_t sent = 0;
            curl_easy_getinfo(curl_.get(), CURLINFO_SIZE_UPLOAD_T, &sent);
            if (sent > lastReported_) {
                lastReported_ = sent;
                onWork_(sent);
            }
        }
        if (rc == CURLE_OK) return;
        // The handler's own exception is rethrown unchanged, ahead of a read error and then the
        // generic message; AfterFailure runs first so that a closed control connection ends the
        // session.
        if (callbackError_) {
            auto error = std::exchange(callbackError_, nullptr);
            AfterFailure();
            std::rethrow_exception(error);
        }
        if (readErrno_ != 0) {
            const int e = readErrno_;
            AfterFailure();
            throw Error("Cannot read \"" + localFile.string() + "\": " + std::strerror(e));
        }
        Fail("Cannot store \"" + Printable(remotePath) + "\" on the FTP server", rc);
    }

    void Disconnect() override {
        BusyGuard busy(*this);
        CloseSession(true);
    }

private:
    enum class Request { Command, List, Store };

    // Command takes the guard itself, so a method that holds the guard must not call Command: it
    // would throw "busy".
    struct BusyGuard {
        explicit BusyGuard(CurlFtpClient& c) : client(c) {
            // Progress handlers may run an event loop; a second operation must not start inside one.
            if (client.busy_) throw Error("The FTP client is busy with another operation.");
            client.busy_ = true;
        }
        ~BusyGuard() { client.busy_ = false; }
        CurlFtpClient& client;
    };

    Reply Command(const std::string& line) {
        BusyGuard busy(*this);
        RequireSession();
        // "*": a refused command does not end the request, nor the connection; the reply decides.
        Slist quote(curl_slist_append(nullptr, ("*" + line).c_str()));
        if (!quote) throw Error("Out of memory.");
        SetRequest(Request::Command);
        curl_easy_setopt(curl_.get(), CURLOPT_QUOTE, quote.get());
        const CURLcode rc = Perform();
        curl_easy_setopt(curl_.get(), CURLOPT_QUOTE, nullptr);
        // Only the command word goes into the message, e.g. "CWD" without its directory.
        if (rc != CURLE_OK) Fail("The FTP command " + line.substr(0, line.find(' ')) + " failed", rc);
        const Reply reply = LastReply(replies_);
        // Code 0: curl reported success but no complete reply line arrived.
        if (reply.code == 0) {
            AfterFailure();
            throw Error("The FTP server did not answer " + line.substr(0, line.find(' ')) + ".");
        }
        return reply;
    }

    // The handle is reused, so every per-request option is set each time, leaving nothing over
    // from the request before.
    void SetRequest(Request kind, const std::string& urlPath = {}) {
        CURL* c = curl_.get();
        curl_easy_setopt(c, CURLOPT_URL, (baseUrl_ + urlPath).c_str());
        curl_easy_setopt(c, CURLOPT_NOBODY, kind == Request::Command ? 1L : 0L);
        curl_easy_setopt(c, CURLOPT_UPLOAD, kind == Request::Store ? 1L : 0L);
        curl_easy_setopt(c, CURLOPT_APPEND, 0L);
        curl_easy_setopt(c, CURLOPT_DIRLISTONLY, 0L);
        // The progress callback also answers the cancel check, so every request runs it then.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, kind == Request::Store || cancelCheck_ ? 0L : 1L);
        storing_ = kind == Request::Store;
        curl_easy_setopt(c, CURLOPT_TRANSFERTEXT, type_ == TransferType::Ascii ? 1L : 0L);
    }

    // Clears the state that the callbacks fill during one request.
    CURLcode Perform() {
        replies_.clear();
        partial_.clear();
        errorBuffer_[0] = '\0';
        controlClosed_ = false;
        return curl_easy_perform(curl_.get());
    }

    // Before a request: the session exists and the server has not closed it meanwhile (a server
    // that ends a session sends 421 or closes, both of which make the idle control socket readable).
    void RequireSession() {
        if (!connected_ || !curl_) throw Error("Not connected to the FTP server.");
        // The timeout of 0 makes this a check without waiting. Any event, and equally a poll error
        // (-1), counts as a lost session.
        pollfd p{static_cast<int>(controlFd_), POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) != 0) {
            CloseSession(true);
            throw Error("The connection to the FTP server was lost.");
        }
    }

    // After a failed request: when curl closed the control connection, the session is over.
    void AfterFailure() {
        // controlClosed_ is set by OnCloseSocket during the failed Perform.
        if (connected_ && controlClosed_) CloseSession(true);
    }

    [[noreturn]] void Fail(const std::string& what, CURLcode rc) {
        const Reply reply = LastReply(replies_);
        const std::string why = Reason(rc, reply);
        AfterFailure();
        throw Error(what + ": " + why, reply.code);
    }

    // Order: timeout, cancel and data-connection codes first, then a server reply of 400 or more,
    // then curl's error buffer, then curl's generic text for rc.
    std::string Reason(CURLcode rc, const Reply& reply) const {
        switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return "the server did not answer in time.";
        case CURLE_ABORTED_BY_CALLBACK:
            return "cancelled.";
        case CURLE_FTP_ACCEPT_TIMEOUT:
        case CURLE_FTP_ACCEPT_FAILED:
        case CURLE_FTP_PORT_FAILED:
        case CURLE_FTP_WEIRD_PASV_REPLY:
        case CURLE_FTP_WEIRD_227_FORMAT:
        case CURLE_FTP_CANT_GET_HOST:
            // E.g. an accept timeout with the reply "425 Can't open" reads "no data connection
            // could be made (425 Can't open).".
            return "no data connection could be made" +
                   (reply.code >= 400 ? " (" + Printable(reply.firstLine) + ")." : std::string("."));
        default:
            break;
        }
        if (reply.code >= 400) return Printable(reply.firstLine);
        return errorBuffer_[0] != '\0' ? Printable(errorBuffer_) : curl_easy_strerror(rc);
    }

    // Ends the session: curl sends QUIT as it closes the connection.
    void CloseSession(bool notify) {
        const bool was = connected_;
        connected_ = false;
        controlFd_ = CURL_SOCKET_BAD;
        curl_.reset();
        // Only a session that was open is reported, so a second call is silent.
        if (was && notify) Notify();
    }

    void Notify() {
        if (onDisconnected_) onDisconnected_();
    }

    // For FTP, curl hands the control connection's reply lines to this callback. Chunks may split
    // a line, so partial_ keeps the unfinished tail until its LF arrives.
    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        auto* me = static_cast<CurlFtpClient*>(self);
        const size_t n = size * count;
        me->partial_.append(data, n);
        std::size_t pos;
        while ((pos = me->partial_.find('\n')) != std::string::npos) {
            std::string line = me->partial_.substr(0, pos);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // At most 1000 lines are kept per request; later ones are dropped, and the full count
            // is still returned so that curl goes on.
            if (me->replies_.size() < 1000) me->replies_.push_back(std::move(line));
            me->partial_.erase(0, pos + 1);
        }
        return n;
    }

    static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* addr) {
        auto* me = static_cast<CurlFtpClient*>(self);
        // Once a session is open, curl must not log in again behind our back on a new control
        // connection: the working directory and the transfer type would be lost silently.
        if (me->connected_ && purpose == CURLSOCKTYPE_IPCXN && me->IsControlPeer(addr)) return CURL_SOCKET_BAD;
        // SOCK_CLOEXEC keeps the socket out of programs this process starts.
        return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    }

    bool IsControlPeer(const curl_sockaddr* addr) const {
        char text[INET6_ADDRSTRLEN] = {};
        long port = 0;
        if (addr->family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            port = ntohs(in->sin_port);
        } else if (addr->family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
            ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            port = ntohs(in6->sin6_port);
        } else {
            return false;
        }
        // controlIp_ holds curl's text form of the peer address, so inet_ntop's text of the new
        // address compares directly with it.
        return port == controlPort_ && controlIp_ == text;
    }

    static int OnCloseSocket(void* self, curl_socket_t fd) {
        auto* me = static_cast<CurlFtpClient*>(self);
        // Only the control socket matters; data sockets close without a trace.
        if (fd == me->controlFd_) {
            me->controlClosed_ = true;
            me->controlFd_ = CURL_SOCKET_BAD;
        }
        return ::close(fd);
    }

    static size_t OnListData(char* data, size_t size, size_t count, void* self) {
        auto* me = static_cast<CurlFtpClient*>(self);
        const size_t n = size * count;
        // A listing is text for a list box; anything this large is not one.
        if (me->listing_.size() + n > (64u << 20)) return 0;
        me->listing_.append(data, n);
        return n;
    }

    static size_t OnReadFile(char* buffer, size_t size, size_t count, void* self) {
        auto* me = static_cast<CurlFtpClient*>(self);
        // No more than the size announced: a file that grows meanwhile is sent as it was.
        size_t want = size * count;
        // E.g. a file of 10 bytes at fstat that has grown to 15 still sends 10; returning 0 ends
        // the upload.
        if (static_cast<curl_off_t>(want) > me->uploadLeft_) want = static_cast<size_t>(me->uploadLeft_);
        if (want == 0) return 0;
        for (;;) {
            const ssize_t n = ::read(me->upload_.Get(), buffer, want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // The errno is kept for Store's message; the abort makes Perform fail.
                me->readErrno_ = errno;
                return CURL_READFUNC_ABORT;
            }
            me->uploadLeft_ -= n;
            return static_cast<size_t>(n);
        }
    }

    static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
        auto* me = static_cast<CurlFtpClient*>(self);
        if (me->cancelCheck_) {
            // If the check throws, the request is stopped.
            bool stop = true;  // a check that fails cannot say to go on
            try {
                stop = me->cancelCheck_();
            } catch (...) {
            }
            // A nonzero return makes curl end the request with CURLE_ABORTED_BY_CALLBACK, which
            // Reason words as "cancelled.".
            if (stop) return 1;  // aborts the request
        }
        // Only uploads are reported, and only counts that rose since the last report.
        if (!me->storing_ || !me->onWork_ || ulnow <= me->lastReported_) return 0;
        me->lastReported_ = ulnow;
        try {
            me->onWork_(ulnow);
        } catch (...) {
            // Store rethrows this exception after Perform returns.
            me->callbackError_ = std::current_exception();
            return 1;  // aborts the transfer
        }
        return 0;
    }

    Easy curl_;
    std::string baseUrl_;
    bool connected_ = false;
    bool busy_ = false;
    // Set by Connect and cleared when curl closes that socket or the session ends.
    curl_socket_t controlFd_ = CURL_SOCKET_BAD;
    bool controlClosed_ = false;
    std::string controlIp_;
    // Compared with a new connection's port in IsControlPeer.
    long controlPort_ = 0;
    TransferType type_ = TransferType::Binary;
    // Complete reply lines of the current request, reset by Perform.
    std::vector<std::string> replies_;
    std::string partial_;
    std::string listing_;
    UniqueFd upload_;
    // Bytes still allowed to be read for the current upload.
    curl_off_t uploadLeft_ = 0;
    curl_off_t lastReported_ = -1;
    int readErrno_ = 0;
    std::exception_ptr callbackError_;
    WorkHandler onWork_;
    DisconnectedHandler onDisconnected_;
    std::function<bool()> cancelCheck_;
    bool storing_ = false;
    // curl writes its detailed error text here; Perform empties it before each request.
    char errorBuffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace

std::unique_ptr<FtpClient> MakeCurlFtpClient() {
    // Each call returns a separate client with its own handle, opened by Connect.
    return std::make_unique<CurlFtpClient>();
}

}  // namespace qwyn::ftp
