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

// The keys live in locals while a buffer is worked on: the bytes written could otherwise be the
// keys, as far as the compiler knows, and every byte would store and load them.
struct Keys {
    std::uint32_t k0, k1, k2;
    void Update(unsigned char plain) {
        k0 = kCrc[(k0 ^ plain) & 0xFF] ^ (k0 >> 8);
        k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
        k2 = kCrc[(k2 ^ (k1 >> 24)) & 0xFF] ^ (k2 >> 8);
    }
    unsigned char Mask() const {
        const std::uint32_t t = (k2 | 2) & 0xFFFF;
        return static_cast<unsigned char>((t * (t ^ 1)) >> 8);
    }
};

}  // namespace

TraditionalCipher::TraditionalCipher(std::string_view password) {
    Keys k{k0_, k1_, k2_};
    for (const char c : password) k.Update(static_cast<unsigned char>(c));
    k0_ = k.k0, k1_ = k.k1, k2_ = k.k2;
}

void TraditionalCipher::Decrypt(unsigned char* data, std::size_t n) {
    Keys k{k0_, k1_, k2_};
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char plain = data[i] ^ k.Mask();
        data[i] = plain;
        k.Update(plain);
    }
    k0_ = k.k0, k1_ = k.k1, k2_ = k.k2;
}

void TraditionalCipher::Encrypt(unsigned char* data, std::size_t n) {
    Keys k{k0_, k1_, k2_};
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char plain = data[i];
        data[i] = plain ^ k.Mask();
        k.Update(plain);
    }
    k0_ = k.k0, k1_ = k.k1, k2_ = k.k2;
}

}  // namespace qwyn::zip::detail
