#include "shared/config.hpp"

#include "platform/cp1252.hpp"
#include "platform/ini_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <stdexcept>

namespace qwyn {

namespace fs = std::filesystem;

fs::path Config::DefaultPath() {
    if (const char* file = std::getenv("QWYN_CONFIG"); file && *file) return file;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg) / "qwyn" / "qwyn.conf";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".config" / "qwyn" / "qwyn.conf";
}

Config Config::Load() { return Load(DefaultPath()); }

Config Config::Load(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return FromText({}, file);
    }
    Config c = FromText(platform::ReadFileContents(file), file);
    c.readableByOthers_ = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    return c;
}

Config Config::FromText(std::string text, fs::path file) {
    Config c;
    c.text_ = std::move(text);
    c.file_ = std::move(file);
    return c;
}

std::optional<std::string> Config::Get(const std::string& section, const std::string& key) const {
    return ini::ReadValue(text_, section, key);
}

std::string Config::ArchivePassword() const {
    if (auto v = Get("Backup", "ArchivePassword"); v && !v->empty()) return *v;
    return "alfa41bravo52charlie63delta74echo85foxtrot96";
}

namespace {

std::string Lowered(std::string v) {
    for (char& c : v) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return v;
}

bool IsYes(std::string v) {
    for (char& c : v) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return v == "1" || v == "yes" || v == "true" || v == "on";
}

// The file's name as the system's text.
std::string FileText(const fs::path& file) {
    return cp1252::FromUtf8((file.empty() ? Config::DefaultPath() : file).string());
}

std::string Where(const fs::path& file) { return "section [Support] of " + FileText(file); }

}  // namespace

ArchiveEncryption Config::Encryption() const {
    if (auto v = Get("Backup", "Encryption"); v && Lowered(*v) == "aes256") return ArchiveEncryption::Aes256;
    return ArchiveEncryption::Traditional;
}

SupportSettings Config::Support() const {
    SupportSettings s;
    s.file = file_;
    auto value = [this](const char* key) { return Get("Support", key); };
    if (auto v = value("FtpHost")) s.ftpHost = *v;
    if (auto v = value("FtpPort"); v && !v->empty()) {
        int port = 0;
        const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
        s.ftpPort = (ec == std::errc() && end == v->data() + v->size() && port >= 1 && port <= 65535) ? port : 0;
    }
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
        s.passwordSet_ = true;
        s.fileReadableByOthers_ = readableByOthers_;
        // A password others can read is no secret: it is not even kept in memory.
        if (!readableByOthers_) s.ftpPassword = *v;
    }
    s.passwordUsable = s.passwordSet_ && !s.fileReadableByOthers_;
    return s;
}

std::string SupportSettings::UploadProblem() const {
    if (ftpHost.empty()) return "No support server is configured. Set FtpHost in " + Where(file) + ".";
    if (ftpPort == 0) return "FtpPort in " + Where(file) + " must be a number from 1 to 65535.";
    if (!passwordSet_)
        return "No password for the support server is configured. Set FtpPassword in " + Where(file) + ".";
    if (fileReadableByOthers_)
        return "The configuration file " + FileText(file) +
               " may be read by other users, so its FtpPassword is not used. Make the file readable by its "
               "owner only (chmod 600) and try again.";
    return {};
}

std::string SupportSettings::MailProblem() const {
    if (mailAddress.empty())
        return "No support e-mail address is configured. Set MailAddress in " + Where(file) + ".";
    return {};
}

}  // namespace qwyn
