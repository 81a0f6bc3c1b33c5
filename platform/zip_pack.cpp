// The standard packer.
//
// libzip 1.7 stores an entry instead of deflating it only when the whole file fits its first 8 KiB
// read buffer; a larger incompressible file would come out deflated and bigger than the file. So
// each file is deflated here first (libdeflate, level 6, raw Deflate as ZIP wants it, in pieces on
// all cores) into an unnamed scratch file beside the archive, which tells whether Deflate pays;
// libzip then gets either the deflated data, marked as such so that it only encrypts it, or the
// file itself to store.

#include "platform/unique_fd.hpp"
#include "platform/zip.hpp"
#include "platform/zip_detail.hpp"
#include "platform/cp1252.hpp"

#include <libdeflate.h>
#include <zip.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <thread>
#include <utility>

namespace qwyn::zip {

using detail::kDeflatePiece;
using detail::LibzipText;
using detail::Quoted;
using detail::SystemText;

namespace {

constexpr int kDeflateLevel = 6;             // "normal"; the flag bits libzip writes (0) say so too
constexpr std::uint64_t kReportStep = 1 << 20;

std::string CannotRead(const std::filesystem::path& file, int err) {
    return "The file " + Quoted(file) + " cannot be read: " + SystemText(err) + ".";
}
std::string CannotWrite(const std::filesystem::path& archive, const std::string& why) {
    return "The archive " + Quoted(archive) + " cannot be written: " + why + ".";
}
std::string Changed(const std::filesystem::path& file) {
    return "The file " + Quoted(file) + " changed while it was being packed.";
}

// Byte counts to the caller, at most about once per MiB.
class Meter {
public:
    Meter(const PackProgress& progress, std::uint64_t total) : progress_(progress), total_(total) {}
    void Add(std::uint64_t n) {
        done_ += n;
        if (done_ - reported_ >= kReportStep) Report();
    }
    void SetTotal(std::uint64_t total) { total_ = std::max(total, done_); }
    void Finish() {
        total_ = std::max(total_, done_);
        done_ = total_;
        if (reported_ != done_ || !any_) Report();
    }
    std::uint64_t Done() const { return done_; }

private:
    void Report() {
        reported_ = done_;
        any_ = true;
        if (progress_) progress_(std::min(done_, total_), total_);
    }
    const PackProgress& progress_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    std::uint64_t reported_ = 0;
    bool any_ = false;
};

void PwriteAll(int fd, const unsigned char* data, std::size_t n, off_t at, const std::filesystem::path& archive) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, data, n, at);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw ZipError(CannotWrite(archive, SystemText(errno)));
        }
        data += w;
        n -= static_cast<std::size_t>(w);
        at += w;
    }
}

// Scratch space for deflated data: an unnamed file in the archive's folder, so it needs no cleanup
// even when the process dies, and lies on the disk the archive goes to.
UniqueFd OpenScratch(const std::filesystem::path& dir, const std::filesystem::path& archive) {
    UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    // File systems without O_TMPFILE: a named file, unlinked at once.
    std::string tmpl = (dir / ".qwyn-pack-XXXXXX").string();
    fd.Reset(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd) throw ZipError(CannotWrite(archive, SystemText(errno)));
    ::unlink(tmpl.c_str());
    return fd;
}

