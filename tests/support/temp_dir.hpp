/*
 * Gives each test its own directory under the system temp directory, removed recursively when the
 * TempDir is destroyed. It also offers helpers that write and read files as raw bytes and that
 * turn UTF-8 text into UTF-16LE bytes for test input.
 */
#pragma once
// A fresh directory for one test, removed with everything in it at the end; and text helpers.

#include "platform/cp1252.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace qwyn::test {

class TempDir {
public:
    explicit TempDir(const std::string& stem = "qwyn-test") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
        // mkdtemp replaces the trailing XXXXXX in place with a unique suffix, so tmpl becomes the
        // real path; a failure throws rather than leaving an empty path.
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// UTF-8 text as UTF-16LE bytes, without a byte-order mark.
inline std::string Utf16Le(const std::string& utf8) {
    std::string out;
    const auto put = [&out](char32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const qwyn::utf8::Sequence s = qwyn::utf8::DecodeAt(utf8, i);
        if (s.length == 0) throw std::invalid_argument("Utf16Le: not UTF-8");
        char32_t cp = s.cp;
        i += s.length;
        // Code points above 16 bits become a surrogate pair: U+1F600 gives 0xF600, so 0xD800+0x3D
        // = 0xD83D and 0xDC00+0x200 = 0xDE00.
        if (cp >= 0x10000) {
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

}  // namespace qwyn::test
