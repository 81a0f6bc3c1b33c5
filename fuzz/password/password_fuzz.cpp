// Stored password texts come from a table anyone may edit: decoding must fail cleanly or succeed,
// and every password scrambles to a text that decodes to it.

#include "shared/password.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        (void)qwyn::UnscramblePassword(bytes);
    } catch (const qwyn::ScrambledTextError&) {
    }
    try {
        (void)qwyn::DigitsToPassword(bytes);
    } catch (const qwyn::ScrambledTextError&) {
    }
    int draw = 0;
    const auto random = [&draw, bytes](int range) {
        const int r = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[draw++ % bytes.size()]) % range;
        return r;
    };
    const std::string clear(bytes.substr(0, 64));
    if (qwyn::UnscramblePassword(qwyn::ScramblePassword(clear, random)) != clear) std::abort();
    return 0;
}