// The archive's temporary name in its folder; removed unless it was renamed into place.
class TempArchive {
public:
    TempArchive(const std::filesystem::path& dir, const std::filesystem::path& archive) {
        std::random_device rd;
        std::mt19937 gen(rd());
        static constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::uniform_int_distribution<int> pick(0, 35);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string suffix(".");
            for (int i = 0; i < 8; ++i) suffix += kAlnum[pick(gen)];
            const auto candidate = dir / ("." + archive.filename().string() + suffix);
            // Owner-only from the start, whatever the umask: it holds a household's finances.
            // libzip's output takes this file's mode.
            UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd) {
                path_ = candidate;
                if (::fchmod(fd.Get(), 0600) != 0) throw ZipError(CannotWrite(archive, SystemText(errno)));
                return;
            }
            if (errno != EEXIST) throw ZipError(CannotWrite(archive, SystemText(errno)));
        }
        throw ZipError(CannotWrite(archive, "no temporary name is free"));
    }
    ~TempArchive() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempArchive(const TempArchive&) = delete;
    TempArchive& operator=(const TempArchive&) = delete;
    const std::filesystem::path& Path() const { return path_; }

    // Flushes the finished archive to disk and puts it in place of `archive`.
    void Commit(const std::filesystem::path& archive, const std::filesystem::path& dir) {
        UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || ::fsync(fd.Get()) != 0) throw ZipError(CannotWrite(archive, SystemText(errno)));
        fd.Close();
        if (::rename(path_.c_str(), archive.c_str()) != 0) throw ZipError(CannotWrite(archive, SystemText(errno)));
        path_.clear();
        UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (d) ::fsync(d.Get());  // the rename itself; the data is safe either way
    }

private:
    std::filesystem::path path_;
};

// ---- Deflate in pieces on all cores ----
//
// A file is cut into pieces of kDeflatePiece bytes, each deflated on its own (libdeflate, level 6,
// raw Deflate) by a pool of worker threads. libdeflate always ends its output with a final block;
// every piece but a file's last gets its final flag cleared and an empty stored block appended, so
// it ends on a byte boundary and the pieces join into one valid stream, the way a sync flush ends
// a piece in the parallel gzip tools. Pieces start without the previous 32 KiB as dictionary:
// at this piece size that costs well under one per mille of the archive.

struct Piece {
    std::unique_ptr<unsigned char[]> in;
    std::size_t inLen = 0;
    std::unique_ptr<unsigned char[]> out;
    std::size_t outLen = 0;
    bool last = false;
    std::uint32_t crc = 0;
    bool ok = false;
    bool done = false;  // guarded by the pool's mutex
};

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

// Turns a complete Deflate stream into one that goes on: the final flag cleared, then an empty
// stored block, which ends on a byte boundary. `out` has room for 5 more bytes.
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

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

class DeflatePool {
public:
    DeflatePool() {
        const unsigned cores = std::max(1u, std::min(std::thread::hardware_concurrency(), 4u));
        // Two pieces per worker keep every core busy while the finished ones are written.
        maxInFlight_ = 2 * cores;
        for (unsigned i = 0; i < cores; ++i) threads_.emplace_back([this] { Work(); });
    }
    ~DeflatePool() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            queue_.clear();  // nobody waits for what was not begun
        }
        work_.notify_all();
        for (auto& t : threads_) t.join();
    }
    DeflatePool(const DeflatePool&) = delete;
    DeflatePool& operator=(const DeflatePool&) = delete;

    std::size_t MaxInFlight() const { return maxInFlight_; }

    void Submit(const std::shared_ptr<Piece>& piece) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(piece);
        }
        work_.notify_one();
    }
    void Wait(const Piece& piece) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return piece.done; });
    }

