#include "platform/zip_deflate.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace qwyn::zip::detail {

namespace {

constexpr int kDeflateLevel = 6;  // "normal"; the flag bits libzip writes (0) say so too

// Finds where the final block begins and where the stream ends (bit positions) by inflating it
// block by block.
bool FindFinalBlock(const unsigned char* data, std::size_t len, std::uint64_t& finalAt, std::uint64_t& endAt) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
    struct End {
        z_stream& z;
        ~End() { inflateEnd(&z); }
    } end{z};
    z.next_in = const_cast<unsigned char*>(data);
    z.avail_in = static_cast<uInt>(len);
    unsigned char sink[1 << 16];
    std::uint64_t boundary = 0;
    for (;;) {
        z.next_out = sink;
        z.avail_out = sizeof sink;
        const int rc = inflate(&z, Z_BLOCK);
        if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
        if (z.data_type & 128) {  // at a block boundary
            const std::uint64_t at = std::uint64_t(z.total_in) * 8 - static_cast<unsigned>(z.data_type & 7);
            if (z.data_type & 64) {  // after the final block
                finalAt = boundary;
                endAt = at;
                return true;
            }
            boundary = at;
        }
        if (rc == Z_BUF_ERROR && z.avail_in == 0) return false;  // cut short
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
    p.out.reset(new (std::nothrow) unsigned char[room]);
    if (!p.out) return;
    p.outLen = libdeflate_deflate_compress(c, p.in.get(), p.inLen, p.out.get(), room - 5);
    if (p.outLen == 0) return;
    if (!p.last && !MakeNonFinal(p.out.get(), p.outLen)) return;
    p.in.reset();  // its memory goes back at once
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
