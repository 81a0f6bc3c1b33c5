#include "platform/zip_inflate.hpp"

#include "platform/zip_deflate.hpp"
#include "platform/zip_detail.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

namespace qwyn::zip::detail {

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kWindow = 32 * 1024;
// The most a piece of kDeflatePiece bytes takes deflated (as stored blocks at worst), with room to
// spare; a longer stretch without the pattern is no piece of the packer's.
constexpr std::size_t kMaxStretch = kDeflatePiece + kDeflatePiece / 64;

// The least a piece of kDeflatePiece bytes takes deflated is about 4 KiB (Deflate makes at most
// 258 bytes of 2 bits); a shorter stretch is no piece of the packer's and is not cut, so that a
// stream of many empty blocks does not become as many stretches.
constexpr std::size_t kMinStretch = 2048;

constexpr unsigned char kPieceEnd[] = {0x00, 0x00, 0xFF, 0xFF};
// An empty final block with the fixed codes: ends a stretch so that it inflates on its own.
constexpr unsigned char kFinalEmpty[] = {0x03, 0x00};

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// A stretch of the stream taken for a piece, inflated on the pool.
struct Stretch final : PoolTask {
    std::vector<unsigned char> in;
    bool last = false;  // ends where the entry's data ends
    std::unique_ptr<unsigned char[]> out;
    std::size_t outLen = 0;
    std::uint32_t crc = 0;
    bool ok = false;

    void Run() override {
        thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
        if (!d) return;
        if (!out) out.reset(new (std::nothrow) unsigned char[kDeflatePiece]);
        if (!out) return;
        const std::size_t len = in.size();
        if (!last) in.insert(in.end(), std::begin(kFinalEmpty), std::end(kFinalEmpty));
        std::size_t used = 0;
        const auto rc = libdeflate_deflate_decompress_ex(d.get(), in.data(), in.size(), out.get(), kDeflatePiece, &used,
                                                         &outLen);
        // Every byte used, up to and including the final block: the stretch began and ended where
        // blocks do.
        ok = rc == LIBDEFLATE_SUCCESS && used == in.size();
        in.resize(len);
        if (ok) crc = libdeflate_crc32(0, out.get(), outLen);
    }
};

// What has come out so far: handed to the writer, counted, its CRC, and its last 32 KiB.
class Output {
public:
    explicit Output(const StreamWrite& write) : write_(write) {}

    bool Put(const unsigned char* p, std::size_t n, std::optional<std::uint32_t> crcOfIt = std::nullopt) {
        if (n == 0) return true;
        if (!write_(p, n)) return false;
        crc_ = crcOfIt ? static_cast<std::uint32_t>(crc32_combine(crc_, *crcOfIt, static_cast<z_off_t>(n)))
                       : libdeflate_crc32(crc_, p, n);
        size_ += n;
        if (n >= kWindow) {
            window_.assign(p + n - kWindow, p + n);
        } else {
            window_.insert(window_.end(), p, p + n);
            if (window_.size() > kWindow) window_.erase(window_.begin(), window_.end() - kWindow);
        }
        return true;
    }
    const std::vector<unsigned char>& Window() const { return window_; }
    Inflated Result(InflateEnd end) const { return {end, size_, crc_}; }

private:
    const StreamWrite& write_;
    std::uint64_t size_ = 0;
    std::uint32_t crc_ = 0;
    std::vector<unsigned char> window_;
};

// Block after block with zlib, going on from what Output holds.
class Serial {
public:
    explicit Serial(Output& out) : out_(out), buffer_(kReadChunk) {
        if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
        const auto& w = out_.Window();
        if (!w.empty()) inflateSetDictionary(&z_, w.data(), static_cast<uInt>(w.size()));
    }
    ~Serial() { inflateEnd(&z_); }
    Serial(const Serial&) = delete;
    Serial& operator=(const Serial&) = delete;