private:
    void Work() {
        std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(kDeflateLevel));
        for (;;) {
            std::shared_ptr<Piece> piece;
            {
                std::unique_lock lock(mutex_);
                work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                if (queue_.empty()) return;
                piece = std::move(queue_.front());
                queue_.pop_front();
            }
            Compress(c.get(), *piece);
            {
                std::lock_guard lock(mutex_);
                piece->done = true;
            }
            done_.notify_all();
        }
    }

    static void Compress(libdeflate_compressor* c, Piece& p) {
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

    std::size_t maxInFlight_ = 2;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<std::shared_ptr<Piece>> queue_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// One source file after the first pass.
struct Prepared {
    PackEntry entry;
    std::uint64_t size = 0;
    time_t mtime = 0;
    std::uint32_t crc = 0;
    bool deflated = false;
    std::uint64_t scratchOffset = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t PayloadSize() const { return deflated ? compressedSize : size; }
};

// Reads up to `want` bytes; fewer only at the end of the file.
std::size_t ReadFull(int fd, unsigned char* buf, std::size_t want, const std::filesystem::path& file) {
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(fd, buf + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ZipError(CannotRead(file, errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Feeds one entry's data to libzip while it writes the archive: the deflated data from the scratch
// file, or the file itself (read again, and checked against the first pass) when it is stored.
class EntrySource {
public:
    EntrySource(const Prepared& p, int scratch, Meter& meter, std::exception_ptr& failure)
        : p_(p), scratch_(scratch), meter_(meter), failure_(failure) {
        zip_error_init(&error_);
    }
    ~EntrySource() { zip_error_fini(&error_); }
    EntrySource(const EntrySource&) = delete;
    EntrySource& operator=(const EntrySource&) = delete;

    static zip_int64_t Callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<EntrySource*>(self)->Handle(data, len, cmd);
    }

private:
    zip_int64_t Fail(std::exception_ptr e) {
        if (!failure_) failure_ = std::move(e);
        zip_error_set(&error_, ZIP_ER_CANCELLED, 0);
        return -1;
    }

    zip_int64_t Handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            pos_ = 0;
            crc_ = crc32(0L, Z_NULL, 0);
            if (!p_.deflated && p_.size > 0) {
                file_.Reset(::open(p_.entry.sourceFile.c_str(), O_RDONLY | O_CLOEXEC));
                if (!file_) return Fail(std::make_exception_ptr(ZipError(CannotRead(p_.entry.sourceFile, errno))));
            }
            return 0;
        case ZIP_SOURCE_READ:
            try {
                return Read(static_cast<unsigned char*>(data), len);
            } catch (...) {
                return Fail(std::current_exception());
            }
        case ZIP_SOURCE_CLOSE:
            file_.Reset();
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
            if (!st) return -1;
            zip_stat_init(st);
            st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
            st->size = p_.size;
            // The encryption header's check byte comes from this time, as does the entry's time.
            st->mtime = p_.mtime;
            st->encryption_method = ZIP_EM_NONE;
            if (p_.deflated) {
                st->valid |= ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC;
                st->comp_method = ZIP_CM_DEFLATE;
                st->comp_size = p_.compressedSize;
                st->crc = p_.crc;
            } else {
                st->comp_method = ZIP_CM_STORE;
            }
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error_, data, len);
        case ZIP_SOURCE_FREE:
            return 0;  // owned by Pack
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    zip_int64_t Read(unsigned char* data, zip_uint64_t len) {
        const std::uint64_t payload = p_.PayloadSize();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, payload - pos_));
        std::size_t got = 0;
        const int fd = p_.deflated ? scratch_ : file_.Get();
        const std::uint64_t base = p_.deflated ? p_.scratchOffset : 0;
        while (got < want) {
            const ssize_t n = ::pread(fd, data + got, want - got, static_cast<off_t>(base + pos_ + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw ZipError(CannotRead(p_.deflated ? std::filesystem::path("scratch") : p_.entry.sourceFile, errno));
            }
            if (n == 0) throw ZipError(Changed(p_.entry.sourceFile));  // it shrank
            got += static_cast<std::size_t>(n);
        }
        if (!p_.deflated) {
            crc_ = crc32(crc_, data, static_cast<uInt>(got));
            if (pos_ + got == payload && crc_ != p_.crc) throw ZipError(Changed(p_.entry.sourceFile));
        }
        pos_ += got;
        meter_.Add(got);
        return static_cast<zip_int64_t>(got);
    }

    const Prepared& p_;
    int scratch_;
    Meter& meter_;
    std::exception_ptr& failure_;
    zip_error_t error_;
    UniqueFd file_;
    std::uint64_t pos_ = 0;
    uLong crc_ = 0;
};

struct ArchiveDiscard {
    void operator()(::zip* za) const { zip_discard(za); }
};

// Compresses the added files in order on a thread of its own, the pieces on the pool, into the
// scratch file; Finish then has libzip encrypt and write the entries.
class PieceJob final : public PackJob {
public:
    PieceJob(const std::filesystem::path& archive, const std::string& password, Encryption encryption)
        : archive_(archive),
          password_(password),
          method_(encryption == Encryption::Aes256 ? ZIP_EM_AES_256 : ZIP_EM_TRAD_PKWARE),
          dir_(archive.has_parent_path() ? archive.parent_path() : std::filesystem::path(".")) {
        if (password.empty() || password.find('\0') != std::string::npos)
            throw ZipError(CannotWrite(archive, "the archive password is empty or invalid"));
        if (!zip_encryption_method_supported(method_, 1))
            throw ZipError(CannotWrite(archive, "this build cannot encrypt with AES"));
        struct stat old {};
        const bool replacing = ::stat(archive.c_str(), &old) == 0;
        if (replacing && S_ISDIR(old.st_mode)) throw ZipError(CannotWrite(archive, "it is a folder"));
        temp_ = std::make_unique<TempArchive>(dir_, archive);
        // libzip gives its output the mode of the file it replaces: keep the old archive's.
        if (replacing && S_ISREG(old.st_mode)) ::chmod(temp_->Path().c_str(), old.st_mode & 07777);
        scratch_ = OpenScratch(dir_, archive);
        feeder_ = std::thread([this] { Feed(); });
    }

    ~PieceJob() override {
        {
            std::lock_guard lock(mutex_);
            cancel_ = true;
            closed_ = true;
        }
        wake_.notify_all();
        if (feeder_.joinable()) feeder_.join();
    }

    void Add(const PackEntry& entry) override {
        if (BareEntryName(entry.entryName) != entry.entryName)
            throw ZipError(CannotWrite(archive_, "\"" + entry.entryName + "\" is not a plain file name"));
        if (!names_.insert(entry.entryName).second)
            throw ZipError(CannotWrite(archive_, "two files would be stored as \"" + entry.entryName + "\""));
        struct stat st {};
        if (::stat(entry.sourceFile.c_str(), &st) != 0) throw ZipError(CannotRead(entry.sourceFile, errno));
        sourceBytes_ += static_cast<std::uint64_t>(st.st_size);
        std::lock_guard lock(mutex_);
        if (failure_) std::rethrow_exception(failure_);
        pending_.push_back(entry);
        wake_.notify_all();
    }

    void Finish(const PackProgress& progress) override;

private:
    void Feed();
    void Prepare(Prepared& p);
    void Collect(std::deque<std::shared_ptr<Piece>>& inFlight, Prepared& p, uLong& crc);
    bool Cancelled() {
        std::lock_guard lock(mutex_);
        return cancel_;
    }

    std::filesystem::path archive_;
    std::string password_;
    zip_uint16_t method_;
    std::filesystem::path dir_;
    std::set<std::string> names_;
    std::uint64_t sourceBytes_ = 0;
    std::unique_ptr<TempArchive> temp_;
    UniqueFd scratch_;
    std::uint64_t scratchEnd_ = 0;  // the feeder's

    std::mutex mutex_;
    std::condition_variable wake_;  // both ways: new entries for the feeder, progress for Finish
    std::deque<PackEntry> pending_;
    std::vector<Prepared> prepared_;
    std::uint64_t bytesDone_ = 0;
    bool closed_ = false;
    bool cancel_ = false;
    bool fed_ = false;
    std::exception_ptr failure_;

    DeflatePool pool_;  // before the feeder, which uses it
    std::thread feeder_;
};

void PieceJob::Feed() {
    try {
        for (;;) {
            Prepared p;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return cancel_ || closed_ || !pending_.empty(); });
                if (cancel_) return;
                if (pending_.empty()) break;
                p.entry = std::move(pending_.front());
                pending_.pop_front();
            }
            Prepare(p);
            std::lock_guard lock(mutex_);
            prepared_.push_back(std::move(p));
        }
    } catch (...) {
        std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
    }
    {
        std::lock_guard lock(mutex_);
        fed_ = true;
    }
    wake_.notify_all();
}

