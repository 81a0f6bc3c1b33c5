/*
 * Helpers for the support upload: the state kept across calls, archive names and paths, progress
 * text, the mailto link, and the FTP connect, list and store calls. ConnectSupport checks the
 * settings before it builds connect options and turns every exception into a user message, so its
 * callers see only a bool and `problem`. DetailedListing and StoreArchive, by contrast, let errors
 * reach the caller.
 */
#include "shared/upload.hpp"

#include "platform/cp1252.hpp"
#include "shared/helpers.hpp"

#include <cmath>
#include <cstring>

namespace qwyn {

SupportUploadState& LibraryUploadState() {
    // A function-local static: built on first call, then one instance shared by every caller for
    // the library's lifetime.
    static SupportUploadState state;
    return state;
}

bool NameIsBlank(std::string_view typedName) {
    // Read as unsigned, so bytes from 128 up count as characters; an empty name is blank.
    for (unsigned char c : typedName)
        if (c > 32) return false;
    return true;
}

std::string UploadRemoteName(std::string_view typedName) {
    const std::string stem = LettersAndDigitsOnly(typedName);
    // A name without letters or digits gives an empty result rather than a bare "-Qwyn.zip".
    return stem.empty() ? std::string() : stem + "-Qwyn.zip";
}

std::string UploadLocalPath(const std::string& folder, const std::string& fileName) {
    if (!folder.empty() && folder.back() == '/') return folder + fileName;
    return folder + "/" + fileName;
}

std::string UploadRemotePath(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string WorkProgressText(std::int64_t workCount, std::int64_t fileSize) {
    std::string text = std::to_string(workCount) + " bytes transferred";
    if (fileSize > 0) {
        // Truncated before clamping: 512 of 2048 gives 25; 3000 of 2000 gives 150, cut to 100.
        double percent = std::trunc(static_cast<double>(workCount) / static_cast<double>(fileSize) * 100.0);
        if (percent > 100) percent = 100;
        if (percent < 0) percent = 0;
        text += " (" + std::to_string(static_cast<int>(percent)) + "%)";
    }
    return text;
}

void ReportWork(Progress& progress, std::int64_t workCount, std::int64_t fileSize) {
    // Negative counts or sizes go to StepCount as 0, since it takes unsigned values.
    progress.StepCount(WorkProgressText(workCount, fileSize), workCount > 0 ? static_cast<std::uint64_t>(workCount) : 0,
                       fileSize > 0 ? static_cast<std::uint64_t>(fileSize) : 0);
}

namespace {

// The typed name inside the link's body: whatever would end the body, start another field or be
// read as an escape is percent-encoded; non-ASCII characters go as UTF-8, as mail programs expect.
std::string EncodeForMailBody(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    auto escape = [&](unsigned char b) {
        out += '%';
        out += hex[b >> 4];
        // Two uppercase hex digits per byte, e.g. '&' (0x26) becomes "%26".
        out += hex[b & 15];
    };
    for (unsigned char c : text) {
        if (c >= 128) {
            // Each high byte is taken as one cp1252 character, and every byte of its UTF-8 form is
            // escaped.
            for (unsigned char b : cp1252::ToUtf8(std::string(1, static_cast<char>(c)))) escape(b);
        } else if (c < 32 || c == 127 || std::strchr("\"%&#?=<>\\^`{|}[]", c) != nullptr) {
            escape(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string SupportMailLink(const std::string& mailAddress, const std::string& uploadedFileName,
                            const std::string& typedName) {
    // The whole link sits in double quotes, which is why '"' in the name must be escaped; "%0A%0D"
    // makes the body's line breaks. The address and the uploaded file name go in without encoding.
    return "\"mailto:" + mailAddress + "?subject=Backup File Upload " + uploadedFileName +
           "&body=Name: " + EncodeForMailBody(typedName) + "%0A%0DFile Name: " + uploadedFileName +
           "%0A%0D%0A%0DPlease provide the details about the problem after this line:" + "%0A%0D\"";
}

namespace {

std::string InSupportSection(const std::filesystem::path& file) {
    // With no file path known, the message names the file generically.
    const std::string name = file.empty() ? std::string("the configuration file") : "\"" + file.string() + "\"";
    return "in section [Support] of " + name;
}

std::string ConnectProblemText(const ftp::Error& e, const SupportSettings& settings) {
    switch (e.Kind()) {
    case ftp::Failure::NoTls:
        return "The support server offers no encrypted connection, so nothing was sent to it, not even your user "
               "name or password. To upload without encryption anyway, set FtpTls=off " +
               InSupportSection(settings.file) + ".";
    case ftp::Failure::Certificate:
        return std::string(e.what()) + " Nothing was sent to it. If the support server's certificate is not one " +
               "this computer knows, name that certificate (or the authority that issued it) in FtpCaFile " +
               InSupportSection(settings.file) + ".";
    case ftp::Failure::CaFile:
        return std::string(e.what()) + " Check FtpCaFile " + InSupportSection(settings.file) + ".";
    case ftp::Failure::Other:
        break;
    }
    // Failure::Other, and any kind the switch does not return for, get the general message.
    return "Cannot connect to the Brixel, Inc. website. Please exit and try again later.";
}

}  // namespace

bool ConnectSupport(ftp::FtpClient& client, const SupportSettings& settings, std::string* problem) {
    if (problem) problem->clear();
    // An existing connection counts as success without checking the settings; `problem` stays
    // cleared.
    if (client.Connected()) return true;
    if (const std::string why = settings.UploadProblem(); !why.empty()) {
        if (problem) *problem = why;
        return false;
    }
    ftp::ConnectOptions options;
    options.host = settings.ftpHost;
    options.port = settings.ftpPort;
    options.user = settings.ftpUser;
    options.password = settings.ftpPassword;
    options.passive = settings.ftpPassive;
    options.tls = settings.ftpTls;
    options.caFile = settings.ftpCaFile;
    // Fixed timeouts in seconds, not taken from the settings.
    options.readTimeoutSeconds = 60;
    options.acceptTimeoutSeconds = 10;
    try {
        client.Connect(options);
    } catch (const ftp::Error& e) {
        // The client is disconnected again; its words never hold the password.
        if (problem) *problem = ConnectProblemText(e, settings);
    } catch (const std::exception&) {
        // Other exceptions are passed to ConnectProblemText through an ftp::Error with empty text,
        // so their message comes from the same place as the others.
        if (problem) *problem = ConnectProblemText(ftp::Error(""), settings);
    }
    // The answer is read from the client, so any path that leaves it disconnected reports false.
    return client.Connected();
}

std::vector<std::string> DetailedListing(ftp::FtpClient& client) {
    std::vector<std::string> lines = client.List();
    // Drops a first line holding "total" anywhere, such as a Unix-style "total 12" header; an
    // empty listing is returned as it is.
    if (!lines.empty() && lines.front().find("total") != std::string::npos) lines.erase(lines.begin());
    return lines;
}

void StoreArchive(ftp::FtpClient& client, const std::filesystem::path& localFile, const std::string& remotePath) {
    // Set before every store, so the zip's bytes go unchanged rather than with line ends
    // translated as in ASCII mode.
    client.SetTransferType(ftp::TransferType::Binary);
    client.Store(localFile, remotePath);
}

}  // namespace qwyn