    InflateEnd Feed(const unsigned char* p, std::size_t n) {
        if (n == 0) return InflateEnd::Done;
        if (ended_) return InflateEnd::BadData;  // data after the end of the stream
        z_.next_in = const_cast<unsigned char*>(p);
        z_.avail_in = static_cast<uInt>(n);
        do {  // until the input is used up and no output is pending
            z_.next_out = buffer_.data();
            z_.avail_out = static_cast<uInt>(buffer_.size());
            const int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_MEM_ERROR) throw std::bad_alloc();
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return InflateEnd::BadData;
            if (!out_.Put(buffer_.data(), buffer_.size() - z_.avail_out)) return InflateEnd::Refused;
            ended_ = rc == Z_STREAM_END;
        } while (!ended_ && (z_.avail_in > 0 || z_.avail_out == 0));
        return z_.avail_in > 0 ? InflateEnd::BadData : InflateEnd::Done;
    }
    InflateEnd Finish() const { return ended_ ? InflateEnd::Done : InflateEnd::BadData; }

private:
    Output& out_;
    z_stream z_{};
    std::vector<unsigned char> buffer_;
    bool ended_ = false;
};

struct Chunk {
    std::unique_ptr<unsigned char[]> data;
    std::size_t size = 0;
};

// Reads the source on a thread of its own, a few chunks ahead of the caller, so that the source's
// work (libzip's reading, a cipher, which cannot be split) goes on beside the writing.
class ReadAhead {
public:
    explicit ReadAhead(const StreamRead& read) : read_(read), thread_([this] { Run(); }) {}
    ~ReadAhead() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // As StreamRead, the bytes in `chunk`, whose old buffer is taken back.
    std::int64_t Next(Chunk& chunk) {
        std::unique_lock lock(mutex_);
        if (chunk.data) spare_.push_back(std::move(chunk.data));
        changed_.notify_all();
        changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
        if (ready_.empty()) {
            if (failure_) std::rethrow_exception(failure_);
            return result_;
        }
        chunk = std::move(ready_.front());
        ready_.pop_front();
        changed_.notify_all();
        return static_cast<std::int64_t>(chunk.size);
    }

private:
    static constexpr std::size_t kAhead = 8;

    void Run() {
        for (;;) {
            Chunk c;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || ready_.size() < kAhead; });
                if (stop_) return;
                if (!spare_.empty()) {
                    c.data = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
            std::int64_t n = -1;
            std::exception_ptr failure;
            try {
                if (!c.data) c.data.reset(new unsigned char[kReadChunk]);
                n = read_(c.data.get(), kReadChunk);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard lock(mutex_);
            if (failure || n <= 0) {
                failure_ = failure;
                result_ = n < 0 ? -1 : 0;
                ended_ = true;
            } else {
                c.size = static_cast<std::size_t>(n);
                ready_.push_back(std::move(c));
            }
            changed_.notify_all();
            if (ended_) return;
        }
    }

    const StreamRead& read_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Chunk> ready_;
    std::vector<std::unique_ptr<unsigned char[]>> spare_;
    bool stop_ = false;
    bool ended_ = false;
    std::int64_t result_ = 0;
    std::exception_ptr failure_;
    std::thread thread_;  // last: it uses the members above
};

}  // namespace

