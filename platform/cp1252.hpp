#pragma once
// The system's text is Windows-1252 bytes. These convert it where it meets Unicode (Qt, a terminal).

#include <cstddef>
#include <string>
#include <string_view>

namespace qwyn::cp1252 {

// One byte to its Unicode code point. The five bytes the code page leaves undefined map to the C1
// control of the same value, so they survive a round trip.
char32_t ToUnicode(unsigned char byte);
// A code point to its byte; characters Windows-1252 cannot hold become '?'.
char FromUnicode(char32_t cp);

std::u16string ToUtf16(std::string_view bytes);
std::string ToUtf8(std::string_view bytes);
// A character beyond the 16-bit range (a surrogate pair) is one character: one '?'.
std::string FromUtf16(std::u16string_view text);
// Invalid UTF-8 sequences become '?', one per byte.
std::string FromUtf8(std::string_view text);
// A message for a terminal: kept as it is when it is valid UTF-8 already (a path as the system
// gave it), else read as the system's text. A message joined from both kinds of parts is the
// former's only where every part is plain ASCII or UTF-8; Windows-1252 text rarely reads as UTF-8.
std::string MessageToUtf8(std::string_view text);

}  // namespace qwyn::cp1252

// The project's one UTF-8 codec. Decoding is strict: overlong forms, UTF-16 surrogates and code
// points past U+10FFFF start no character, so every decoder treats the same bytes as broken.
namespace qwyn::utf8 {

struct Sequence {
    char32_t cp = 0;
    std::size_t length = 0;  // bytes; 0 when no character starts there
};

// Keep: a UTF-16 surrogate in UTF-8 form counts as a character, for text that carries an unpaired
// surrogate through to be written back as it was.
enum class Surrogates { Reject, Keep };

// The character that starts at text[i] (i < text.size()).
Sequence DecodeAt(std::string_view text, std::size_t i, Surrogates surrogates = Surrogates::Reject);
// Appends cp (at most U+10FFFF) as UTF-8.
void Append(std::string& out, char32_t cp);

}  // namespace qwyn::utf8
