/*
 * Reads a registry export file into memory, answers lookups of string values under one open key,
 * and deletes values by rewriting the file. Load reads the bytes, Decode turns UTF-16LE into UTF-8
 * and records the encoding in encoding_, and Parse splits the text into physical lines, key
 * headers and values with their line spans. OpenKey reloads the file on every call and decides
 * from the headers whether the key exists. Find replays headers and values in file order, so the
 * last setting or deletion wins. DeleteValue drops the value's lines, encodes the rest in the
 * recorded encoding, writes it and parses it again so that line indexes match the new file.
 */
#include "platform/registry.hpp"

#include "platform/cp1252.hpp"
#include "platform/ini_file.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace fs = std::filesystem;

namespace qwyn::registry {

namespace {

using qwyn::platform::SameText;

constexpr std::string_view kSignature = "Windows Registry Editor Version 5.00";
constexpr std::string_view kOldSignature = "REGEDIT4";
// An 8-bit file keeps this mark through Decode, so Parse strips it from the first line itself
// before it checks the signature.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Only spaces and tabs count as blanks here; a carriage return is left for WithoutLineEnd to
// remove.
std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// Drops one "\n" and then one "\r", so both "\r\n" and "\n" endings go.
std::string_view WithoutLineEnd(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

// The cast to unsigned char keeps std::isxdigit defined for bytes above 0x7F.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Root spelt out, no surrounding delimiters: "HKLM\Software\" -> "HKEY_LOCAL_MACHINE\Software".
std::string NormalizeKey(std::string_view key) {
    key = Trim(key);
    while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
    while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
    // With no backslash, sep is npos, so the whole key is taken as the root and nothing is
    // appended.
    const auto sep = key.find('\\');
    const std::string_view root = key.substr(0, sep);
    std::string out = SameText(root, "HKLM") ? std::string(kLocalMachine) : std::string(root);
    if (sep != std::string_view::npos) out.append(key.substr(sep));
    return out;
}

// True when deleting key `deleted` removes `key` (the same key or one below it).
bool Covers(std::string_view deleted, std::string_view key) {
    if (SameText(deleted, key)) return true;
    // A backslash must follow the prefix, so deleting "...\Soft" does not cover "...\Software".
    return key.size() > deleted.size() && key[deleted.size()] == '\\' &&
           SameText(key.substr(0, deleted.size()), deleted);
}

class LineParser {
public:
    // Holds a reference to fileName, so a parser must not outlive that string. Its line number is
    // zero-based and is printed one-based.
    LineParser(const std::string& fileName, std::size_t line) : fileName_(fileName), line_(line) {}

    [[noreturn]] void Fail(const std::string& what) const {
        throw Error("Registry file " + fileName_ + ", line " + std::to_string(line_ + 1) + ": " + what);
    }

    // A quoted text starting at s[pos] == '"'; pos ends after the closing quote.
    std::string Quoted(std::string_view s, std::size_t& pos) const {
        std::string out;
        for (++pos; pos < s.size(); ++pos) {
            const char c = s[pos];
            if (c == '"') {
                ++pos;
                return out;
            }
            if (c == '\\') {
                if (pos + 1 >= s.size() || (s[pos + 1] != '\\' && s[pos + 1] != '"'))
                    Fail("a backslash in quotes must be written \\\\");
                out.push_back(s[++pos]);
            } else {
                out.push_back(c);
            }
        }
        Fail("closing quote missing");
    }

    // An empty list passes. Otherwise every comma-separated item, with blanks trimmed, must be
    // exactly two hex digits: "00, ff,1A" passes, while "0,ff" and "00," fail.
    void CheckHexBytes(std::string_view list) const {
        list = Trim(list);
        if (list.empty()) return;
        std::size_t pos = 0;
        for (;;) {
            const auto comma = list.find(',', pos);
            const std::string_view byte = Trim(list.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
            if (byte.size() != 2 || !IsHex(byte[0]) || !IsHex(byte[1])) Fail("bad hex byte list");
            if (comma == std::string_view::npos) return;
            pos = comma + 1;
        }
    }

private:
    const std::string& fileName_;
    std::size_t line_;
};

}  // namespace

fs::path DefaultFile() {
    const char* env = std::getenv("QWYN_REGISTRY");
    // A set but empty QWYN_REGISTRY counts as unset.
    if (env != nullptr && *env != '\0') return fs::path(env);
    return fs::path("/etc/qwyn/registry.reg");
}

Registry::Registry(fs::path file) : file_(std::move(file)) {}

std::string Registry::Decode(std::string_view bytes, Encoding& encoding, const std::string& fileName) {
    // Set before any return or throw, so the caller's variable always ends up with a defined
    // value.
    encoding = Encoding::Bytes;
    if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0xFF || static_cast<unsigned char>(bytes[1]) != 0xFE)
        return std::string(bytes);
    if (bytes.size() % 2 != 0)
        throw Error("Registry file " + fileName + ": UTF-16 text ends in the middle of a character");
    encoding = Encoding::Utf16Le;
    // Joins two bytes low byte first: 0x41 0x00 gives U+0041. The byte-order mark is decoded as an
    // ordinary first character, which is how Encode writes it back.
    const auto unit = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t cp = unit(i);
        // A high surrogate is combined only when both bytes of a following unit exist and that
        // unit is a low surrogate.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < bytes.size()) {
            const char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        // A surrogate without its partner is written like any other character, so that it comes back.
        utf8::Append(out, cp);
    }
    return out;
}

std::string Registry::Encode(std::string_view text, Encoding encoding) {
    // 8-bit text goes back as it is.
    if (encoding == Encoding::Bytes) return std::string(text);
    std::string out;
    out.reserve(text.size() * 2);
    const auto put = [&out](char32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>((u >> 8) & 0xFF));
    };
    for (std::size_t i = 0; i < text.size();) {
        // Decode's unpaired surrogates go back as they came.
        const utf8::Sequence s = utf8::DecodeAt(text, i, utf8::Surrogates::Keep);
        if (s.length == 0) {
            // Only text that Decode made comes here; anything else keeps its place as U+FFFD.
            put(0xFFFD);
            ++i;
            continue;
        }
        const std::size_t len = s.length;
        char32_t cp = s.cp;
        // 0x1F600 minus 0x10000 is 0xF600, which splits into 0xD800 + 0x3D and 0xDC00 + 0x200: the
        // same D83D DE00 that Decode read.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 + ((cp >> 10) & 0x3FF));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
        i += len;
    }
    return out;
}