Inflated InflateStream(const StreamRead& read, const StreamWrite& write, bool pieces) {
    Output out(write);
    std::optional<Serial> serial;
    if (!pieces) serial.emplace(out);
    std::optional<PiecePool> pool;
    if (pieces) pool.emplace();
    std::deque<std::shared_ptr<Stretch>> inFlight;
    std::vector<unsigned char> pending;  // read, not yet handed out as a stretch
    // Output buffers of written stretches, for the next ones: fresh memory costs page faults.
    std::vector<std::unique_ptr<unsigned char[]>> spare;

    // From here on block by block: the stretches not yet written are fed again in order, then what
    // is pending.
    const auto goSerial = [&] {
        serial.emplace(out);
        InflateEnd end = InflateEnd::Done;
        for (const auto& s : inFlight) {
            pool->Wait(*s);  // its bytes are the worker's until then
            if (end == InflateEnd::Done) end = serial->Feed(s->in.data(), s->in.size());
        }
        inFlight.clear();
        if (end == InflateEnd::Done) end = serial->Feed(pending.data(), pending.size());
        pending = {};
        return end;
    };
    // Writes the oldest stretch, or turns serial at it.
    const auto collect = [&] {
        Stretch& s = *inFlight.front();
        pool->Wait(s);
        if (!s.ok) return goSerial();
        const bool put = out.Put(s.out.get(), s.outLen, s.crc);
        spare.push_back(std::move(s.out));
        inFlight.pop_front();
        return put ? InflateEnd::Done : InflateEnd::Refused;
    };
    // Hands the first len pending bytes out as a stretch; once serial, pending was fed whole.
    const auto submit = [&](std::size_t len, bool last) {
        while (!serial && inFlight.size() >= pool->MaxInFlight())
            if (const InflateEnd end = collect(); end != InflateEnd::Done) return end;
        if (serial) return InflateEnd::Done;
        auto s = std::make_shared<Stretch>();
        s->in.reserve(len + sizeof kFinalEmpty);
        s->in.insert(s->in.end(), pending.data(), pending.data() + len);
        s->last = last;
        if (!spare.empty()) {
            s->out = std::move(spare.back());
            spare.pop_back();
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(len));
        pool->Submit(s);
        inFlight.push_back(std::move(s));
        return InflateEnd::Done;
    };

    std::optional<ReadAhead> ahead;
    if (pieces) ahead.emplace(read);
    Chunk chunk;
    for (;;) {
        if (!ahead && !chunk.data) chunk.data.reset(new unsigned char[kReadChunk]);
        const std::int64_t n = ahead ? ahead->Next(chunk) : read(chunk.data.get(), kReadChunk);
        if (n < 0) return out.Result(InflateEnd::ReadFailed);
        if (n == 0) break;
        const auto got = static_cast<std::size_t>(n);
        const unsigned char* bytes = chunk.data.get();
        if (serial) {
            if (const InflateEnd end = serial->Feed(bytes, got); end != InflateEnd::Done) return out.Result(end);
            continue;
        }
        // Marks are looked for from where the last search ended (one may lie across), and never so
        // early that the stretch would be shorter than kMinStretch.
        constexpr std::size_t kEarliest = kMinStretch - sizeof kPieceEnd;
        std::size_t from = std::max(pending.size() >= 3 ? pending.size() - 3 : 0, kEarliest);
        pending.insert(pending.end(), bytes, bytes + got);
        for (;;) {
            if (from >= pending.size()) break;
            const auto at = std::search(pending.begin() + static_cast<std::ptrdiff_t>(from), pending.end(),
                                        std::begin(kPieceEnd), std::end(kPieceEnd));
            if (at == pending.end()) break;
            const std::size_t cut = static_cast<std::size_t>(at - pending.begin()) + sizeof kPieceEnd;
            if (const InflateEnd end = submit(cut, false); end != InflateEnd::Done) return out.Result(end);
            if (serial) break;
            from = kEarliest;
        }
        if (!serial && pending.size() > kMaxStretch) {
            InflateEnd end = InflateEnd::Done;
            while (!serial && end == InflateEnd::Done && !inFlight.empty()) end = collect();
            if (end == InflateEnd::Done && !serial) end = goSerial();
            if (end != InflateEnd::Done) return out.Result(end);
        }
    }
    if (!serial) {
        // A stream ends in a final block: never right after a piece's end, never empty.
        const bool lastStretch = !pending.empty();
        if (lastStretch)
            if (const InflateEnd end = submit(pending.size(), true); end != InflateEnd::Done) return out.Result(end);
        while (!serial && !inFlight.empty())
            if (const InflateEnd end = collect(); end != InflateEnd::Done) return out.Result(end);
        if (!serial) return out.Result(lastStretch ? InflateEnd::Done : InflateEnd::BadData);
    }
    return out.Result(serial->Finish());
}

}  // namespace qwyn::zip::detail
