/*
 * Reads the library's ini-style settings file and turns it into typed values, warnings and a list
 * of settings to show. Load opens the file once, reads it and, from the same descriptor, records
 * whether it is private, so the password getters can refuse a secret from a shared file. Every
 * other method works from the stored text. Get reads single values through the ini reader, and
 * ScanText walks the lines as that reader takes them to produce warnings and each known key's
 * line. kKeys, the one table of known keys, their defaults and their checks, drives the scan, the
 * order of Settings and the suggested near matches.
 */
#include "shared/config.hpp"

#include "platform/cp1252.hpp"
#include "platform/ini_file.hpp"
#include "platform/unique_fd.hpp"
#include "shared/backup.hpp"
#include "shared/nearest.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qwyn {

namespace fs = std::filesystem;

namespace {

// Folds only ASCII A to Z, so keys and values compare case-insensitively without depending on the
// locale; every other byte passes unchanged.
std::string Lowered(std::string v) {
    for (char& c : v) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return v;
}

// True for 1, yes, true or on in any case; every other text, a typo included, counts as no, which
// is how FtpPassive is read.
bool IsYes(const std::string& v) {
    const std::string l = Lowered(v);
    return l == "1" || l == "yes" || l == "true" || l == "on";
}

// The values a boolean key accepts without a warning: the yes words above, or 0, no, false, off.
bool IsBoolean(const std::string& v) {
    const std::string l = Lowered(v);
    return IsYes(l) || l == "0" || l == "no" || l == "false" || l == "off";
}

// Returns 0 for anything that is not a whole decimal number in 1..65535: "8021" gives 8021, while
// "65536", "21x" and "+21" give 0, because from_chars takes no plus sign and must consume every
// character.
int PortOf(const std::string& v) {
    int port = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
    return (ec == std::errc() && end == v.data() + v.size() && port >= 1 && port <= 65535) ? port : 0;
}

// The file's name as the system's text.
std::string FileText(const fs::path& file) {
    // An empty path, as a configuration built from text may have, is reported under the default
    // file's name, so messages always name some file.
    return cp1252::FromUtf8((file.empty() ? Config::DefaultPath() : file).string());
}

std::string Where(const fs::path& file) { return "section [Support] of " + FileText(file); }

// The effective user's login name for the chown advice, or the numeric uid when the password
// database has no entry for it.
std::string UserName() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw && pw->pw_name ? pw->pw_name : std::to_string(::geteuid());
}

// Why a password in `key` of this file is not used, with the fix.
std::string PasswordRefused(const std::string& problem, const std::string& key) {
    // Empty when the file may hold passwords. A problem about ownership asks for chown and chmod,
    // any other only for chmod; "FILE" is left for WithFile to fill in.
    return problem.empty() ? std::string() : problem + ", so its " + key + " is not used. " +
                                                 (problem.find("owned by") != std::string::npos
                                                      ? "Make it yours and private (chown " + UserName() +
                                                            " FILE; chmod 600 FILE) and try again."
                                                      : "Make the file private to its owner (chmod 600 FILE) and try again.");
}

std::string WithFile(std::string text, const fs::path& file) {
    const std::string name = FileText(file);
    // The search resumes after the inserted name, so a file name that itself contains "FILE" is
    // not replaced again.
    for (std::size_t at = text.find("FILE"); at != std::string::npos; at = text.find("FILE", at + name.size()))
        text.replace(at, 4, name);
    return text;
}

// One known key: its section, its name, the default that Settings shows and warnings mention,
// whether Settings hides its value, and the check ScanText runs on a non-empty value.
struct KeyRule {
    const char* section;
    const char* key;
    const char* fallback;  // shown when the file does not set it
    bool secret;
    // Empty when the value is fine; else what it should be.
    std::string (*check)(const std::string&);
};

std::string AnyValue(const std::string&) { return {}; }
// This function also marks the key as a port: ScanText and Settings compare a rule's check against
// PortValue to tell that a bad port stops the upload instead of falling back to 21.
std::string PortValue(const std::string& v) { return PortOf(v) ? "" : "a number from 1 to 65535"; }
std::string BoolValue(const std::string& v) { return IsBoolean(v) ? "" : "0 or 1"; }
std::string TlsValue(const std::string& v) {
    const std::string l = Lowered(v);
    return l == "required" || l == "off" ? "" : "required or off";
}
std::string EncryptionValue(const std::string& v) {
    const std::string l = Lowered(v);
    return l == "traditional" || l == "aes256" ? "" : "traditional or aes256";
}