Registry::Contents Registry::Parse(std::string_view text, const std::string& fileName) {
    Contents c;
    // Every physical line is kept with its "\n", so a rewrite can copy untouched lines byte for
    // byte. A last line without a line end is kept as it is.
    for (std::size_t pos = 0; pos < text.size();) {
        const auto nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        c.lines.emplace_back(text.substr(pos, end - pos));
        pos = end;
    }
    // An empty file is what an installer leaves before it has anything to hand over.
    if (text.empty() || text == kBom) return c;
    std::string_view first = c.lines.empty() ? std::string_view{} : WithoutLineEnd(c.lines[0]);
    if (first.substr(0, kBom.size()) == kBom) first.remove_prefix(kBom.size());
    first = Trim(first);
    // The signature is compared exactly, with letter case, unlike key names.
    if (first != kSignature && first != kOldSignature)
        LineParser(fileName, 0).Fail("not a registry export (\"" + std::string(kSignature) + "\" expected)");

    std::optional<std::string> key;  // key of the lines that follow
    bool keyDeleted = false;
    for (std::size_t i = 1; i < c.lines.size(); ++i) {
        const std::size_t start = i;
        LineParser p(fileName, i);
        std::string_view t = Trim(WithoutLineEnd(c.lines[i]));
        // Blank lines and ';' comment lines are skipped here but stay in c.lines.
        if (t.empty() || t.front() == ';') continue;
        if (t.front() == '[') {
            // The ']' must be the last non-blank character, so text after it is rejected, and "[]"
            // fails as a missing name.
            if (t.back() != ']') p.Fail("closing bracket missing");
            std::string_view inner = t.substr(1, t.size() - 2);
            // A leading '-' marks a key deletion. It is still recorded as a header, so that
            // OpenKey and Find can replay it in file order.
            const bool deletion = !inner.empty() && inner.front() == '-';
            if (deletion) inner.remove_prefix(1);
            std::string name = NormalizeKey(inner);
            if (name.empty()) p.Fail("key name missing");
            c.headers.push_back({name, deletion, i});
            key = std::move(name);
            keyDeleted = deletion;
            continue;
        }
        if (!key) p.Fail("value outside of a key");

        // The value starts as Kind::Other with an empty name, which is what "@" leaves for the
        // default value.
        Value v{*key, {}, Kind::Other, {}, start, 1};
        std::size_t pos = 0;
        if (t.front() == '@') {
            pos = 1;
        } else if (t.front() == '"') {
            v.name = p.Quoted(t, pos);
        } else {
            p.Fail("value name expected");
        }
        std::string_view rest = Trim(t.substr(pos));
        if (rest.empty() || rest.front() != '=') p.Fail("'=' expected after the value name");
        std::string_view data = Trim(rest.substr(1));
        // Only quoted data become Kind::String. Values given as dword or hex are checked and kept
        // as Kind::Other.
        if (!data.empty() && data.front() == '"') {
            pos = 0;
            v.text = p.Quoted(data, pos);
            if (!Trim(data.substr(pos)).empty()) p.Fail("text after the closing quote");
            v.kind = Kind::String;
        } else if (data == "-") {
            v.kind = Kind::Deletion;
        } else if (StartsWithNoCase(data, "dword:")) {
            const std::string_view digits = data.substr(6);
            // One to eight hex digits: "dword:0000001f" passes, while "dword:" or nine digits
            // fail.
            if (digits.empty() || digits.size() > 8 || !std::all_of(digits.begin(), digits.end(), IsHex))
                p.Fail("bad dword value");
        } else if (StartsWithNoCase(data, "hex")) {
            std::string_view typeSpec = data.substr(3);
            if (!typeSpec.empty() && typeSpec.front() == '(') {
                const auto close = typeSpec.find(')');
                // Without a ')' the type is empty, so the check below fails before close + 1 is
                // used.
                const std::string_view type = typeSpec.substr(1, close == std::string_view::npos ? 0 : close - 1);
                if (close == std::string_view::npos || type.empty() || type.size() > 8 ||
                    !std::all_of(type.begin(), type.end(), IsHex))
                    p.Fail("bad value type");
                typeSpec = typeSpec.substr(close + 1);
            }
            if (typeSpec.empty() || typeSpec.front() != ':') p.Fail("':' expected after hex");
            // Long byte lists run on over lines ending in a backslash.
            std::string bytes(typeSpec.substr(1));
            // Each trailing backslash, blanks ignored, is dropped and the next physical line is
            // appended trimmed: "hex:00,01,\" followed by "  02" gives "00,01,02".
            while (!bytes.empty() && Trim(bytes).back() == '\\') {
                bytes = std::string(Trim(bytes));
                bytes.pop_back();
                if (++i >= c.lines.size()) p.Fail("byte list runs past the end of the file");
                bytes.append(Trim(WithoutLineEnd(c.lines[i])));
            }
            LineParser(fileName, start).CheckHexBytes(bytes);
        } else {
            p.Fail("unknown kind of value data");
        }
        // i now points at the value's last line, so DeleteValue removes lines start through i.
        v.lineCount = i - start + 1;
        // Values under a deleted key are not imported.
        if (!keyDeleted) c.values.push_back(std::move(v));
    }
    return c;
}

