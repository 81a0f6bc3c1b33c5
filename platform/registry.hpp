#pragma once
// The registry of this machine, kept in a text file in the registry editor's export format:
//   Windows Registry Editor Version 5.00
//   [HKEY_LOCAL_MACHINE\Software\Some\Key]
//   "Name"="C:\\Data"
// String values are what we read; other value types and keys are kept and passed over.
// Key and value names match without regard to letter case.
// The file may be UTF-16LE with a byte-order mark, as the registry editor exports it, or 8-bit text
// (UTF-8 with or without a byte-order mark); it is written back in the encoding it had.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qwyn::registry {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kLocalMachine = "HKEY_LOCAL_MACHINE";

// The file named by QWYN_REGISTRY, else /etc/qwyn/registry.reg.
std::filesystem::path DefaultFile();

class Registry {
public:
    explicit Registry(std::filesystem::path file = DefaultFile());

    const std::filesystem::path& File() const { return file_; }
    // HKEY_LOCAL_MACHINE unless set otherwise.
    void SetRootKey(std::string root) { root_ = std::move(root); }

    // Opens root\key for reading and writing when the key exists; never creates it. A missing or
    // empty file holds no keys; a key in a file this process may not write does not open.
    // Throws Error, with the file's name (and line), when the file cannot be read or is malformed.
    bool OpenKey(std::string_view key);
    void CloseKey();
    bool HasCurrentKey() const { return open_; }

    bool ValueExists(std::string_view name) const;
    // The string value of the open key; empty when there is none. Throws Error for another type.
    std::string ReadString(std::string_view name) const;
    // Removes the value from the open key and rewrites the file, everything else kept.
    // False when the key held no such value (the file is then left alone).
    bool DeleteValue(std::string_view name);

    // Parsed form of the file; public for the parser's tests.
    enum class Kind { String, Other, Deletion };
    struct Value {
        std::string key;  // full path of its key, root spelt out
        std::string name; // "" for the default value "@"
        Kind kind;
        std::string text; // the string, for Kind::String
        std::size_t firstLine;
        std::size_t lineCount;
    };
    struct Header {
        std::string key;
        bool deletion;
        std::size_t line;
    };
    struct Contents {
        std::vector<std::string> lines;  // physical lines, each with its line end
        std::vector<Header> headers;
        std::vector<Value> values;       // in file order
    };
    // Throws Error "<file name>, line N: ..." for a malformed text. An empty text holds nothing.
    static Contents Parse(std::string_view text, const std::string& fileName);

    // The file's bytes as 8-bit text: UTF-16LE (known by its byte-order mark) becomes UTF-8, other
    // text stays as it is. Encode undoes Decode byte for byte. Throws Error for UTF-16 of odd length.
    enum class Encoding { Bytes, Utf16Le };
    static std::string Decode(std::string_view bytes, Encoding& encoding, const std::string& fileName);
    static std::string Encode(std::string_view text, Encoding encoding);

private:
    void Load();
    const Value* Find(std::string_view name) const;

    std::filesystem::path file_;
    std::string root_ = std::string(kLocalMachine);
    Contents contents_;
    Encoding encoding_ = Encoding::Bytes;
    bool open_ = false;
    std::string currentKey_;
};

}  // namespace qwyn::registry
