// A Deflate stream from an archive, inflated in pieces: for any bytes it must say what zlib says,
// and give what zlib gives. The first byte picks the read size, so marks fall across reads too.

#include "platform/zip_inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kBound = 64u << 20;

struct Oracle {
    bool valid = false;
    std::string out;
};

// zlib's verdict: the whole input one raw stream ending in its final block, nothing after it.
Oracle Zlib(const std::uint8_t* data, std::size_t size) {
    Oracle r;
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) std::abort();
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    unsigned char buf[1 << 16];
    int rc = Z_OK;
    while (rc == Z_OK && r.out.size() <= kBound) {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        r.out.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    r.valid = rc == Z_STREAM_END && z.avail_in == 0 && r.out.size() <= kBound;
    inflateEnd(&z);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t chunk = 1 + data[0] * 37u;
    ++data;
    --size;
    const Oracle want = Zlib(data, size);
    for (const bool pieces : {false, true}) {
        std::size_t at = 0;
        std::string out;
        const auto read = [&](unsigned char* buf, std::size_t room) -> std::int64_t {
            const std::size_t n = std::min({room, chunk, size - at});
            std::memcpy(buf, data + at, n);
            at += n;
            return static_cast<std::int64_t>(n);
        };
        const auto write = [&](const unsigned char* p, std::size_t n) {
            if (out.size() + n > kBound) return false;
            out.append(reinterpret_cast<const char*>(p), n);
            return true;
        };
        const auto got = qwyn::zip::detail::InflateStream(read, write, pieces);
        if (got.size != out.size()) std::abort();
        if (want.valid) {
            if (got.end != qwyn::zip::detail::InflateEnd::Done || out != want.out) std::abort();
            const auto crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data()),
                                   static_cast<uInt>(out.size()));
            if (got.crc != crc) std::abort();
        } else if (got.end == qwyn::zip::detail::InflateEnd::Done) {
            std::abort();
        }
    }
    return 0;
}
