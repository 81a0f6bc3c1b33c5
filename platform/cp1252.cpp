/*
 * Converts between Windows-1252 bytes and Unicode. Only bytes 0x80 to 0x9F go through the kHigh
 * table; every other byte has the code point of its own value. The strict UTF-8 decoder and
 * encoder that ToUtf8, FromUtf8 and MessageToUtf8 build on live here too.
 */
#include "platform/cp1252.hpp"

#include <array>

namespace qwyn::cp1252 {

namespace {

// 0x80..0x9F of Windows-1252; 0 marks the five bytes the code page leaves undefined.
constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

}  // namespace

// A zero slot gives back the byte's own value.
char32_t ToUnicode(unsigned char c) {
    if (c >= 0x80 && c <= 0x9F) {
        const char16_t u = kHigh[c - 0x80];
        return u ? u : c;
    }
    return c;
}

// Direct for the ranges that map to themselves; otherwise a linear search of the 32 slots. A C1
// code point 0x80+k comes back as byte 0x80+k only when slot k is 0; when slot k holds a
// character, that C1 code point becomes '?'.
char FromUnicode(char32_t u) {
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) return static_cast<char>(u);
    for (std::size_t k = 0; k < kHigh.size(); ++k)
        if ((kHigh[k] != 0 && kHigh[k] == u) || (kHigh[k] == 0 && u == 0x80 + k)) return static_cast<char>(0x80 + k);
    return '?';
}

std::u16string ToUtf16(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    // Every value ToUnicode returns fits in one UTF-16 unit, so each byte gives exactly one unit.
    for (unsigned char c : bytes) out.push_back(static_cast<char16_t>(ToUnicode(c)));
    return out;
}

std::string ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) utf8::Append(out, ToUnicode(c));
    return out;
}

std::string FromUtf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        // A lone surrogate is not caught here; FromUnicode finds it in no range and no slot and
        // also gives '?'.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            ++i;
            out.push_back('?');
            continue;
        }
        out.push_back(FromUnicode(u));
    }
    return out;
}

std::string FromUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Sequence s = utf8::DecodeAt(text, i);
        if (s.length == 0) {
            out.push_back('?');
            ++i;
            continue;
        }
        out.push_back(FromUnicode(s.cp));
        i += s.length;
    }
    return out;
}

// All or nothing: one invalid sequence anywhere makes the whole text read as Windows-1252.
std::string MessageToUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Sequence seq = utf8::DecodeAt(text, i);
        if (seq.length == 0) return ToUtf8(text);
        i += seq.length;
    }
    return std::string(text);
}

}  // namespace qwyn::cp1252

namespace qwyn::utf8 {

// i must be below text.size(); that keeps the length check from underflowing.
Sequence DecodeAt(std::string_view text, std::size_t i, Surrogates surrogates) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return {lead, 1};
    // Continuation bytes 0x80 to 0xBF and bytes from 0xF8 up start nothing, so len stays 0.
    const std::size_t len = (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || len > text.size() - i) return {};
    // Keeps the payload bits of the lead byte, masks 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4.
    // For C3 A9: 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t cp = lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are no characters.
    const char32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (cp < least || (surrogate && surrogates == Surrogates::Reject) || cp > 0x10FFFF) return {};
    return {cp, len};
}

// Nothing is checked: a surrogate is written in three bytes like any other code point below
// U+10000, and anything from U+10000 up takes four bytes.
void Append(std::string& out, char32_t u) {
    if (u < 0x80) {
        out += static_cast<char>(u);
    } else if (u < 0x800) {
        out += static_cast<char>(0xC0 | (u >> 6));
        out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
        out += static_cast<char>(0xE0 | (u >> 12));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (u >> 18));
        out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
    }
}

}  // namespace qwyn::utf8
