// A registry file as it comes from outside: decoded, parsed, and encoded back byte for byte.

#include "platform/registry.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qwyn::registry::Registry;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Registry::Encoding encoding{};
    std::string text;
    try {
        text = Registry::Decode(bytes, encoding, "fuzz.reg");
    } catch (const qwyn::registry::Error&) {
        return 0;
    }
    // What is written back of an untouched file is the file.
    if (Registry::Encode(text, encoding) != bytes) std::abort();
    try {
        const Registry::Contents c = Registry::Parse(text, "fuzz.reg");
        std::string joined;
        for (const std::string& line : c.lines) joined += line;
        if (joined != text) std::abort();
        for (const Registry::Value& v : c.values)
            if (v.firstLine == 0 || v.firstLine + v.lineCount > c.lines.size()) std::abort();
    } catch (const qwyn::registry::Error&) {
    }
    return 0;
}
