#include "platform/zip_deflate.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

namespace qwyn::zip::detail {

namespace {

// A "normal" level, as the flag bits libzip writes (0) say; libdeflate's 5 comes out smaller than
// other tools' 6 on table files, at two thirds of the time of its own 6.
constexpr int kDeflateLevel = 5;

// Reads a raw Deflate stream's bits, lowest first, as the format packs them.
class Bits {
public:
    Bits(const unsigned char* data, std::size_t len) : data_(data), len_(len) {}
    // The next n bits (n <= 32) without taking them; past the end they read as zero.
    std::uint32_t Peek(unsigned n) {
        if (count_ < n) Refill();
        return static_cast<std::uint32_t>(buffer_ & ((std::uint64_t(1) << n) - 1));
    }
    void Skip(unsigned n) {
        buffer_ >>= n;
        count_ -= n;
    }
    std::uint32_t Take(unsigned n) {
        const std::uint32_t v = Peek(n);
        Skip(n);
        return v;
    }
    void ToByte() { Skip(count_ % 8); }
    // At a byte boundary: passes n whole bytes.
    void SkipBytes(std::size_t n) {
        for (; n > 0 && count_ >= 8; --n) Skip(8);
        if (n == 0) return;
        buffer_ = 0;  // what lay above the count is passed too
        next_ += n;
    }
    // Where the next bit is, and whether everything taken lay inside the data.
    std::uint64_t At() const { return next_ * 8 - count_; }
    bool Inside() const { return At() <= std::uint64_t(len_) * 8; }

private:
    // At least 56 bits in the buffer. Eight bytes at once where there are eight: the bits put
    // above the count are those same bytes, which the next refill puts there again.
    void Refill() {
        if (next_ + 8 <= len_) {
            std::uint64_t word = 0;
            if constexpr (std::endian::native == std::endian::little)
                std::memcpy(&word, data_ + next_, 8);
            else
                for (unsigned i = 0; i < 8; ++i) word |= std::uint64_t(data_[next_ + i]) << (8 * i);
            buffer_ |= word << count_;
            const unsigned bytes = (63 - count_) / 8;
            next_ += bytes;
            count_ += bytes * 8;
            return;
        }
        while (count_ <= 56) {
            const std::uint64_t byte = next_ < len_ ? data_[next_] : 0;
            ++next_;
            buffer_ |= byte << count_;
            count_ += 8;
        }
    }

    const unsigned char* data_;
    std::size_t len_;
    std::size_t next_ = 0;
    std::uint64_t buffer_ = 0;
    unsigned count_ = 0;
};

// A Huffman code as a table indexed by the next `bits` bits: symbol | length << 16.
struct Code {
    std::vector<std::uint32_t> table;
    unsigned bits = 0;

