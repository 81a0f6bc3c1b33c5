#pragma once
// Ini files edited the way the Windows profile routines do it: section and key names match without
// regard to letter case, and everything the edit does not touch stays byte for byte as it was.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qwyn::platform {

// Equal without regard to letter case, for Windows-1252 letters.
bool SameText(std::string_view a, std::string_view b);

// The file's bytes. Throws std::runtime_error naming the file.
std::string ReadFileContents(const std::filesystem::path& file);

// Replaces the file's contents all at once: the bytes go into a new file beside it, which is then
// renamed over it, so a reader never sees half a file. Mode and owner of the old file are kept.
// Throws std::runtime_error naming the file.
void ReplaceFileContents(const std::filesystem::path& file, std::string_view bytes);

}  // namespace qwyn::platform

namespace qwyn::ini {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Value of key in section; nothing when either is missing.
std::optional<std::string> ReadValue(std::string_view text, std::string_view section, std::string_view key);

// The text with key = value in section. An existing key keeps its line up to the '=' and its line end;
// a missing key goes after the section's last non-blank line, a missing section at the end of the text.
// New lines end the way the text's lines do. Throws Error when value holds a line break.
std::string WithValue(std::string_view text, std::string_view section, std::string_view key,
                      std::string_view value);

// Sets key = value in the ini file, which must exist and be writable; replaced atomically.
void WriteString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                 std::string_view value);

}  // namespace qwyn::ini
