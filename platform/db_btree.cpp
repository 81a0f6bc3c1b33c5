/*
 * Reads an index b-tree of a SQLite-format file directly from its pages and orders the values it
 * finds. The constructor checks the 100-byte file header and works out the page size, usable size,
 * text encoding and page count. Walk resets the visited-page map and the per-depth buffers, then
 * Node recurses in order: each interior cell's left child first, then that cell's own entry, then
 * the right-most child. Entry rebuilds each cell's payload, following overflow pages when needed,
 * and ParseRecord splits it into StoredValues for the visitor. CompareStored orders such values by
 * kind class and collation.
 */
#include "platform/db_btree.hpp"

#include "platform/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace qwyn::db::detail {

namespace {

// SQLite's cursors go no deeper.
constexpr int kMaxDepth = 20;

std::uint32_t Be16(const unsigned char* p) { return (std::uint32_t(p[0]) << 8) | p[1]; }
std::uint32_t Be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// SQLite's variable-length integer at p[at], within [0, end): 1 to 9 bytes, the ninth whole.
bool Varint(const unsigned char* p, std::size_t& at, std::size_t end, std::uint64_t& out) {
    // Each of the first eight bytes adds its low 7 bits and goes on only while its high bit is
    // set; a ninth byte adds all 8 bits, so 8*7+8 = 64 bits fit. For example, 0x81 0x00 gives
    // (1<<7)|0 = 128. False only when the bytes run past end.
    out = 0;
    for (int i = 0; i < 9; ++i) {
        if (at >= end) return false;
        const unsigned char b = p[at++];
        if (i == 8) {
            out = (out << 8) | b;
            return true;
        }
        out = (out << 7) | (b & 0x7f);
        if (!(b & 0x80)) return true;
    }
    return true;
}

// Bytes a serial type's value takes, or -1 for the two that are reserved.
std::int64_t SerialSize(std::uint64_t type) {
    // Types 1 to 6 are integers of 1, 2, 3, 4, 6 and 8 bytes, and 7 is an 8-byte real. Types 0, 8
    // and 9 (NULL and the constants 0 and 1) take no bytes, and 10 and 11 are the reserved ones.
    static constexpr int kFixed[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, -1, -1};
    if (type < 12) return kFixed[type];
    // From 12 on, even types are blobs and odd types are text of (type-12)/2 bytes: 18 is a 3-byte
    // blob, 19 is 3-byte text, 13 is empty text.
    return static_cast<std::int64_t>((type - 12) / 2);
}

StoredValue Decode(std::uint64_t type, const unsigned char* p) {
    StoredValue v;
    if (type == 0) return v;
    if (type == 8 || type == 9) {
        v.kind = StoredValue::Integer;
        v.i = type == 9;
        return v;
    }
    if (type <= 7) {
        const auto n = static_cast<std::size_t>(SerialSize(type));
        // Pre-filling with ones sign-extends a short integer: type 1 with byte 0xFF shifts into
        // all ones, which is -1. For the 8-byte types the fill is shifted out entirely.
        std::uint64_t u = (p[0] & 0x80) && type != 7 ? ~std::uint64_t(0) : 0;  // sign for integers
        for (std::size_t k = 0; k < n; ++k) u = (u << 8) | p[k];
        if (type == 7) {
            v.kind = StoredValue::Real;
            std::memcpy(&v.r, &u, sizeof v.r);
        } else {
            v.kind = StoredValue::Integer;
            v.i = static_cast<std::int64_t>(u);
        }
        return v;
    }
    // The view points into the record's buffer and is not copied, so it lives only as long as that
    // page or payload buffer.
    v.kind = type % 2 == 0 ? StoredValue::Blob : StoredValue::Text;
    v.bytes = std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(SerialSize(type)));
    return v;
}

// The record's fields, each exactly where its header says; header and body used up exactly.
bool ParseRecord(const unsigned char* rec, std::size_t n, std::vector<StoredValue>& out) {
    out.clear();
    std::size_t at = 0;
    std::uint64_t headerSize = 0;
    // The header size must at least cover its own varint and must fit in the record.
    if (!Varint(rec, at, n, headerSize) || headerSize < at || headerSize > n) return false;
    std::size_t body = static_cast<std::size_t>(headerSize);
    while (at < headerSize) {
        std::uint64_t type = 0;
        if (!Varint(rec, at, static_cast<std::size_t>(headerSize), type)) return false;
        const std::int64_t size = SerialSize(type);
        // A value must fit in the bytes left after the previous values, which also keeps body at
        // or below n.
        if (size < 0 || static_cast<std::uint64_t>(size) > n - body) return false;
        out.push_back(Decode(type, rec + body));
        body += static_cast<std::size_t>(size);
    }
    // Trailing header bytes or body bytes make the record invalid. Example: the bytes 3, 1, 13,
    // 0x05 hold header size 3, a 1-byte integer and empty text, and end with body == n == 4.
    return at == headerSize && body == n;
}

