#pragma once
// Deflate in pieces on all cores, for the standard packer; not part of the archive interface.
//
// A file is cut into pieces of kDeflatePiece bytes, each deflated on its own (libdeflate, level 5,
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

// Work for the pool: Run is called once, on one of its threads.
struct PoolTask {
    virtual ~PoolTask() = default;
    virtual void Run() = 0;
    bool done = false;  // guarded by the pool's mutex
};

// A piece to deflate.
struct Piece final : PoolTask {
    void Run() override;
    std::unique_ptr<unsigned char[]> in;
    std::size_t inLen = 0;
    std::unique_ptr<unsigned char[]> out;  // may be given, of outRoom bytes, to be used again
    std::size_t outRoom = 0;
    std::size_t outLen = 0;
    bool last = false;   // the file's last piece: its stream ends here
    std::uint32_t crc = 0;  // of `in`
    bool ok = false;
};

// Turns a complete raw Deflate stream of len bytes into one that goes on: the final flag cleared,
// then an empty stored block, which ends on a byte boundary. `out` has room for 5 more bytes.
bool MakeNonFinal(unsigned char* out, std::size_t& len);

// Threads, one per core up to four, that run the tasks submitted in order; the pieces of the packer
// and of the reader's inflating.
class PiecePool {
public:
    PiecePool();
    ~PiecePool();
    PiecePool(const PiecePool&) = delete;
    PiecePool& operator=(const PiecePool&) = delete;

    // How many pieces a caller keeps submitted and not yet collected.
    std::size_t MaxInFlight() const { return maxInFlight_; }

    void Submit(const std::shared_ptr<PoolTask>& task);
    // Until the task has run.
    void Wait(const PoolTask& task);

private:
    void Work();

    std::size_t maxInFlight_ = 2;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<std::shared_ptr<PoolTask>> queue_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace qwyn::zip::detail