// Reads the file once: its CRC, and its deflated form appended to the scratch file. Keeps the
// deflated form only when it is smaller than the file.
void PieceJob::Prepare(Prepared& p) {
    const auto& file = p.entry.sourceFile;
    UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) throw ZipError(CannotRead(file, errno));
    struct stat st {};
    if (::fstat(in.Get(), &st) != 0) throw ZipError(CannotRead(file, errno));
    if (!S_ISREG(st.st_mode)) throw ZipError("The file " + Quoted(file) + " is not a plain file.");
    ::posix_fadvise(in.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    p.mtime = st.st_mtime;
    p.scratchOffset = scratchEnd_;

    auto read = [&] {
        auto piece = std::make_shared<Piece>();
        piece->in.reset(new unsigned char[kDeflatePiece]);
        piece->inLen = ReadFull(in.Get(), piece->in.get(), kDeflatePiece, file);
        p.size += piece->inLen;
        return piece;
    };
    std::deque<std::shared_ptr<Piece>> inFlight;
    uLong crc = crc32(0L, Z_NULL, 0);
    // One piece read ahead tells whether the one before it is the file's last.
    std::shared_ptr<Piece> next = read();
    while (next->inLen > 0) {
        if (Cancelled()) return;
        std::shared_ptr<Piece> piece = std::move(next);
        next = piece->inLen < kDeflatePiece ? std::make_shared<Piece>() : read();
        piece->last = next->inLen == 0;
        while (inFlight.size() >= pool_.MaxInFlight()) Collect(inFlight, p, crc);
        pool_.Submit(piece);
        inFlight.push_back(std::move(piece));
    }
    while (!inFlight.empty()) Collect(inFlight, p, crc);
    p.crc = static_cast<std::uint32_t>(crc);
    p.deflated = p.size > 0 && p.compressedSize < p.size;
    if (p.deflated) {
        scratchEnd_ += p.compressedSize;
    } else if (p.compressedSize > 0) {
        ::ftruncate(scratch_.Get(), static_cast<off_t>(scratchEnd_));  // give the space back early
    }
}

