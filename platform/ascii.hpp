#pragma once
// Letter case and blanks of plain ASCII, as file names, keys and identifiers compare. Bytes above
// 127 are left alone: they are Windows-1252 or UTF-8 depending on where the text came from.

#include <string>
#include <string_view>

namespace qwyn::ascii {

inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = Lower(c);
    return out;
}

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// Without the given characters at both ends.
inline std::string_view Trim(std::string_view s, std::string_view chars = " \t") {
    const auto first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

}  // namespace qwyn::ascii