// The host record carries at most 10 characters of it, and an archive's table names carry it.
std::string ProgVersionValue(const std::string& v) {
    // The 10-character limit is tighter than ProgVersionProblem's 20, so a version of 11 to 20
    // characters is refused here; empty values never reach this check from ScanText or
    // ProgVersion.
    return v.size() <= 10 && !ProgVersionProblem(v) ? "" : "a version of at most 10 characters without _, / or \\";
}

// This order is the order in which Settings lists keys and KnownSections lists sections; every
// search of this table matches section and key case-insensitively.
constexpr KeyRule kKeys[] = {
    {"Support", "FtpHost", "(none)", false, AnyValue},
    {"Support", "FtpPort", "21", false, PortValue},
    {"Support", "FtpUser", "brixel01", false, AnyValue},
    {"Support", "FtpPassword", "not set", true, AnyValue},
    {"Support", "FtpDirectory", "/public_html/soft/files/tosupport", false, AnyValue},
    {"Support", "FtpPassive", "0", false, BoolValue},
    {"Support", "FtpTls", "required", false, TlsValue},
    {"Support", "FtpCaFile", "(none)", false, AnyValue},
    {"Support", "MailAddress", "(none)", false, AnyValue},
    {"Backup", "ArchivePassword", "not set", true, AnyValue},
    {"Backup", "Encryption", "traditional", false, EncryptionValue},
    {"Backup", "ProgVersion", QWYN_DEFAULT_PROG_VERSION, false, ProgVersionValue},
};

}  // namespace

std::string ConfigWarning::Message() const {
    // Gives "file:line: text", with the line counted from 1.
    return FileText(file) + ":" + std::to_string(line) + ": " + text;
}

fs::path Config::DefaultPath() {
    // A non-empty QWYN_CONFIG wins as given; XDG_CONFIG_HOME is used only when it is absolute, and
    // a missing or empty HOME falls back to the root directory.
    if (const char* file = std::getenv("QWYN_CONFIG"); file && *file) return file;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg) / "qwyn" / "qwyn.conf";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".config" / "qwyn" / "qwyn.conf";
}

Config Config::Load() {
    const fs::path file = DefaultPath();
    const char* named = std::getenv("QWYN_CONFIG");
    Config c = Load(file);
    // A file asked for by name and not there is a mistake, not an empty configuration.
    if (named && *named && !c.found_)
        throw ConfigError("The configuration file " + FileText(file) + " named by QWYN_CONFIG does not exist.");
    return c;
}

Config Config::Load(const fs::path& file) {
    // One open for reading and for the ownership check, so the two see the same file.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        // A missing file, or a path through something that is not a directory, is an empty
        // configuration with FileFound false; FromText alone would mark it found.
        if (errno == ENOENT || errno == ENOTDIR) {
            Config empty = FromText({}, file);
            empty.found_ = false;
            return empty;
        }
        // Any other open failure, such as missing permission, is an error naming the file and the
        // system's reason.
        throw ConfigError("The configuration file " + FileText(file) + " cannot be read: " + std::strerror(errno) + ".");
    }
    struct stat st {};
    // A directory, device or pipe is refused even though it opened, before anything is read from
    // it.
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw ConfigError("The configuration file " + FileText(file) + " is not a plain file.");
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        // A read interrupted by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw ConfigError("The configuration file " + FileText(file) + " cannot be read: " + std::strerror(errno) + ".");
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    Config c = FromText(std::move(text), file);
    // Kept apart from privacyProblem_: a file owned by another user but closed to group and others
    // reports false here and still has a privacy problem.
    c.readableByOthers_ = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    // Only the first problem found is kept, in this order: another owner, then read access for
    // group or others, then write access for them; "FILE" stays in the text until WithFile
    // replaces it.
    if (st.st_uid != ::geteuid())
        c.privacyProblem_ = "The configuration file FILE is owned by another user";
    else if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        c.privacyProblem_ = "The configuration file FILE may be read by other users";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        c.privacyProblem_ = "The configuration file FILE may be changed by other users";
    return c;
}