// sqlite3StrNICmp: ASCII letters folded, and a NUL in the first string ends the comparison.
int FoldedCompare(const unsigned char* a, const unsigned char* b, int n) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : int(c); };
    // The loop stops after n matched bytes, at a NUL in a, or at the first folded difference. Only
    // a full match leaves n at -1. Example: "abC" against "ABd" gives 'c' - 'd' = -1.
    while (n-- > 0 && *a != 0 && lower(*a) == lower(*b)) {
        ++a;
        ++b;
    }
    return n < 0 ? 0 : lower(*a) - lower(*b);
}

int BinaryCompare(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    // memcmp is skipped when either view is empty; ties on the common prefix are then settled by
    // length, shorter first.
    const int rc = n ? std::memcmp(a.data(), b.data(), n) : 0;
    return rc != 0 ? rc : (a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0);
}

int TextCompare(std::string_view a, std::string_view b, Collation coll) {
    switch (coll) {
    case Collation::Binary: return BinaryCompare(a, b);
    // Trailing spaces are dropped from both sides, so "a  " equals "a".
    case Collation::Rtrim:
        while (!a.empty() && a.back() == ' ') a.remove_suffix(1);
        while (!b.empty() && b.back() == ' ') b.remove_suffix(1);
        return BinaryCompare(a, b);
    case Collation::NoCase: {
        const int n = static_cast<int>(std::min(a.size(), b.size()));
        const int rc = FoldedCompare(reinterpret_cast<const unsigned char*>(a.data()),
                                     reinterpret_cast<const unsigned char*>(b.data()), n);
        return rc != 0 ? rc : (a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0);
    }
    }
    // Reached only by a Collation value outside the three that are handled.
    return BinaryCompare(a, b);
}

// An integer against a real, exactly: long double holds every 64-bit integer on this platform.
int IntRealCompare(std::int64_t i, double r) {
    const auto x = static_cast<long double>(i);
    const auto y = static_cast<long double>(r);
    return x < y ? -1 : x > y ? 1 : 0;
}

int Class(StoredValue::Kind k) {
    switch (k) {
    case StoredValue::Null: return 0;
    case StoredValue::Integer:
    // Integers and reals share one class, so they are compared by value across kinds rather than
    // by kind.
    case StoredValue::Real: return 1;
    case StoredValue::Text: return 2;
    case StoredValue::Blob: return 3;
    }
    return 0;
}

}  // namespace

int CompareStored(const StoredValue& a, const StoredValue& b, Collation coll) {
    const int ca = Class(a.kind), cb = Class(b.kind);
    if (ca != cb) return ca < cb ? -1 : 1;
    switch (ca) {
    case 0: return 0;
    case 1:
        if (a.kind == StoredValue::Integer && b.kind == StoredValue::Integer) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
        if (a.kind == StoredValue::Real && b.kind == StoredValue::Real) return a.r < b.r ? -1 : a.r > b.r ? 1 : 0;
        if (a.kind == StoredValue::Integer) return IntRealCompare(a.i, b.r);
        // The arguments are swapped here, so the result is negated to keep it a relative to b.
        return -IntRealCompare(b.i, a.r);
    case 2: return TextCompare(a.bytes, b.bytes, coll);
    default: return BinaryCompare(a.bytes, b.bytes);
    }
}

IndexPages::IndexPages(const std::filesystem::path& file)
    : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {
    const std::string name = file.filename().string();
    struct stat st {};
    // A failed open, a failed fstat and anything but a regular file all give the same error;
    // O_NOFOLLOW makes a symbolic link fail to open.
    if (!fd_ || ::fstat(fd_.Get(), &st) != 0 || !S_ISREG(st.st_mode)) throw DbError(name + " cannot be read");
    unsigned char header[100];
    if (::pread(fd_.Get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header, "SQLite format 3", 16) != 0)
        throw DbError(name + " is not a table file");
    // A stored value of 1 stands for 65536, which 16 bits cannot hold.
    pageSize_ = Be16(header + 16) == 1 ? 65536 : Be16(header + 16);
    // The page size must be a power of two from 512 to 65536, and the reserved bytes at header[20]
    // must leave at least 480 usable bytes.
    if (pageSize_ < 512 || pageSize_ > 65536 || (pageSize_ & (pageSize_ - 1)) != 0 || header[20] > pageSize_ - 480)
        throw DbError(name + " is not a table file");
    usable_ = pageSize_ - header[20];
    encoding_ = Be32(header + 56);
    // The page count comes from the file size, and a partial last page is dropped.
    pageCount_ = static_cast<std::uint64_t>(st.st_size) / pageSize_;
}

