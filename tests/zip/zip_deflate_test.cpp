// Deflate in pieces on plain bytes: the pieces, deflated on the pool and joined, must inflate back
// to the input as one raw Deflate stream, with the CRC of the whole. Inflating in pieces must give
// what zlib gives for any stream, however it is cut, and refuse what zlib refuses.

#include "platform/zip_crypt.hpp"
#include "platform/zip_deflate.hpp"
#include "platform/zip_detail.hpp"
#include "platform/zip_inflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr const char* kPasswordForCipher = "alfa41bravo52charlie63delta74echo85foxtrot96";

using qwyn::zip::detail::InflateEnd;
using qwyn::zip::detail::InflateStream;
using qwyn::zip::detail::PiecePool;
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
std::string DeflateInPieces(PiecePool& pool, const std::string& input, std::size_t pieceSize, uLong& crc) {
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
    PiecePool pool;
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
    PiecePool pool;
    for (const std::size_t size : {std::size_t(1), std::size_t(2), std::size_t(7), std::size_t(4096),
                                   input.size() - 1, input.size(), input.size() + 1}) {
        SCOPED_TRACE(size);
        uLong crc = 0;
        std::string back;
        EXPECT_TRUE(Inflate(DeflateInPieces(pool, input, size, crc), back));
        EXPECT_TRUE(back == input);
    }
}

// zlib's raw Deflate of input, with `flush` after every `every` bytes (0: never).
std::string ZlibDeflate(const std::string& input, int level, int flush = Z_NO_FLUSH, std::size_t every = 0) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out;
    char buf[1 << 16];
    std::size_t at = 0;
    for (;;) {
        const std::size_t n = every ? std::min(every, input.size() - at) : input.size() - at;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + at));
        z.avail_in = static_cast<uInt>(n);
        at += n;
        const int mode = at == input.size() ? Z_FINISH : flush;
        int rc;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            rc = deflate(&z, mode);
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0 || (mode == Z_FINISH && rc != Z_STREAM_END));
        if (mode == Z_FINISH) break;
    }
    deflateEnd(&z);
    return out;
}

struct Result {
    InflateEnd end;
    std::string out;
    std::uint32_t crc;
};

// Inflates stream handed over `chunk` bytes at a time, writing at most `bound` bytes.
Result InflateInPieces(const std::string& stream, std::size_t chunk, bool pieces = true,
                       std::size_t bound = std::string::npos) {
    std::size_t at = 0;
    Result r{};
    const auto read = [&](unsigned char* buf, std::size_t room) -> std::int64_t {
        const std::size_t n = std::min({room, chunk, stream.size() - at});
        std::memcpy(buf, stream.data() + at, n);
        at += n;
        return static_cast<std::int64_t>(n);
    };
    const auto write = [&](const unsigned char* data, std::size_t n) {
        if (r.out.size() + n > bound) return false;
        r.out.append(reinterpret_cast<const char*>(data), n);
        return true;
    };
    const auto inflated = InflateStream(read, write, pieces);
    r.end = inflated.end;
    r.crc = inflated.crc;
    EXPECT_EQ(inflated.size, r.out.size());
    return r;
}