Config Config::FromText(std::string text, fs::path file) {
    // found_ is set and privacyProblem_ stays empty, so text given here counts as a private file
    // that exists.
    Config c;
    c.text_ = std::move(text);
    c.file_ = std::move(file);
    c.found_ = true;
    return c;
}

std::optional<std::string> Config::Get(const std::string& section, const std::string& key) const {
    // ScanText's warnings rely on this reader taking the first section of a name and the first
    // line of a key within it.
    return ini::ReadValue(text_, section, key);
}

namespace {

std::vector<std::string> KnownSections() {
    // Each section once, in kKeys order: Support, then Backup.
    std::vector<std::string> out;
    for (const KeyRule& k : kKeys)
        if (std::find(out.begin(), out.end(), k.section) == out.end()) out.push_back(k.section);
    return out;
}

std::vector<std::string> KeysOf(const std::string& section) {
    std::vector<std::string> out;
    for (const KeyRule& k : kKeys)
        if (section.empty() || platform::SameText(section, k.section)) out.push_back(k.key);
    return out;
}

const KeyRule* RuleFor(const std::string& section, const std::string& key) {
    for (const KeyRule& k : kKeys)
        if (platform::SameText(section, k.section) && platform::SameText(key, k.key)) return &k;
    return nullptr;
}

const char* SectionOfKey(const std::string& key) {
    for (const KeyRule& k : kKeys)
        if (platform::SameText(key, k.key)) return k.section;
    return nullptr;
}

}  // namespace

// Line by line as the reader reads them (the first section of a name, the first line of a key in
// it), so a warning never speaks of a line it sees otherwise. Each known key's line is noted.
Config::Scan Config::ScanText() const {
    Scan out;
    // Each warning carries the canonical section it concerns, which ArchiveSettingsProblem filters
    // on.
    const auto warn = [&](int line, std::string text, std::string section) {
        out.warnings.push_back({file_, line, std::move(text), std::move(section)});
    };
    std::string section;       // as written
    std::string known;         // the known section it is, or ""
    bool inSection = false, repeated = false;
    std::vector<std::string> seenSections;
    const std::vector<std::string_view> lines = ini::Lines(text_);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int line = static_cast<int>(i) + 1;
        const std::string_view t = lines[i];
        // Blank lines and lines starting with ; or # are skipped without a warning.
        if (t.empty() || t.front() == ';' || t.front() == '#') continue;
        if (const auto header = ini::SectionHeader(t)) {
            section = std::string(*header);
            inSection = true;
            known.clear();
            // known takes the table's spelling, so a "[backup]" header is tracked as Backup.
            for (const std::string& k : KnownSections())
                if (platform::SameText(section, k)) known = k;
            repeated = false;
            // A later header with the same name in any case marks that whole appearance as
            // repeated; its keys are then skipped below.
            for (const std::string& s : seenSections) repeated = repeated || platform::SameText(s, section);
            seenSections.push_back(section);
            if (known.empty()) {
                // An unknown section is tagged with the known name NearestWord suggests, if any,
                // so a misspelt Backup header still counts as a Backup warning for
                // ArchiveSettingsProblem.
                const auto near = NearestWord(section, KnownSections(), true);
                warn(line, "unknown section [" + section + "]" + (near ? "; did you mean [" + *near + "]?" : ""),
                     near.value_or(""));
            } else if (repeated) {
                warn(line, "section [" + section + "] appears again; only its first appearance is read", known);
            }
            continue;
        }
        const std::size_t eq = t.find('=');
        // A line with no = or with nothing before it is reported under the current section's tag.
        if (eq == std::string_view::npos || ini::Trim(t.substr(0, eq)).empty()) {
            warn(line, "not a key=value line", known);
            continue;
        }
        const std::string key(ini::Trim(t.substr(0, eq)));
        const std::string value(ini::Trim(t.substr(eq + 1)));
        // A key before any header is never read; the warning says where it belongs when the key is
        // known in some section.
        if (!inSection) {
            const char* owner = SectionOfKey(key);
            warn(line, "a key outside any section" + (owner ? "; " + key + " belongs in [" + owner + "]" : std::string()),
                 owner ? owner : "");
            continue;
        }
        if (known.empty() || repeated) continue;  // said once, at the section's header
        const KeyRule* rule = RuleFor(known, key);
        if (!rule) {
            const auto near = NearestWord(key, KeysOf(known), true);
            warn(line, "unknown key " + key + " in section [" + section + "]" + (near ? "; did you mean " + *near + "?" : ""),
                 known);
            continue;
        }
        // The id uses the table's spelling of section and key, so FTPPORT and FtpPort on two lines
        // count as the same key.
        const std::string id = known + "/" + rule->key;
        // Only a key's first line is recorded; a later one is reported together with the line that
        // applies.
        if (out.keys.count(id)) {
            warn(line, std::string(rule->key) + " is set again; the value on line " + std::to_string(out.keys[id].line) +
                           " applies",
                 known);
            continue;
        }
        KeyPlace& place = out.keys[id];
        place.line = line;
        // An empty value keeps its line but is not checked, since every getter treats an empty
        // value as unset.
        if (value.empty()) continue;
        if (const std::string want = rule->check(value); !want.empty()) {
            // FtpTls=maybe, for example, stores "maybe is not required or off" and warns "FtpTls
            // should be required or off; required applies"; a bad port gets no "applies" part,
            // because no default replaces it.
            place.problem = value + " is not " + want;
            warn(line, std::string(rule->key) + " should be " + want +
                           (rule->check == PortValue ? std::string() : std::string("; ") + rule->fallback + " applies"),
                 known);
        }
    }
    return out;
}

