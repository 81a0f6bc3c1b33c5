#pragma once
// Ini files edited the way the Windows profile routines do it: section and key names match without
// regard to letter case, and everything the edit does not touch stays byte for byte as it was.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qwyn::platform {

// Equal without regard to letter case, for Windows-1252 letters.
bool SameText(std::string_view a, std::string_view b);

// The file's bytes. Throws std::runtime_error naming the file.
std::string ReadFileContents(const std::filesystem::path& file);

// Whether the file may be written: it has a write permission bit (none is this system's read-only
// attribute, which holds for root as well) and this process has write access to it.
bool Writable(const std::filesystem::path& file);

// Replaces the file's contents. Where it can, all at once: the bytes go into an unnamed new file
// beside it, which is then renamed over it, so a reader never sees half a file. Where a new file
// could not keep everything the old one had (the folder is not writable, the file has other hard
// links, or the new file cannot be given the old owner and group), the file is written in place,
// then synced. Mode and owner of the old file are kept either way. Leftover temporary files of
// runs that were killed while writing this file are removed.
// Throws std::runtime_error naming the file.
void ReplaceFileContents(const std::filesystem::path& file, std::string_view bytes);

// Names this process gives its temporary files beside file: "." + name + "." + six letters or digits.
bool IsTemporaryNameFor(std::string_view candidate, std::string_view fileName);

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

// Blanks (spaces, tabs, a lone carriage return) around s removed.
std::string_view Trim(std::string_view s);

// The lines of ini text as the reader sees them, in order: a byte-order mark before the first
// skipped, line ends dropped, each trimmed. For a checker that must read the file the same way.
std::vector<std::string_view> Lines(std::string_view text);

// Section name of a line that is a section header: "[", the name, "]" (blanks around the brackets
// and the name do not count, text after "]" is ignored). Nothing for a line without the closing
// bracket. The one rule for reading and for writing.
std::optional<std::string_view> SectionHeader(std::string_view line);

// Sets key = value in the ini file, which must exist and be writable (see ReplaceFileContents).
void WriteString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                 std::string_view value);

}  // namespace qwyn::ini