bool IndexPages::ReadPage(std::uint32_t pgno, std::vector<unsigned char>& into) {
    into.resize(pageSize_);
    // Pages are numbered from 1. Callers reject page 0 before this, because here it would wrap to
    // a huge offset.
    const auto offset = static_cast<off_t>((std::uint64_t(pgno) - 1) * pageSize_);
    std::size_t done = 0;
    while (done < pageSize_) {
        const ssize_t n = ::pread(fd_.Get(), into.data() + done, pageSize_ - done, offset + static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool IndexPages::Walk(std::uint32_t root, const Visitor& visit) {
    seen_.assign(pageCount_ + 1, 0);
    // Each depth has its own buffer because Node keeps reading its own page after a child's pages
    // are loaded at depth+1. The visited map is cleared for every walk.
    levels_.resize(kMaxDepth);
    return Node(root, 0, visit);
}

bool IndexPages::Node(std::uint32_t pgno, int depth, const Visitor& visit) {
    if (depth >= kMaxDepth || pgno == 0 || pgno > pageCount_ || seen_[pgno]) return false;
    seen_[pgno] = 1;
    std::vector<unsigned char>& page = levels_[static_cast<std::size_t>(depth)];
    if (!ReadPage(pgno, page)) return false;
    // Page 1 starts with the 100-byte file header, so its b-tree header follows it.
    const std::size_t hdr = pgno == 1 ? 100 : 0;
    const unsigned char* p = page.data();
    // 0x02 is an interior index page and 0x0a a leaf index page; any other page type fails the
    // walk.
    const bool interior = p[hdr] == 0x02;
    if (!interior && p[hdr] != 0x0a) return false;
    const std::size_t cells = Be16(p + hdr + 3);
    // The interior header is 12 bytes, with the right-most child at offset 8; the leaf header is 8
    // bytes. The 2-byte cell pointers follow the header.
    const std::size_t pointers = hdr + (interior ? 12 : 8);
    if (pointers + 2 * cells > usable_) return false;
    for (std::size_t c = 0; c < cells; ++c) {
        std::size_t at = Be16(p + pointers + 2 * c);
        if (at < pointers + 2 * cells || at >= usable_) return false;
        if (interior) {
            if (at + 4 > usable_) return false;
            // The left child's keys sort before this cell's entry, so visiting the child first
            // keeps the whole walk in tree order.
            if (!Node(Be32(p + at), depth + 1, visit)) return false;
            at += 4;
        }
        if (!Entry(p + at, usable_ - at, visit)) return false;
    }
    // The right-most child holds the keys after the last cell.
    return !interior || Node(Be32(p + hdr + 8), depth + 1, visit);
}

bool IndexPages::Entry(const unsigned char* cell, std::size_t room, const Visitor& visit) {
    std::size_t at = 0;
    std::uint64_t size = 0;
    // A payload larger than every usable byte in the file cannot be stored, so it is rejected
    // before any arithmetic.
    if (!Varint(cell, at, room, size) || size > pageCount_ * usable_) return false;
    // How much of the payload an index cell keeps on its page (SQLite's file format).
    const std::uint64_t maxLocal = (usable_ - 12) * 64 / 255 - 23, minLocal = (usable_ - 12) * 32 / 255 - 23;
    std::uint64_t local = size;
    if (size > maxLocal) {
        // Example with usable 4096: maxLocal is 1002 and minLocal is 489. A size of 5000 gives 489
        // + 4511 % 4092 = 908 bytes kept locally, leaving 4092 bytes, exactly one overflow page.
        const std::uint64_t surplus = minLocal + (size - minLocal) % (usable_ - 4);
        local = surplus <= maxLocal ? surplus : minLocal;
    }
    // The local bytes, plus the 4-byte first overflow page number when the payload spills, must
    // lie inside the cell's room.
    if (local > room - at || (local < size && local + 4 > room - at)) return false;
    const unsigned char* record = cell + at;
    if (local < size) {
        payload_.assign(cell + at, cell + at + local);
        std::uint32_t next = Be32(cell + at + local);
        while (payload_.size() < size) {
            // Each overflow page starts with the number of the next page, followed by usable-4
            // payload bytes. Overflow pages go into overflow_, never the level buffers, so the
            // page whose cells are being iterated stays intact.
            if (next == 0 || next > pageCount_ || seen_[next] || !ReadPage(next, overflow_)) return false;
            seen_[next] = 1;
            const std::size_t take = std::min<std::uint64_t>(usable_ - 4, size - payload_.size());
            payload_.insert(payload_.end(), overflow_.begin() + 4, overflow_.begin() + 4 + static_cast<std::ptrdiff_t>(take));
            next = Be32(overflow_.data());
        }
        // The chain must end exactly when the payload is complete.
        if (next != 0) return false;
        record = payload_.data();
    }
    // fields_ holds views into the page or into payload_, which stay valid only until the next
    // entry is read.
    return ParseRecord(record, static_cast<std::size_t>(size), fields_) && visit(fields_);
}

}  // namespace qwyn::db::detail
