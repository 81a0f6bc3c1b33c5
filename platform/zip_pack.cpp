// The libzip packer.
//
// libzip 1.7 stores an entry instead of deflating it only when the whole file fits its first 8 KiB
// read buffer; a larger incompressible file would come out deflated and bigger than the file. So
// each file is deflated here first (zlib, level 6, raw Deflate as ZIP wants it) into an unnamed
// scratch file beside the archive, which tells whether Deflate pays; libzip then gets either the
// deflated data, marked as such so that it only encrypts it, or the file itself to store.

#include "platform/unique_fd.hpp"
#include "platform/zip.hpp"
#include "platform/zip_detail.hpp"
#include "platform/cp1252.hpp"

#include <zip.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <new>
#include <random>
#include <set>
#include <utility>

namespace qwyn::zip {

using detail::LibzipText;
using detail::Quoted;
using detail::SystemText;

namespace {

constexpr std::size_t kChunk = 256 * 1024;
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
            // 0666 under the umask, as a new file would get.
            UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (fd) {
                path_ = candidate;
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

struct Deflater {
    z_stream z{};
    Deflater() {
        if (deflateInit2(&z, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::bad_alloc();
    }
    ~Deflater() { deflateEnd(&z); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
};

// One source file after the first pass.
struct Prepared {
    const PackEntry* entry = nullptr;
    std::uint64_t size = 0;
    time_t mtime = 0;
    std::uint32_t crc = 0;
    bool deflated = false;
    std::uint64_t scratchOffset = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t PayloadSize() const { return deflated ? compressedSize : size; }
};

// Reads the file once: its CRC, and its deflated form appended to the scratch file. Keeps the
// deflated form only when it is smaller than the file.
Prepared Prepare(const PackEntry& entry, int scratch, std::uint64_t& scratchEnd, const std::filesystem::path& archive,
                 Meter& meter) {
    const auto& file = entry.sourceFile;
    UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) throw ZipError(CannotRead(file, errno));
    struct stat st {};
    if (::fstat(in.Get(), &st) != 0) throw ZipError(CannotRead(file, errno));
    if (!S_ISREG(st.st_mode)) throw ZipError("The file " + Quoted(file) + " is not a plain file.");
    ::posix_fadvise(in.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    Prepared p;
    p.entry = &entry;
    p.mtime = st.st_mtime;
    p.scratchOffset = scratchEnd;
    Deflater d;
    std::vector<unsigned char> inBuf(kChunk), outBuf(kChunk);
    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t out = 0;
    bool eof = false;
    while (!eof) {
        ssize_t n;
        do n = ::read(in.Get(), inBuf.data(), inBuf.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) throw ZipError(CannotRead(file, errno));
        eof = n == 0;
        crc = crc32(crc, inBuf.data(), static_cast<uInt>(n));
        p.size += static_cast<std::uint64_t>(n);
        d.z.next_in = inBuf.data();
        d.z.avail_in = static_cast<uInt>(n);
        do {
            d.z.next_out = outBuf.data();
            d.z.avail_out = static_cast<uInt>(outBuf.size());
            const int rc = deflate(&d.z, eof ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_ERROR) throw ZipError(CannotWrite(archive, "the compressor failed"));
            const std::size_t have = outBuf.size() - d.z.avail_out;
            // Once the deflated data outgrows the file it will be stored: no need to keep it.
            if (out + have <= p.size + kChunk)
                PwriteAll(scratch, outBuf.data(), have, static_cast<off_t>(p.scratchOffset + out), archive);
            out += have;
        } while (d.z.avail_out == 0);
        meter.Add(static_cast<std::uint64_t>(n));
    }
    p.crc = static_cast<std::uint32_t>(crc);
    p.compressedSize = out;
    p.deflated = p.size > 0 && out < p.size;
    if (p.deflated) {
        scratchEnd += out;
    } else if (out > 0) {
        ::ftruncate(scratch, static_cast<off_t>(scratchEnd));  // give the space back early
    }
    return p;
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
                file_.Reset(::open(p_.entry->sourceFile.c_str(), O_RDONLY | O_CLOEXEC));
                if (!file_) return Fail(std::make_exception_ptr(ZipError(CannotRead(p_.entry->sourceFile, errno))));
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
                throw ZipError(CannotRead(p_.deflated ? std::filesystem::path("scratch") : p_.entry->sourceFile, errno));
            }
            if (n == 0) throw ZipError(Changed(p_.entry->sourceFile));  // it shrank
            got += static_cast<std::size_t>(n);
        }
        if (!p_.deflated) {
            crc_ = crc32(crc_, data, static_cast<uInt>(got));
            if (pos_ + got == payload && crc_ != p_.crc) throw ZipError(Changed(p_.entry->sourceFile));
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

class LibzipPacker final : public Packer {
public:
    void Pack(const std::filesystem::path& archive, const std::vector<PackEntry>& entries, const std::string& password,
              const PackProgress& progress) override;
};

void LibzipPacker::Pack(const std::filesystem::path& archive, const std::vector<PackEntry>& entries,
                        const std::string& password, const PackProgress& progress) {
    if (password.empty() || password.find('\0') != std::string::npos)
        throw ZipError(CannotWrite(archive, "the archive password is empty or invalid"));
    if (entries.empty()) throw ZipError(CannotWrite(archive, "there are no files to put into it"));
    std::set<std::string> names;
    for (const auto& e : entries) {
        if (BareEntryName(e.entryName) != e.entryName)
            throw ZipError(CannotWrite(archive, "\"" + e.entryName + "\" is not a plain file name"));
        if (!names.insert(e.entryName).second)
            throw ZipError(CannotWrite(archive, "two files would be stored as \"" + e.entryName + "\""));
    }

    std::uint64_t sourceBytes = 0;
    for (const auto& e : entries) {
        struct stat st {};
        if (::stat(e.sourceFile.c_str(), &st) != 0) throw ZipError(CannotRead(e.sourceFile, errno));
        sourceBytes += static_cast<std::uint64_t>(st.st_size);
    }

    const std::filesystem::path dir = archive.has_parent_path() ? archive.parent_path() : std::filesystem::path(".");
    struct stat old {};
    const bool replacing = ::stat(archive.c_str(), &old) == 0;
    if (replacing && S_ISDIR(old.st_mode)) throw ZipError(CannotWrite(archive, "it is a folder"));

    TempArchive temp(dir, archive);
    // libzip gives its output the mode of the file it replaces: keep the old archive's.
    if (replacing && S_ISREG(old.st_mode)) ::chmod(temp.Path().c_str(), old.st_mode & 07777);
    UniqueFd scratch = OpenScratch(dir, archive);

    Meter meter(progress, 2 * sourceBytes);
    std::vector<Prepared> prepared;
    prepared.reserve(entries.size());
    std::uint64_t scratchEnd = 0;
    for (const auto& e : entries) prepared.push_back(Prepare(e, scratch.Get(), scratchEnd, archive, meter));
    std::uint64_t payload = 0;
    for (const auto& p : prepared) payload += p.PayloadSize();
    meter.SetTotal(meter.Done() + payload);

    // Sources outlive the archive handle (declared first, destroyed last).
    std::exception_ptr failure;
    std::vector<std::unique_ptr<EntrySource>> sources;
    int code = 0;
    errno = 0;
    std::unique_ptr<::zip, ArchiveDiscard> za(zip_open(temp.Path().c_str(), ZIP_TRUNCATE, &code));
    if (!za) throw ZipError(CannotWrite(archive, LibzipText(code, errno)));
    auto check = [&](bool ok) {
        if (!ok) throw ZipError(CannotWrite(archive, zip_strerror(za.get())));
    };
    for (const auto& p : prepared) {
        sources.push_back(std::make_unique<EntrySource>(p, scratch.Get(), meter, failure));
        zip_source_t* src = zip_source_function(za.get(), &EntrySource::Callback, sources.back().get());
        check(src != nullptr);
        const std::string name = cp1252::ToUtf8(p.entry->entryName);
        const zip_int64_t index = zip_file_add(za.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) zip_source_free(src);
        check(index >= 0);
        const auto i = static_cast<zip_uint64_t>(index);
        if (!p.deflated) check(zip_set_file_compression(za.get(), i, ZIP_CM_STORE, 0) == 0);
        check(zip_file_set_encryption(za.get(), i, ZIP_EM_TRAD_PKWARE, password.c_str()) == 0);
        // A plain file, readable by its owner and others, as a ZIP tool on Unix would record it.
        check(zip_file_set_external_attributes(za.get(), i, 0, ZIP_OPSYS_UNIX, (0100644u << 16) | 0x20u) == 0);
    }
    if (zip_close(za.get()) != 0) {
        if (failure) std::rethrow_exception(failure);
        check(false);
    }
    za.release();  // zip_close freed it
    meter.Finish();
    temp.Commit(archive, dir);
}

}  // namespace

std::unique_ptr<Packer> MakePacker() { return std::make_unique<LibzipPacker>(); }

}  // namespace qwyn::zip
