#pragma once
// The library's own settings: an ini-style file, by default ~/.config/qwyn/qwyn.conf. A missing
// file or key means the default. Values are never logged or shown by this class.

#include <filesystem>
#include <optional>
#include <string>

namespace qwyn {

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

private:
    std::filesystem::path file_;
    std::string text_;
    bool readableByOthers_ = false;
};

}  // namespace qwyn
