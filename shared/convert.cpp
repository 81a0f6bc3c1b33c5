/*
 * Parses a decimal 32-bit integer as the host's run time does, throwing on any other text.
 */
#include "shared/convert.hpp"

#include <string>

namespace qwyn {

std::int32_t StrToInt(std::string_view text) {
    const auto fail = [&] { throw std::runtime_error("'" + std::string(text) + "' is not a valid integer value"); };
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) fail();
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') fail();
        value = value * 10 + (c - '0');
        // The bound is 2147483648 so "-2147483648" parses; "+2147483648" passes here and is
        // refused once the sign is applied.
        if (value > 2147483648LL) fail();
    }
    if (negative) value = -value;
    if (value > 2147483647LL) fail();
    return static_cast<std::int32_t>(value);
}

}  // namespace qwyn
