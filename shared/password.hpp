#pragma once
// Keyless reversible encoding of the logon password as kept in the settings row
// ("$SYS", "REQUIRE_LOGON"). Stored texts are persistent: the format must never change.
//
// Clear text of n bytes -> digit string of 6n+1 digits (per byte: code+613 as three digits, then
// random filler 613..868 as three digits; finally one random digit) -> stored text of 3n+1 bytes
// (each digit pair v as byte 33+v, the final digit d as byte 33+d).

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qwyn {

// A piece of a stored text that should be a number is not one: such text was not made by
// ScramblePassword. The message reads "'<piece>' is not a valid integer value".
class ScrambledTextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string ScramblePassword(std::string_view clear);
// Same with the filler drawn from random(range), which must give 0 .. range-1 (tests fix it).
std::string ScramblePassword(std::string_view clear, const std::function<int(int)>& random);
// Throws ScrambledTextError for text that scrambling cannot produce and that does not decode.
std::string UnscramblePassword(std::string_view stored);

// Stage 1 of scrambling; the filler comes from LibraryRandom.
std::string PasswordToDigits(std::string_view clear);
// Same with the filler drawn from random(range), which must give 0 .. range-1.
std::string PasswordToDigits(std::string_view clear, const std::function<int(int)>& random);
// Stage 2 of unscrambling. Throws ScrambledTextError when a group is not a decimal number.
std::string DigitsToPassword(std::string_view digits);

}  // namespace qwyn
