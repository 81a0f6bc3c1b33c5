#pragma once
// The library's own settings: an ini-style file, by default ~/.config/qwyn/qwyn.conf. A missing
// file or key means the default. Values are never logged or shown by this class.
//
// Passwords are taken only from a private file: owned by the user running and with no read or
// write permission for group or others (the rule ssh applies to its keys).

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qwyn {

// A configuration that cannot be used as it is; the text names the file and the fix.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A mistake in the file that an action must not run with, as one in [Backup] (see
// Config::ArchiveSettingsProblem): the user's to mend, like a bad argument.
class ConfigMistake : public ConfigError {
public:
    using ConfigError::ConfigError;
};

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
    std::string privacyProblem_;  // why the file may hold no password; empty when it may
};

// [Backup] Encryption: how archive entries are encrypted.
enum class ArchiveEncryption {
    Traditional,  // PKWARE's, which every ZIP tool reads (the default)
    Aes256,       // WinZip AES-256 ("aes256")
};

// Something in the file that this reader does not understand; it is otherwise ignored.
struct ConfigWarning {
    std::filesystem::path file;
    int line = 0;          // 1-based
    std::string text;      // "unknown key FtpHots in section [Support]; did you mean FtpHost?"
    std::string section;   // the known section the line concerns ("Backup"), or "" when none
    // "FILE:LINE: text"
    std::string Message() const;
};

// One setting as it takes effect, for showing: passwords only as "set" or "not set".
struct ConfigSetting {
    std::string section;
    std::string key;
    std::string value;
    bool fromFile = false;  // false: the default
    // Where the value comes from: "default", "file line 7", or for a value written but not used
    // "default (file line 7: maybe is not required or off)".
    std::string source;
};

class Config {
public:
    // The file named by QWYN_CONFIG, else $XDG_CONFIG_HOME/qwyn/qwyn.conf, else ~/.config/qwyn/qwyn.conf.
    static std::filesystem::path DefaultPath();
    // Reads that file. The default file may be missing (an empty configuration); a file named by
    // QWYN_CONFIG must exist. Throws ConfigError when the file is missing where it must not be, or
    // exists but cannot be read.
    static Config Load();
    // A missing file is an empty configuration.
    static Config Load(const std::filesystem::path& file);
    // From text, for tests; the text counts as coming from a private file.
    static Config FromText(std::string text, std::filesystem::path file = {});

    std::optional<std::string> Get(const std::string& section, const std::string& key) const;
    const std::filesystem::path& File() const { return file_; }
    bool FileFound() const { return found_; }
    // Whether users other than the owner may read the file (then it must hold no secret).
    bool ReadableByOthers() const { return readableByOthers_; }
    // Why the file may hold no password (not private, or not the running user's; "FILE" stands for
    // the file's name); empty when it may.
    const std::string& PrivacyProblem() const { return privacyProblem_; }
    // Why a password under key (FtpPassword, ArchivePassword) of this file is not used, naming the
    // file and the fix; empty when the file may hold passwords.
    std::string PasswordProblem(const std::string& key) const;
    // Unknown sections and keys (with the nearest known one), lines that are not key=value, values
    // out of range, a section or key given again (only the first is read).
    std::vector<ConfigWarning> Warnings() const;
    // The first warning about [Backup], which decides how archives are protected, as a message
    // naming the file and line; an action that makes or reads archives stops on it rather than
    // fall back to a default. Nothing when there is none.
    std::optional<std::string> ArchiveSettingsProblem() const;

    // [Backup] ArchivePassword: the password every archive is encrypted with. Its default is the
    // one every installation's archives use, so archives open anywhere. Throws ConfigError when the
    // file sets one but is not private: never the default in its place.
    std::string ArchivePassword() const;
    // [Backup] Encryption: "traditional" (the default) or "aes256".
    ArchiveEncryption Encryption() const;
    // [Backup] ProgVersion: the host program's version that backups are stamped with and restores
    // expect, where none is given; the default is the build's (QWYN_DEFAULT_PROG_VERSION).
    std::string ProgVersion() const;

    // [Support]: FtpHost, FtpPort, FtpUser, FtpPassword, FtpDirectory, FtpPassive, FtpTls, FtpCaFile,
    // MailAddress. The password is taken only from a private file; UploadProblem says why not.
    SupportSettings Support() const;

    // Every key with its effective value and where it came from, in file order of the sample.
    std::vector<ConfigSetting> Settings() const;

private:
    struct KeyPlace {
        int line = 0;
        std::string problem;  // why the value written is not used; empty when it is
    };
    struct Scan {
        std::vector<ConfigWarning> warnings;
        std::map<std::string, KeyPlace> keys;  // "Section/Key" -> where the reader takes it
    };
    Scan ScanText() const;

    std::filesystem::path file_;
    std::string text_;
    bool found_ = false;
    bool readableByOthers_ = false;
    std::string privacyProblem_;
};

}  // namespace qwyn