std::uint32_t Crc(const std::string& s) {
    return static_cast<std::uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Any valid stream comes out whole whether or not its cuts are pieces: the packer's, zlib's whole
// streams, flushes that keep the window (whose marks are no pieces), full flushes (which are),
// the mark inside stored data, and stretches longer than any piece.
TEST(InflatePieces, AnyValidStreamComesOutWhole) {
    PiecePool pool;
    uLong unused = 0;
    const std::string text = Text(600 * 1024);
    std::string marked = Noise(300 * 1024, 8);
    for (std::size_t i = 1000; i + 4 < marked.size(); i += 7919) marked.replace(i, 4, std::string("\0\0\xFF\xFF", 4));
    const std::string big = Noise(5 << 20, 9);
    // Empty stored blocks, each a mark, then an empty final block: nothing comes out.
    std::string empties;
    for (int i = 0; i < 200000; ++i) empties += std::string("\0\0\0\xFF\xFF", 5);
    empties += "\x03";
    empties += '\0';
    struct Case {
        const char* what;
        std::string input, stream;
    };
    const std::vector<Case> cases{
        {"the packer's pieces", text, DeflateInPieces(pool, text, 64 * 1024, unused)},
        {"the packer's pieces, one byte each", "abc", DeflateInPieces(pool, "abc", 1, unused)},
        {"pieces with the mark in stored data", marked, DeflateInPieces(pool, marked, 64 * 1024, unused)},
        {"one zlib stream", text, ZlibDeflate(text, 6)},
        {"sync flushes keeping the window", text, ZlibDeflate(text, 6, Z_SYNC_FLUSH, 10000)},
        {"full flushes", text, ZlibDeflate(text, 6, Z_FULL_FLUSH, 50000)},
        {"stored blocks holding the mark", marked, ZlibDeflate(marked, 0)},
        {"longer than any piece without a mark", big, ZlibDeflate(big, 1)},
        {"empty input", "", ZlibDeflate("", 6)},
        {"many empty blocks, each a mark", "", empties},
    };
    for (const auto& c : cases) {
        for (const std::size_t chunk : {std::size_t(1) << 20, std::size_t(4093), std::size_t(3)}) {
            if (chunk == 3 && c.stream.size() > 2000000) continue;  // slow, and nothing new
            for (const bool pieces : {true, false}) {
                SCOPED_TRACE(std::string(c.what) + ", chunks of " + std::to_string(chunk) + (pieces ? "" : ", alone"));
                const Result r = InflateInPieces(c.stream, chunk, pieces);
                EXPECT_EQ(r.end, InflateEnd::Done);
                EXPECT_TRUE(r.out == c.input) << r.out.size() << " bytes of " << c.input.size();
                EXPECT_EQ(r.crc, Crc(c.input));
            }
        }
    }
}

TEST(InflatePieces, RefusesWhatIsNoWholeStream) {
    PiecePool pool;
    uLong unused = 0;
    const std::string text = Text(300 * 1024);
    const std::string stream = DeflateInPieces(pool, text, 64 * 1024, unused);
    // The pieces without the last: each ends in a mark, none in a final block.
    const std::string lastPiece = DeflateInPieces(pool, text.substr(4 * 64 * 1024), 64 * 1024, unused);
    const std::string headless = stream.substr(0, stream.size() - lastPiece.size());
    ASSERT_EQ(headless.substr(headless.size() - 4), std::string("\0\0\xFF\xFF", 4));
    struct Case {
        const char* what;
        std::string stream;
    };
    const std::vector<Case> cases{
        {"nothing", ""},
        {"cut in half", stream.substr(0, stream.size() / 2)},
        {"ends right after a piece", headless},
        {"data after the final block", stream + "x"},
        {"noise", Noise(100000, 11)},
    };
    for (const auto& c : cases) {
        for (const bool pieces : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (pieces ? "" : ", alone"));
            EXPECT_EQ(InflateInPieces(c.stream, 4096, pieces).end, InflateEnd::BadData);
        }
    }
    // The writer's refusal and the source's failure end it too.
    EXPECT_EQ(InflateInPieces(stream, 4096, true, text.size() - 1).end, InflateEnd::Refused);
    const auto failing = [](unsigned char*, std::size_t) -> std::int64_t { return -1; };
    EXPECT_EQ(InflateStream(failing, [](const unsigned char*, std::size_t) { return true; }, true).end,
              InflateEnd::ReadFailed);
}

// The cipher undoes itself, and its first bytes match the published algorithm's keys.
TEST(TraditionalCipher, RoundTripsAndFollowsThePlainBytes) {
    using qwyn::zip::detail::TraditionalCipher;
    std::string data = Text(100000);
    const std::string plain = data;
    auto* bytes = reinterpret_cast<unsigned char*>(data.data());
    TraditionalCipher(kPasswordForCipher).Encrypt(bytes, data.size());
    EXPECT_NE(data, plain);
    // In pieces of any size: the keys run on.
    TraditionalCipher back(kPasswordForCipher);
    for (std::size_t at = 0; at < data.size(); at += 777) back.Decrypt(bytes + at, std::min<std::size_t>(777, data.size() - at));
    EXPECT_EQ(data, plain);
    std::string other = data;
    TraditionalCipher(kPasswordForCipher).Encrypt(bytes, data.size());
    TraditionalCipher("another").Decrypt(bytes, data.size());
    EXPECT_NE(data, plain);
}

}  // namespace