// Waits for the oldest piece and appends it.
void PieceJob::Collect(std::deque<std::shared_ptr<Piece>>& inFlight, Prepared& p, uLong& crc) {
    std::shared_ptr<Piece> piece = std::move(inFlight.front());
    inFlight.pop_front();
    pool_.Wait(*piece);
    if (!piece->ok) throw ZipError(CannotWrite(archive_, "the compressor failed"));
    PwriteAll(scratch_.Get(), piece->out.get(), piece->outLen,
              static_cast<off_t>(p.scratchOffset + p.compressedSize), archive_);
    p.compressedSize += piece->outLen;
    crc = crc32_combine(crc, piece->crc, static_cast<z_off_t>(piece->inLen));
    {
        std::lock_guard lock(mutex_);
        bytesDone_ += piece->inLen;
    }
    wake_.notify_all();
}

void PieceJob::Finish(const PackProgress& progress) {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    wake_.notify_all();
    if (names_.empty()) throw ZipError(CannotWrite(archive_, "there are no files to put into it"));

    // The feeder's progress, told on this thread in steps no larger than the meter's.
    Meter meter(progress, 2 * sourceBytes_);
    std::uint64_t told = 0;
    for (bool fed = false; !fed;) {
        std::uint64_t done;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return fed_ || bytesDone_ != told; });
            if (failure_) std::rethrow_exception(failure_);
            done = bytesDone_;
            fed = fed_;
        }
        while (told < done) {
            const std::uint64_t step = std::min(done - told, kReportStep);
            meter.Add(step);
            told += step;
        }
    }
    feeder_.join();

    std::uint64_t payload = 0;
    for (const auto& p : prepared_) payload += p.PayloadSize();
    meter.SetTotal(meter.Done() + payload);

    // Sources outlive the archive handle (declared first, destroyed last).
    std::exception_ptr failure;
    std::vector<std::unique_ptr<EntrySource>> sources;
    int code = 0;
    errno = 0;
    std::unique_ptr<::zip, ArchiveDiscard> za(zip_open(temp_->Path().c_str(), ZIP_TRUNCATE, &code));
    if (!za) throw ZipError(CannotWrite(archive_, LibzipText(code, errno)));
    auto check = [&](bool ok) {
        if (!ok) throw ZipError(CannotWrite(archive_, zip_strerror(za.get())));
    };
    for (const auto& p : prepared_) {
        sources.push_back(std::make_unique<EntrySource>(p, scratch_.Get(), meter, failure));
        zip_source_t* src = zip_source_function(za.get(), &EntrySource::Callback, sources.back().get());
        check(src != nullptr);
        const std::string name = cp1252::ToUtf8(p.entry.entryName);
        const zip_int64_t index = zip_file_add(za.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) zip_source_free(src);
        check(index >= 0);
        const auto i = static_cast<zip_uint64_t>(index);
        if (!p.deflated) check(zip_set_file_compression(za.get(), i, ZIP_CM_STORE, 0) == 0);
        check(zip_file_set_encryption(za.get(), i, method_, password_.c_str()) == 0);
        // A plain file, readable by its owner and others, as a ZIP tool on Unix would record it.
        check(zip_file_set_external_attributes(za.get(), i, 0, ZIP_OPSYS_UNIX, (0100644u << 16) | 0x20u) == 0);
    }
    if (zip_close(za.get()) != 0) {
        if (failure) std::rethrow_exception(failure);
        check(false);
    }
    za.release();  // zip_close freed it
    meter.Finish();
    temp_->Commit(archive_, dir_);
}