    bool Build(const unsigned char* lengths, std::size_t n) {
        unsigned count[16] = {}, maxLen = 0;
        for (std::size_t i = 0; i < n; ++i) {
            ++count[lengths[i]];
            maxLen = std::max<unsigned>(maxLen, lengths[i]);
        }
        if (maxLen == 0) {
            bits = 0;
            table.assign(1, 0);
            return true;
        }
        count[0] = 0;
        unsigned next[16] = {};
        for (unsigned len = 1, code = 0; len <= 15; ++len) {
            code = (code + count[len - 1]) << 1;
            next[len] = code;
            if (code + count[len] > (1u << len)) return false;  // more codes than room: no valid code
        }
        bits = maxLen;
        table.assign(std::size_t(1) << bits, 0);
        for (std::size_t sym = 0; sym < n; ++sym) {
            const unsigned len = lengths[sym];
            if (len == 0) continue;
            unsigned code = next[len]++, reversed = 0;
            for (unsigned b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
            for (std::size_t fill = reversed; fill < table.size(); fill += std::size_t(1) << len)
                table[fill] = static_cast<std::uint32_t>(sym) | (len << 16);
        }
        return true;
    }
    // The next symbol, or -1 for a bit pattern the code does not have.
    int Decode(Bits& in) const {
        const std::uint32_t e = table[in.Peek(bits)];
        const unsigned len = e >> 16;
        if (len == 0) return -1;
        in.Skip(len);
        return static_cast<int>(e & 0xFFFF);
    }
};

// Extra bits of the length symbols 257..285 and of the distance symbols 0..29.
constexpr unsigned char kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                            2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr unsigned char kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                              6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Walks a compressed block's symbols to its end without producing its data.
bool SkipCodedBlock(Bits& in, const Code& lit, const Code& dist) {
    for (;;) {
        const int sym = lit.Decode(in);
        if (sym < 0 || sym > 285 || !in.Inside()) return false;
        if (sym < 256) continue;
        if (sym == 256) return in.Inside();
        in.Take(kLengthExtra[sym - 257]);
        const int d = dist.Decode(in);
        if (d < 0 || d > 29) return false;
        in.Take(kDistanceExtra[d]);
        if (!in.Inside()) return false;
    }
}

bool ReadDynamicCodes(Bits& in, Code& lit, Code& dist) {
    static constexpr unsigned char kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    const unsigned nlit = in.Take(5) + 257, ndist = in.Take(5) + 1, nclen = in.Take(4) + 4;
    unsigned char clen[19] = {};
    for (unsigned i = 0; i < nclen; ++i) clen[kOrder[i]] = static_cast<unsigned char>(in.Take(3));
    Code lengthCode;
    if (nlit > 286 || ndist > 30 || !lengthCode.Build(clen, 19)) return false;
    unsigned char lengths[286 + 30] = {};
    for (unsigned i = 0; i < nlit + ndist;) {
        const int sym = lengthCode.Decode(in);
        if (sym < 0) return false;
        if (sym < 16) {
            lengths[i++] = static_cast<unsigned char>(sym);
            continue;
        }
        unsigned repeat = 0;
        unsigned char value = 0;
        if (sym == 16) {
            if (i == 0) return false;
            value = lengths[i - 1];
            repeat = 3 + in.Take(2);
        } else {
            repeat = sym == 17 ? 3 + in.Take(3) : 11 + in.Take(7);
        }
        if (i + repeat > nlit + ndist) return false;
        while (repeat-- > 0) lengths[i++] = value;
    }
    return in.Inside() && lit.Build(lengths, nlit) && dist.Build(lengths + nlit, ndist);
}

// Finds where the final block begins and where the stream ends (bit positions) by walking the
// blocks: the codes are read, the data is not made.
bool FindFinalBlock(const unsigned char* data, std::size_t len, std::uint64_t& finalAt, std::uint64_t& endAt) {
    Bits in(data, len);
    Code lit, dist, fixedLit, fixedDist;
    {
        unsigned char lengths[288];
        std::fill(lengths, lengths + 144, 8);
        std::fill(lengths + 144, lengths + 256, 9);
        std::fill(lengths + 256, lengths + 280, 7);
        std::fill(lengths + 280, lengths + 288, 8);
        unsigned char distLengths[30];
        std::fill(distLengths, distLengths + 30, 5);
        fixedLit.Build(lengths, 288);
        fixedDist.Build(distLengths, 30);
    }
    for (;;) {
        const std::uint64_t start = in.At();
        const bool last = in.Take(1) != 0;
        const unsigned type = in.Take(2);
        bool ok = false;
        if (type == 0) {
            in.ToByte();
            const std::uint32_t n = in.Take(16), check = in.Take(16);
            ok = (n ^ 0xFFFFu) == check;
            in.SkipBytes(n);
            ok = ok && in.Inside();
        } else if (type == 1) {
            ok = SkipCodedBlock(in, fixedLit, fixedDist);
        } else if (type == 2) {
            ok = ReadDynamicCodes(in, lit, dist) && SkipCodedBlock(in, lit, dist);
        }
        if (!ok) return false;
        if (last) {
            finalAt = start;
            endAt = in.At();
            return true;
        }
    }
}

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

void Piece::Run() {
    // One compressor per thread of the pool, for all the pieces it deflates.
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
        libdeflate_alloc_compressor(kDeflateLevel));
    libdeflate_compressor* c = compressor.get();
    Piece& p = *this;
    if (!c) return;  // no memory for the compressor: the piece fails
    p.crc = libdeflate_crc32(0, p.in.get(), p.inLen);
    const std::size_t room = libdeflate_deflate_compress_bound(c, p.inLen) + 5;
    if (!p.out || p.outRoom < room) {
        p.out.reset(new (std::nothrow) unsigned char[room]);
        p.outRoom = room;
    }
    if (!p.out) return;
    p.outLen = libdeflate_deflate_compress(c, p.in.get(), p.inLen, p.out.get(), room - 5);
    if (p.outLen == 0) return;
    if (!p.last && !MakeNonFinal(p.out.get(), p.outLen)) return;
    p.ok = true;
}

bool MakeNonFinal(unsigned char* out, std::size_t& len) {
    std::uint64_t finalAt = 0, endAt = 0;
    if (!FindFinalBlock(out, len, finalAt, endAt) || (endAt + 7) / 8 != len) return false;
    out[finalAt / 8] &= static_cast<unsigned char>(~(1u << (finalAt % 8)));
    // The stored block's three header bits are zero, as are the padding bits after the stream.
    const unsigned bit = static_cast<unsigned>(endAt % 8);
    if (bit == 0 || bit > 5) out[len++] = 0;
    static constexpr unsigned char kEmptyStored[] = {0x00, 0x00, 0xFF, 0xFF};
    std::memcpy(out + len, kEmptyStored, sizeof kEmptyStored);
    len += sizeof kEmptyStored;
    return true;
}

PiecePool::PiecePool() {
    const unsigned cores = std::max(1u, std::min(std::thread::hardware_concurrency(), 4u));
    // Two pieces per worker keep every core busy while the finished ones are written.
    maxInFlight_ = 2 * cores;
    for (unsigned i = 0; i < cores; ++i) threads_.emplace_back([this] { Work(); });
}

PiecePool::~PiecePool() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        queue_.clear();  // nobody waits for what was not begun
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
}

void PiecePool::Submit(const std::shared_ptr<PoolTask>& task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(task);
    }
    work_.notify_one();
}

void PiecePool::Wait(const PoolTask& task) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return task.done; });
}

void PiecePool::Work() {
    for (;;) {
        std::shared_ptr<PoolTask> piece;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            piece = std::move(queue_.front());
            queue_.pop_front();
        }
        piece->Run();
        {
            std::lock_guard lock(mutex_);
            piece->done = true;
        }
        done_.notify_all();
    }
}

}  // namespace qwyn::zip::detail