void Registry::Load() {
    // Cleared first, so a missing file leaves no keys from an earlier load.
    contents_ = {};
    encoding_ = Encoding::Bytes;
    std::error_code ec;
    const auto status = fs::status(file_, ec);
    // Only not_found counts as missing. Any other status failure is left to ReadFileContents to
    // report.
    if (status.type() == fs::file_type::not_found) return;
    std::string text;
    try {
        text = qwyn::platform::ReadFileContents(file_);
    } catch (const std::runtime_error& e) {
        throw Error(std::string("Registry file: ") + e.what());
    }
    text = Decode(text, encoding_, file_.string());
    contents_ = Parse(text, file_.string());
}

bool Registry::OpenKey(std::string_view key) {
    // CloseKey runs first, so when Load throws, no key stays open.
    CloseKey();
    Load();
    std::string full = root_;
    const std::string_view sub = Trim(key);
    // Root and key are joined with one backslash and NormalizeKey tidies the rest: root
    // HKEY_LOCAL_MACHINE with key "Software\Qwyn" gives "HKEY_LOCAL_MACHINE\Software\Qwyn".
    if (!sub.empty() && sub.front() != '\\') full.push_back('\\');
    full.append(sub);
    full = NormalizeKey(full);
    // Importing a key creates the keys above it as well.
    bool exists = false;
    // Headers are replayed in file order. A header at or below the key makes it exist, a later
    // deletion of it or of a key above it removes it, and a header after that brings it back.
    for (const Header& h : contents_.headers) {
        if (!h.deletion && Covers(full, h.key)) exists = true;
        if (h.deletion && Covers(h.key, full)) exists = false;
    }
    // The key is opened for writing as well, since its value is consumed: a file this process may
    // not rewrite opens no key.
    if (exists && !qwyn::platform::Writable(file_)) exists = false;
    if (exists) {
        open_ = true;
        currentKey_ = std::move(full);
    }
    return exists;
}

