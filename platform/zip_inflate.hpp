#pragma once
// Inflating an entry's Deflate stream, in pieces on all cores where the stream allows; for the
// archive reader, not part of the archive interface.
//
// The standard packer's streams are pieces deflated on their own, each but the last ending in an
// empty stored block (00 00 FF FF on a byte boundary). Every such pattern is taken for the start
// of a piece and the stretches between them are inflated at once, each on a thread of the pool.
// The guess is checked: a stretch must inflate without error, using exactly its bytes and no data
// from before it. When one does not (another tool's stream, a pattern inside compressed data, a
// piece too large), inflating goes on from that point one block after another on the calling
// thread with the last 32 KiB as dictionary, so any valid stream comes out the same, only slower.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace qwyn::zip::detail {

// Fills buf with up to `room` more bytes of the stream: the count, 0 at its end, or -1 for a
// failure of the source (the caller asks the source why).
using StreamRead = std::function<std::int64_t(unsigned char* buf, std::size_t room)>;
// Takes the next inflated bytes; false refuses them (more than the caller allows).
using StreamWrite = std::function<bool(const unsigned char* data, std::size_t n)>;

enum class InflateEnd {
    Done,        // the whole stream, and nothing after it
    BadData,     // not a valid Deflate stream, cut short, or data after its end
    ReadFailed,  // the source failed
    Refused,     // the writer refused
};

struct Inflated {
    InflateEnd end = InflateEnd::Done;
    std::uint64_t size = 0;  // bytes written
    std::uint32_t crc = 0;   // CRC-32 of them
};

// `pieces` false (small entries) inflates on the calling thread only. Throws std::bad_alloc, and
// what read or write threw.
Inflated InflateStream(const StreamRead& read, const StreamWrite& write, bool pieces);

}  // namespace qwyn::zip::detail