std::vector<ConfigWarning> Config::Warnings() const { return ScanText().warnings; }

std::optional<std::string> Config::ArchiveSettingsProblem() const {
    // Only the first warning tagged Backup matters; a key outside any section that belongs in
    // Backup, or an unknown section near it, counts as well.
    for (const ConfigWarning& w : Warnings())
        if (w.section == "Backup")
            return w.Message() + ". [Backup] decides how archives are protected, so nothing is done until it is mended.";
    return std::nullopt;
}

std::string Config::PasswordProblem(const std::string& key) const {
    return WithFile(PasswordRefused(privacyProblem_, key), file_);
}

std::string Config::ArchivePassword() const {
    // Only a non-empty value goes through the privacy check; an unset or empty key gives the
    // built-in default even from a file that is not private.
    if (auto v = Get("Backup", "ArchivePassword"); v && !v->empty()) {
        if (!privacyProblem_.empty()) throw ConfigError(PasswordProblem("ArchivePassword"));
        return *v;
    }
    return "alfa41bravo52charlie63delta74echo85foxtrot96";
}

ArchiveEncryption Config::Encryption() const {
    // Any value other than aes256, in any case, gives Traditional; ArchiveSettingsProblem is what
    // stops an action on such a value.
    if (auto v = Get("Backup", "Encryption"); v && Lowered(*v) == "aes256") return ArchiveEncryption::Aes256;
    return ArchiveEncryption::Traditional;
}

std::string Config::ProgVersion() const {
    // A value that fails ProgVersionValue is ignored in favour of the build's default, matching
    // the warning ScanText gives for it.
    if (auto v = Get("Backup", "ProgVersion"); v && !v->empty() && ProgVersionValue(*v).empty()) return *v;
    return QWYN_DEFAULT_PROG_VERSION;
}