void Registry::CloseKey() {
    open_ = false;
    currentKey_.clear();
}

// The value as the file leaves it after an import: the last setting wins, deletions of the value
// or of its key remove it.
const Registry::Value* Registry::Find(std::string_view name) const {
    if (!open_) return nullptr;
    const Value* found = nullptr;
    std::size_t h = 0;
    // h only moves forward, so each header is passed once for the whole search. A deletion of the
    // open key or of a key above it erases the value found so far.
    const auto passHeadersBefore = [&](std::size_t line) {
        for (; h < contents_.headers.size() && contents_.headers[h].line < line; ++h) {
            if (contents_.headers[h].deletion && Covers(contents_.headers[h].key, currentKey_)) found = nullptr;
        }
    };
    for (const Value& v : contents_.values) {
        passHeadersBefore(v.firstLine);
        if (SameText(v.key, currentKey_) && SameText(v.name, name))
            found = v.kind == Kind::Deletion ? nullptr : &v;
    }
    // Headers after the last value may still delete the key.
    passHeadersBefore(contents_.lines.size());
    return found;
}

bool Registry::ValueExists(std::string_view name) const { return Find(name) != nullptr; }

std::string Registry::ReadString(std::string_view name) const {
    const Value* v = Find(name);
    if (v == nullptr) return {};
    // A value that is present but not a string, Kind::Other included, throws instead of reading as
    // empty.
    if (v->kind != Kind::String)
        throw Error("Invalid data type for '" + std::string(name) + "' in registry file " + file_.string());
    return v->text;
}

bool Registry::DeleteValue(std::string_view name) {
    // Find decides whether there is anything to delete. Every setting with this key and name is
    // then dropped, earlier overridden ones too, so none of them comes back; "name"=- lines stay.
    if (Find(name) == nullptr) return false;
    std::vector<bool> drop(contents_.lines.size(), false);
    for (const Value& v : contents_.values) {
        if (v.kind != Kind::Deletion && SameText(v.key, currentKey_) && SameText(v.name, name))
            for (std::size_t i = 0; i < v.lineCount; ++i) drop[v.firstLine + i] = true;
    }
    std::string text;
    for (std::size_t i = 0; i < contents_.lines.size(); ++i)
        if (!drop[i]) text.append(contents_.lines[i]);
    try {
        qwyn::platform::ReplaceFileContents(file_, Encode(text, encoding_));
    } catch (const std::runtime_error& e) {
        throw Error(std::string("Registry file: ") + e.what());
    }
    // Parsing the written text again keeps contents_ in step with the new file, and the key stays
    // open.
    contents_ = Parse(text, file_.string());
    return true;
}

}  // namespace qwyn::registry