class PiecePacker final : public Packer {
public:
    void Pack(const std::filesystem::path& archive, const std::vector<PackEntry>& entries, const std::string& password,
              const PackProgress& progress, Encryption encryption = Encryption::Traditional) override {
        auto job = Start(archive, password, encryption);
        for (const auto& e : entries) job->Add(e);
        job->Finish(progress);
    }
    std::unique_ptr<PackJob> Start(const std::filesystem::path& archive, const std::string& password,
                                   Encryption encryption = Encryption::Traditional) override {
        return std::make_unique<PieceJob>(archive, password, encryption);
    }
};

// The job of a packer that only packs whole lists.
class CollectingJob final : public PackJob {
public:
    CollectingJob(Packer& packer, std::filesystem::path archive, std::string password, Encryption encryption)
        : packer_(packer), archive_(std::move(archive)), password_(std::move(password)), encryption_(encryption) {}
    void Add(const PackEntry& entry) override { entries_.push_back(entry); }
    void Finish(const PackProgress& progress) override {
        packer_.Pack(archive_, entries_, password_, progress, encryption_);
    }

private:
    Packer& packer_;
    std::filesystem::path archive_;
    std::string password_;
    Encryption encryption_;
    std::vector<PackEntry> entries_;
};

}  // namespace

std::unique_ptr<PackJob> Packer::Start(const std::filesystem::path& archive, const std::string& password,
                                       Encryption encryption) {
    return std::make_unique<CollectingJob>(*this, archive, password, encryption);
}

std::unique_ptr<Packer> MakePacker() { return std::make_unique<PiecePacker>(); }

}  // namespace qwyn::zip
