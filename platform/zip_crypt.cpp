#include "platform/zip_crypt.hpp"

namespace qwyn::zip::detail {

namespace {

constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<std::uint32_t, 256> kCrc = MakeCrcTable();

}  // namespace

TraditionalCipher::TraditionalCipher(std::string_view password) {
    for (const char c : password) Update(static_cast<unsigned char>(c));
}

inline void TraditionalCipher::Update(unsigned char plain) {
    k0_ = kCrc[(k0_ ^ plain) & 0xFF] ^ (k0_ >> 8);
    k1_ = (k1_ + (k0_ & 0xFF)) * 134775813u + 1;
    k2_ = kCrc[(k2_ ^ (k1_ >> 24)) & 0xFF] ^ (k2_ >> 8);
}

inline unsigned char TraditionalCipher::Mask() const {
    const std::uint32_t t = (k2_ | 2) & 0xFFFF;
    return static_cast<unsigned char>((t * (t ^ 1)) >> 8);
}

void TraditionalCipher::Decrypt(unsigned char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        data[i] ^= Mask();
        Update(data[i]);
    }
}

void TraditionalCipher::Encrypt(unsigned char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char plain = data[i];
        data[i] ^= Mask();
        Update(plain);
    }
}

}  // namespace qwyn::zip::detail
