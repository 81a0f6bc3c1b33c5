#pragma once
// The support upload: the last backup archive goes by FTP to the support server under a name made
// from the user's name, and a pre-filled e-mail then tells support about it. The screen drives these
// steps and shows their messages; nothing here knows Qt.

#include "platform/ftp.hpp"
#include "shared/config.hpp"
#include "shared/progress.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qwyn {

// What the upload keeps for as long as the library is loaded.
struct SupportUploadState {
    bool FtpConnected = false;          // from a successful login until the client reports the close
    std::string UploadedFileName;       // remote name of this call's last successful upload
    std::int64_t UploadFileSize = 0;    // size of the archive of the current attempt
    std::string ConnectProblem;         // why the last connect failed, as the user reads it
};
SupportUploadState& LibraryUploadState();

// Direction of a transfer that reports progress.
enum class WorkMode { Read, Write };

// Whether a typed name holds nothing but characters of codes 0 to 32.
bool NameIsBlank(std::string_view typedName);
// The remote file name for a typed name: its letters and digits + "-Qwyn.zip"; empty when it has none.
std::string UploadRemoteName(std::string_view typedName);
// The last backup's archive: its folder with a delimiter added unless it ends in one, and its name.
std::string UploadLocalPath(const std::string& folder, const std::string& fileName);
// dir + "/" + name, without doubling a slash that dir already ends in.
std::string UploadRemotePath(const std::string& dir, const std::string& name);

// "<count> bytes transferred", and " (<p>%)" when size is above 0: count / size * 100 cut to its whole
// part, kept within 0 to 100.
std::string WorkProgressText(std::int64_t workCount, std::int64_t fileSize);
// Shows a transfer's running count: the text above and the count out of the size.
void ReportWork(Progress& progress, std::int64_t workCount, std::int64_t fileSize);

// The quoted mailto link of the support e-mail. The name is the user's text as typed; characters that
// would end or change the link (&, #, %, ?, quotes, controls, and every non-ASCII character, as UTF-8)
// are percent-encoded, blanks stay blanks.
std::string SupportMailLink(const std::string& mailAddress, const std::string& uploadedFileName,
                            const std::string& typedName);

// Connects and logs in with the settings unless the client is connected already: over TLS unless
// FtpTls is off, trusting FtpCaFile's certificates too. A failure goes no further than the result,
// whether the client is connected now, and `problem`, which then receives the message to show: what
// to change in the configuration file when the server offers no TLS or its certificate fails the
// check, a general one otherwise.
bool ConnectSupport(ftp::FtpClient& client, const SupportSettings& settings, std::string* problem = nullptr);
// The working directory's detailed listing, without a first line that holds "total". Errors reach
// the caller.
std::vector<std::string> DetailedListing(ftp::FtpClient& client);
// Sends the archive as binary data under remotePath, replacing a file of that name.
void StoreArchive(ftp::FtpClient& client, const std::filesystem::path& localFile, const std::string& remotePath);

}  // namespace qwyn
