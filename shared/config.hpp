#pragma once
// The library's own settings: an ini-style file, by default ~/.config/qwyn/qwyn.conf. A missing
// file or key means the default. Values are never logged or shown by this class.

#include <filesystem>
#include <optional>
#include <string>

namespace qwyn {

// [Support]: where the support upload goes and whom the support e-mail is for.
struct SupportSettings {
    std::string ftpHost;                                       // FtpHost, no default
    int ftpPort = 21;                                          // FtpPort; 0 when the file's value is not a port
    std::string ftpUser = "brixel01";                          // FtpUser
    std::string ftpPassword;                                   // FtpPassword, no default; never shown or logged
    bool passwordUsable = false;                               // set, and the file is private to its owner
    std::string ftpDirectory = "/public_html/soft/files/tosupport";  // FtpDirectory, without a trailing slash
    bool ftpPassive = false;                                   // FtpPassive
    bool ftpTls = true;                                        // FtpTls: "required" (default) or "off"
    std::filesystem::path ftpCaFile;                           // FtpCaFile: extra CA certificates, empty for none
    std::string mailAddress;                                   // MailAddress, no default
    std::filesystem::path file;                                // the file they came from

    // Why an upload cannot use these settings, as the user reads it; empty when it can.
    std::string UploadProblem() const;
    // Why the support e-mail cannot be written; empty when it can.
    std::string MailProblem() const;

private:
    friend class Config;
    bool passwordSet_ = false;
    bool fileReadableByOthers_ = false;
};

// [Backup] Encryption: how archive entries are encrypted.
enum class ArchiveEncryption {
    Traditional,  // PKWARE's, which every ZIP tool reads (the default)
    Aes256,       // WinZip AES-256 ("aes256")
};

class Config {
public:
    // The file named by QWYN_CONFIG, else $XDG_CONFIG_HOME/qwyn/qwyn.conf, else ~/.config/qwyn/qwyn.conf.
    static std::filesystem::path DefaultPath();
    // Reads that file; a missing file is an empty configuration. Throws when it exists but cannot be read.
    static Config Load();
    static Config Load(const std::filesystem::path& file);
    // From text, for tests.
    static Config FromText(std::string text, std::filesystem::path file = {});

    std::optional<std::string> Get(const std::string& section, const std::string& key) const;
    const std::filesystem::path& File() const { return file_; }
    // Whether users other than the owner may read the file (then it must hold no secret).
    bool ReadableByOthers() const { return readableByOthers_; }

    // [Backup] ArchivePassword: the password every archive is encrypted with. Its default is the
    // one every installation's archives use, so archives open anywhere.
    std::string ArchivePassword() const;
    // [Backup] Encryption: "traditional" (the default) or "aes256".
    ArchiveEncryption Encryption() const;

    // [Support]: FtpHost, FtpPort, FtpUser, FtpPassword, FtpDirectory, FtpPassive, MailAddress. The
    // password is taken only from a file that no other user may read, as ssh does with its keys.
    SupportSettings Support() const;

private:
    std::filesystem::path file_;
    std::string text_;
    bool readableByOthers_ = false;
};

}  // namespace qwyn
