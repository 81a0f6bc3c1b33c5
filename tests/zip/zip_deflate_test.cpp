// Deflate in pieces on plain bytes: the pieces, deflated on the pool and joined, must inflate back
// to the input as one raw Deflate stream, with the CRC of the whole.

#include "platform/zip_deflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using qwyn::zip::detail::DeflatePool;
using qwyn::zip::detail::Piece;

std::string Text(std::size_t n) {
    std::string out;
    for (std::size_t row = 0; out.size() < n; ++row)
        out += "row " + std::to_string(row) + "\tMiller\tGroceries\t" + std::to_string(row * 37 % 1000) + ".25\n";
    out.resize(n);
    return out;
}

std::string Noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// Raw inflate; true when the stream ends in its final block with nothing after it.
bool Inflate(const std::string& stream, std::string& out) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    char buf[1 << 16];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    const bool ended = rc == Z_STREAM_END && z.avail_in == 0;  // nothing after the final block
    inflateEnd(&z);
    return ended;
}

// Cuts input into pieces (one, empty, for no bytes), deflates them on the pool with as many in
// flight as the packer keeps, and joins them.
std::string DeflateInPieces(DeflatePool& pool, const std::string& input, std::size_t pieceSize, uLong& crc) {
    std::vector<std::shared_ptr<Piece>> pieces;
    std::size_t at = 0;
    do {
        auto p = std::make_shared<Piece>();
        p->inLen = std::min(pieceSize, input.size() - at);
        p->in.reset(new unsigned char[p->inLen + 1]);
        std::memcpy(p->in.get(), input.data() + at, p->inLen);
        at += p->inLen;
        p->last = at == input.size();
        pieces.push_back(std::move(p));
    } while (at < input.size());

    std::string joined;
    crc = crc32(0L, Z_NULL, 0);
    std::size_t collected = 0;
    auto collect = [&] {
        const Piece& p = *pieces[collected++];
        pool.Wait(p);
        EXPECT_TRUE(p.ok);
        if (!p.ok) return;
        joined.append(reinterpret_cast<const char*>(p.out.get()), p.outLen);
        crc = crc32_combine(crc, p.crc, static_cast<z_off_t>(p.inLen));
    };
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        while (i - collected >= pool.MaxInFlight()) collect();
        pool.Submit(pieces[i]);
    }
    while (collected < pieces.size()) collect();
    return joined;
}

TEST(DeflatePieces, JoinedPiecesInflateToTheInput) {
    constexpr std::size_t kPiece = 64 * 1024;
    struct Case {
        const char* what;
        std::string input;
    };
    const std::vector<Case> cases{
        {"no bytes", ""},
        {"one byte", "x"},
        {"a piece less a byte", Text(kPiece - 1)},
        {"exactly a piece", Text(kPiece)},
        {"a piece and a byte", Text(kPiece + 1)},
        {"exactly three pieces", Text(3 * kPiece)},
        {"many pieces and a bit", Text(9 * kPiece + 123)},
        {"a stored piece first", Noise(kPiece, 1) + Text(kPiece + 77)},
        {"a stored piece between", Text(kPiece) + Noise(kPiece, 2) + Text(kPiece / 2)},
        {"nothing compresses", Noise(2 * kPiece + 3, 3)},
        {"one byte after a full piece of noise", Noise(kPiece, 4) + "y"},
    };
    DeflatePool pool;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uLong crc = 0;
        const std::string stream = DeflateInPieces(pool, c.input, kPiece, crc);
        std::string back;
        EXPECT_TRUE(Inflate(stream, back));
        EXPECT_TRUE(back == c.input) << back.size() << " bytes back of " << c.input.size();
        EXPECT_EQ(crc, crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(c.input.data()),
                             static_cast<uInt>(c.input.size())));
    }
}

// Every piece size works, down to pieces of a single byte, each ending in its own seam.
TEST(DeflatePieces, AnyPieceSize) {
    const std::string input = Text(5000) + Noise(3000, 5) + Text(2000);
    DeflatePool pool;
    for (const std::size_t size : {std::size_t(1), std::size_t(2), std::size_t(7), std::size_t(4096),
                                   input.size() - 1, input.size(), input.size() + 1}) {
        SCOPED_TRACE(size);
        uLong crc = 0;
        std::string back;
        EXPECT_TRUE(Inflate(DeflateInPieces(pool, input, size, crc), back));
        EXPECT_TRUE(back == input);
    }
}

}  // namespace
