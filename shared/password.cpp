/*
 * Encodes a password in two reversible stages without a key. Each byte becomes a three-digit group
 * followed by a random three-digit filler, then each pair of digits becomes one byte moved up into
 * the printable range. UnscramblePassword expands the bytes back to digits, and DigitsToPassword
 * reads every other group.
 */
#include "shared/password.hpp"

#include "shared/convert.hpp"
#include "shared/random.hpp"

#include <cstddef>

namespace qwyn {

namespace {

constexpr int kOffset = 613;  // keeps every group at three digits
// Digit pairs 00..99 thus become bytes 33..132, and the lone final digit becomes a byte from 33 to
// 42.
constexpr int kFirstStored = 33;

// A group that is not a decimal number: the text was not made by scrambling.
int StrictToInt(std::string_view text) {
    try {
        return StrToInt(text);
    } catch (const std::runtime_error& e) {
        throw ScrambledTextError(e.what());
    }
}

void AppendThreeDigits(std::string& out, int value) {
    // value is always 613..868
    out += static_cast<char>('0' + value / 100);
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
}

}  // namespace

std::string PasswordToDigits(std::string_view clear, const std::function<int(int)>& random) {
    std::string digits;
    digits.reserve(clear.size() * 6 + 1);
    for (const char c : clear) {
        AppendThreeDigits(digits, static_cast<unsigned char>(c) + kOffset);
        AppendThreeDigits(digits, random(256) + kOffset);
    }
    // This extra digit makes the length 6n+1, so ScramblePassword always has one digit left over
    // and digits is never empty.
    digits += static_cast<char>('0' + random(10));
    return digits;
}

std::string PasswordToDigits(std::string_view clear) { return PasswordToDigits(clear, LibraryRandom); }

std::string ScramblePassword(std::string_view clear) { return ScramblePassword(clear, LibraryRandom); }

// For 'A' (65), with filler 0 and final digit 5, the digits are "6786135". The pairs 67, 86, 13
// give bytes 100, 119, 46, and 5 gives byte 38.
std::string ScramblePassword(std::string_view clear, const std::function<int(int)>& random) {
    const std::string digits = PasswordToDigits(clear, random);
    std::string stored;
    stored.reserve(digits.size() / 2 + 1);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        stored += static_cast<char>((digits[i] - '0') * 10 + (digits[i + 1] - '0') + kFirstStored);
    stored += static_cast<char>(digits.back() - '0' + kFirstStored);
    return stored;
}

std::string DigitsToPassword(std::string_view digits) {
    std::string clear;
    if (digits.size() <= 3) return clear;
    // p is 0-based here; a group is read while at least three digits remain after p-1.
    std::size_t p = 0;
    do {
        const int n = StrictToInt(digits.substr(p, 3));
        clear += static_cast<char>(static_cast<unsigned char>((n - kOffset) & 0xFF));
        // Skips the filler group. For seven digits one group is read, then 7-6=1 remaining digit
        // ends the loop.
        p += 6;
    } while (p < digits.size() && digits.size() - p > 3);
    return clear;
}

std::string UnscramblePassword(std::string_view stored) {
    std::string digits;
    digits.reserve(stored.size() * 2);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const int v = static_cast<unsigned char>(stored[i]) - kFirstStored;
        const std::string t = std::to_string(v);
        // Every byte but the last stands for two digits, so a value below 10 needs its leading
        // zero back; the last byte stands for one digit.
        if (i + 1 < stored.size() && t.size() < 2) digits += '0';
        digits += t;
    }
    return DigitsToPassword(digits);
}

}  // namespace qwyn
