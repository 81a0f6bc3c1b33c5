#pragma once
// Text to number as the host's run time reads it.

#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace qwyn {

// Optional leading blanks, an optional sign, then decimal digits only, within 32 bits.
// Anything else throws std::runtime_error "'<text>' is not a valid integer value".
std::int32_t StrToInt(std::string_view text);

}  // namespace qwyn
