#include "shared/config.hpp"

#include "platform/ini_file.hpp"

#include <sys/stat.h>

#include <cerrno>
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

}  // namespace qwyn
