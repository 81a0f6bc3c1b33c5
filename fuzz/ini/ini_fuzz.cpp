// Reader and writer of ini text agree: a value written is read back, and no other entry changes.

#include "platform/ini_file.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string_view Trim(std::string_view s, std::string_view blanks) {
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Names as a program writes them: no line break, no blanks around them, and nothing that would
// make the line something else (a comment, a header, the end of a key).
bool UsableSection(std::string_view s) {
    return !s.empty() && s.find_first_of("\r\n]") == std::string_view::npos && Trim(s, " \t\r") == s;
}

bool UsableKey(std::string_view k) {
    return !k.empty() && k.find_first_of("\r\n=") == std::string_view::npos && Trim(k, " \t\r") == k &&
           k.front() != ';' && k.front() != '[';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qwyn::ini;
    FuzzedDataProvider in(data, size);
    const std::string section = in.ConsumeRandomLengthString(16);
    const std::string key = in.ConsumeRandomLengthString(16);
    const std::string value = in.ConsumeRandomLengthString(32);
    const std::string otherSection = in.ConsumeRandomLengthString(16);
    const std::string otherKey = in.ConsumeRandomLengthString(16);
    const std::string text = in.ConsumeRemainingBytesAsString();

    // Reading never fails, whatever the text.
    (void)ReadValue(text, section, key);
    (void)SectionHeader(text);
    if (!UsableSection(section) || !UsableKey(key)) return 0;

    std::string written;
    try {
        written = WithValue(text, section, key, value);
    } catch (const Error&) {
        if (value.find_first_of("\r\n") == std::string::npos) std::abort();  // refused a value it can hold
        return 0;
    }
    const auto back = ReadValue(written, section, key);
    if (!back || *back != Trim(value, " \t\r")) std::abort();
    // Writing the same again changes nothing.
    if (Trim(value, " \t\r") == value && WithValue(written, section, key, value) != written) std::abort();
    // Other entries read as before.
    if (!(qwyn::platform::SameText(otherSection, section) && qwyn::platform::SameText(otherKey, key)) &&
        ReadValue(text, otherSection, otherKey) != ReadValue(written, otherSection, otherKey))
        std::abort();
    return 0;
}
