#pragma once
// The traditional PKWARE cipher of ZIP entries, for the archive reader and packer (libzip's own runs
// several times slower); not part of the archive interface. A stream cipher whose keys follow the
// plain bytes, so one entry is worked on in order, on one thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qwyn::zip::detail {

// The encryption header that starts every entry's data.
inline constexpr std::size_t kTraditionalHeader = 12;

class TraditionalCipher {
public:
    explicit TraditionalCipher(std::string_view password);
    void Decrypt(unsigned char* data, std::size_t n);
    void Encrypt(unsigned char* data, std::size_t n);

private:
    std::uint32_t k0_ = 0x12345678u, k1_ = 0x23456789u, k2_ = 0x34567890u;
};

}  // namespace qwyn::zip::detail
