#pragma once
// Deflate in pieces on all cores, for the standard packer; not part of the archive interface.
//
// A file is cut into pieces of kDeflatePiece bytes, each deflated on its own (libdeflate, level 6,
// raw Deflate) by a pool of worker threads. libdeflate always ends its output with a final block;
// every piece but a file's last gets its final flag cleared and an empty stored block appended, so
// it ends on a byte boundary and the pieces join into one valid stream, the way a sync flush ends
// a piece in the parallel gzip tools. Pieces start without the previous 32 KiB as dictionary:
// at this piece size that costs well under one per mille of the archive.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qwyn::zip::detail {

struct Piece {
    std::unique_ptr<unsigned char[]> in;
    std::size_t inLen = 0;
    std::unique_ptr<unsigned char[]> out;
    std::size_t outLen = 0;
    bool last = false;   // the file's last piece: its stream ends here
    std::uint32_t crc = 0;  // of `in`
    bool ok = false;
    bool done = false;  // guarded by the pool's mutex
};

// Turns a complete raw Deflate stream of len bytes into one that goes on: the final flag cleared,
// then an empty stored block, which ends on a byte boundary. `out` has room for 5 more bytes.
bool MakeNonFinal(unsigned char* out, std::size_t& len);

class DeflatePool {
public:
    DeflatePool();
    ~DeflatePool();
    DeflatePool(const DeflatePool&) = delete;
    DeflatePool& operator=(const DeflatePool&) = delete;

    // How many pieces a caller keeps submitted and not yet collected.
    std::size_t MaxInFlight() const { return maxInFlight_; }

    void Submit(const std::shared_ptr<Piece>& piece);
    // Until the piece is done; then its `ok` tells whether out/outLen hold its Deflate data.
    void Wait(const Piece& piece);

private:
    void Work();

    std::size_t maxInFlight_ = 2;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<std::shared_ptr<Piece>> queue_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace qwyn::zip::detail