SupportSettings Config::Support() const {
    SupportSettings s;
    s.file = file_;
    auto value = [this](const char* key) { return Get("Support", key); };
    if (auto v = value("FtpHost")) s.ftpHost = *v;
    // A value that is not a port sets 0, which UploadProblem turns into an error instead of using
    // 21.
    if (auto v = value("FtpPort"); v && !v->empty()) s.ftpPort = PortOf(*v);
    if (auto v = value("FtpUser"); v && !v->empty()) s.ftpUser = *v;
    if (auto v = value("FtpDirectory"); v && !v->empty()) {
        // The server reports its working directory without a trailing slash; "/" stays "/".
        std::string dir = *v;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        s.ftpDirectory = dir;
    }
    if (auto v = value("FtpPassive")) s.ftpPassive = IsYes(*v);
    if (auto v = value("MailAddress")) s.mailAddress = *v;
    // Anything but an explicit "off" keeps TLS on: a typo must not send the password in clear.
    if (auto v = value("FtpTls")) s.ftpTls = Lowered(*v) != "off";
    if (auto v = value("FtpCaFile"); v && !v->empty()) s.ftpCaFile = *v;
    if (auto v = value("FtpPassword"); v && !v->empty()) {
        // passwordSet_ records that a password is written even when the file may not hold it, so
        // UploadProblem names the privacy fix instead of saying none is configured.
        s.passwordSet_ = true;
        s.privacyProblem_ = privacyProblem_;
        // A password of a file that is not private is no secret: it is not even kept in memory.
        if (privacyProblem_.empty()) s.ftpPassword = *v;
    }
    s.passwordUsable = s.passwordSet_ && s.privacyProblem_.empty();
    return s;
}

// Support and ScanText run once for all keys; the loop over kKeys gives each known key exactly one
// entry, whether or not the file sets it.
std::vector<ConfigSetting> Config::Settings() const {
    std::vector<ConfigSetting> out;
    const SupportSettings s = Support();
    const Scan scan = ScanText();
    for (const KeyRule& k : kKeys) {
        // Starts as the default: the fallback value, not from the file, with source "default".
        ConfigSetting c{k.section, k.key, k.fallback, false, "default"};
        const auto v = Get(k.section, k.key);
        const auto place = scan.keys.find(std::string(k.section) + "/" + k.key);
        const std::string where =
            place == scan.keys.end() ? std::string("file") : "file line " + std::to_string(place->second.line);
        // An empty value counts as unset, as it does in the getters.
        c.fromFile = v && !v->empty();
        if (c.fromFile && place != scan.keys.end() && !place->second.problem.empty()) {
            // Written but not used: the port makes the upload stop, the rest fall back to the default.
            const bool port = std::string(k.key) == "FtpPort";
            c.value = port ? "(none)" : k.fallback;
            c.source = (port ? "" : "default ") + ("(" + where + ": " + place->second.problem + ")");
            if (port) c.source += "; the upload stops";
            out.push_back(std::move(c));
            continue;
        }
        if (c.fromFile) c.source = where;
        // Secret keys show only whether they are set, never their text.
        if (k.secret) {
            c.value = c.fromFile ? "set" : "not set";
        } else if (c.fromFile) {
            // Values are shown as they take effect: FtpPort "021" shows 21, FtpPassive "yes" shows
            // 1, and an FtpDirectory with trailing slashes shows without them.
            const std::string key = k.key;
            // What takes effect, which is not always what was written.
            if (key == "FtpPort") c.value = std::to_string(s.ftpPort);
            else if (key == "FtpPassive") c.value = s.ftpPassive ? "1" : "0";
            else if (key == "FtpTls") c.value = s.ftpTls ? "required" : "off";
            else if (key == "FtpDirectory") c.value = s.ftpDirectory;
            else if (key == "Encryption") c.value = Encryption() == ArchiveEncryption::Aes256 ? "aes256" : "traditional";
            else c.value = *v;
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::string SupportSettings::UploadProblem() const {
    // Checked in this order, so the first missing piece is the one reported: a host, a valid port,
    // a written password, then a private file.
    if (ftpHost.empty()) return "No support server is configured. Set FtpHost in " + Where(file) + ".";
    if (ftpPort == 0) return "FtpPort in " + Where(file) + " must be a number from 1 to 65535.";
    if (!passwordSet_)
        return "No password for the support server is configured. Set FtpPassword in " + Where(file) + ".";
    if (!privacyProblem_.empty()) return WithFile(PasswordRefused(privacyProblem_, "FtpPassword"), file);
    return {};
}

std::string SupportSettings::MailProblem() const {
    if (mailAddress.empty())
        return "No support e-mail address is configured. Set MailAddress in " + Where(file) + ".";
    return {};
}

}  // namespace qwyn
