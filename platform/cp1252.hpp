#pragma once
// The system's text is Windows-1252 bytes. These convert it where it meets Unicode (Qt, a terminal).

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

}  // namespace qwyn::cp1252
