// The standard packer.
//
// libzip 1.7 stores an entry instead of deflating it only when the whole file fits its first 8 KiB
// read buffer; a larger incompressible file would come out deflated and bigger than the file. So
// each file is deflated here first (libdeflate, level 5, raw Deflate as ZIP wants it, in pieces on
// all cores) into an unnamed scratch file beside the archive, which tells whether Deflate pays;
// libzip then gets either the deflated data, marked as such so that it only encrypts it (or, under
// the traditional cipher, which is applied here piece by piece, only writes it), or the file itself
// to store. The pieces are deflated and joined in zip_deflate.cpp, libzip reads each
// entry through zip_source.cpp, and the archive is put in place whole by platform::AtomicFile.

#include "platform/atomic_file.hpp"
#include "platform/cp1252.hpp"
#include "platform/unique_fd.hpp"
#include "platform/zip.hpp"
#include "platform/zip_crypt.hpp"
#include "platform/zip_deflate.hpp"
#include "platform/zip_detail.hpp"
#include "platform/zip_source.hpp"

#include <libdeflate.h>
#include <zip.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace qwyn::zip {

using detail::CannotRead;
using detail::CannotWrite;
using detail::EntrySource;
using detail::kDeflatePiece;
using detail::kReportStep;
using detail::LibzipText;
using detail::Meter;
using detail::Piece;
using detail::PiecePool;
using detail::Prepared;
using detail::Quoted;
using detail::SystemText;
using detail::TraditionalCipher;

namespace {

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

// The archive's temporary file in its folder: "." + its name + "." + eight lower-case letters or
// digits, which the rotating folders know for a packer's leftover. Owner-only whatever the umask,
// since it holds a household's finances, or the mode of the archive it replaces; libzip writes its
// output under this name with this file's mode.
std::unique_ptr<platform::AtomicFile> TempArchive(const std::filesystem::path& dir,
                                                  const std::filesystem::path& archive, const struct stat* old) {
    platform::AtomicFile::Options options(
        [name = archive.filename().string()] { return platform::RandomTempName(name, 8, true); }, 0600);
    if (old != nullptr) options.replaces = *old;
    try {
        return std::make_unique<platform::AtomicFile>(dir, std::move(options));
    } catch (const std::system_error& e) {
        throw ZipError(CannotWrite(archive, e.code().value() == EEXIST ? "no temporary name is free"
                                                                       : SystemText(e.code().value())));
    }
}

bool LowerAlnum(std::string_view s, bool upper = false) {
    return std::all_of(s.begin(), s.end(), [upper](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (upper && c >= 'A' && c <= 'Z');
    });
}

// What earlier runs writing this archive left beside it when they were killed or the power went:
// the temporary archive (TempArchive's name) and libzip's output under it, which is the temporary's
// name + "." + six letters or digits. Those no running writer holds go.
void RemoveStaleTemporaries(const std::filesystem::path& dir, const std::filesystem::path& archive) {
    const std::string name = archive.filename().string();
    const auto isTemp = [name](std::string_view n) {
        return n.size() == name.size() + 10 && n.front() == '.' && n.substr(1, name.size()) == name &&
               n[name.size() + 1] == '.' && LowerAlnum(n.substr(name.size() + 2));
    };
    platform::RemoveStaleCompanions(dir, [&](std::string_view n) -> std::optional<std::string> {
        if (n.size() < 8 || n[n.size() - 7] != '.' || !LowerAlnum(n.substr(n.size() - 6), true)) return std::nullopt;
        const std::string_view owner = n.substr(0, n.size() - 7);
        if (!isTemp(owner)) return std::nullopt;
        return std::string(owner);
    });
    platform::RemoveStaleTemporaries(dir, isTemp);
}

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

// The CRC-32 of the whole file, read from its start without moving its offset.
std::uint32_t FileCrc(int fd, const std::filesystem::path& file) {
    std::vector<unsigned char> buf(1 << 20);
    std::uint32_t crc = 0;
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ZipError(CannotRead(file, errno));
        }
        if (n == 0) return crc;
        crc = libdeflate_crc32(crc, buf.data(), static_cast<std::size_t>(n));
        at += n;
    }
}

// The traditional cipher of one entry, begun at its first piece: its header ends in a byte of the
// file's CRC, which `crc` brings.
struct EntryCipher {
    std::future<std::uint32_t> crc;
    std::optional<TraditionalCipher> cipher;
    std::uint32_t crcBefore = 0;
};

struct ArchiveDiscard {
    void operator()(::zip* za) const { zip_discard(za); }
};

// Compresses the added files in order on a thread of its own, the pieces on the pool, into the
// scratch file; Finish then has libzip write the entries (and encrypt those not encrypted yet).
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
        RemoveStaleTemporaries(dir_, archive);
        temp_ = TempArchive(dir_, archive, replacing && S_ISREG(old.st_mode) ? &old : nullptr);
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
    void Collect(std::deque<std::shared_ptr<Piece>>& inFlight, Prepared& p, uLong& crc, EntryCipher* cipher);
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
    std::unique_ptr<platform::AtomicFile> temp_;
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

    std::vector<std::future<void>> removals_;  // the feeder's; waited for when destroyed
    // Pieces written, whose buffers the next ones use: fresh memory costs page faults. The feeder's.
    std::vector<std::shared_ptr<Piece>> spare_;
    PiecePool pool_;  // before the feeder, which uses it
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

// Reads the file: its CRC, and its deflated form appended to the scratch file (under the
// traditional cipher, encrypted, after a quick first pass for the CRC its header needs). Keeps the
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
        if (spare_.empty()) {
            piece->in.reset(new unsigned char[kDeflatePiece]);
        } else {
            Piece& used = *spare_.back();
            piece->in = std::move(used.in);
            piece->out = std::move(used.out);
            piece->outRoom = used.outRoom;
            spare_.pop_back();
        }
        piece->inLen = ReadFull(in.Get(), piece->in.get(), kDeflatePiece, file);
        p.size += piece->inLen;
        return piece;
    };
    // The traditional cipher runs here, on each piece as it is appended, beside the deflating of
    // the next ones rather than after all of it. Its header ends in a byte of the file's CRC, taken
    // meanwhile in a quick pass of its own.
    std::optional<EntryCipher> cipher;
    if (method_ == ZIP_EM_TRAD_PKWARE && st.st_size > 0) {
        cipher.emplace();
        cipher->crc = std::async(std::launch::async, [fd = in.Get(), &file] { return FileCrc(fd, file); });
    }
    std::deque<std::shared_ptr<Piece>> inFlight;
    uLong crc = crc32(0L, Z_NULL, 0);
    EntryCipher* const c = cipher ? &*cipher : nullptr;
    // One piece read ahead tells whether the one before it is the file's last.
    std::shared_ptr<Piece> next = read();
    while (next->inLen > 0) {
        if (Cancelled()) return;
        std::shared_ptr<Piece> piece = std::move(next);
        next = piece->inLen < kDeflatePiece ? std::make_shared<Piece>() : read();
        piece->last = next->inLen == 0;
        while (inFlight.size() >= pool_.MaxInFlight()) Collect(inFlight, p, crc, c);
        pool_.Submit(piece);
        inFlight.push_back(std::move(piece));
    }
    while (!inFlight.empty()) Collect(inFlight, p, crc, c);
    p.crc = static_cast<std::uint32_t>(crc);
    const bool encrypted = cipher && cipher->cipher;
    if (encrypted && p.crc != cipher->crcBefore) throw ZipError(detail::Changed(file));
    const std::uint64_t overhead = encrypted ? detail::kTraditionalHeader : 0;
    p.deflated = p.size > 0 && p.compressedSize - overhead < p.size;
    p.encryptedHere = p.deflated && encrypted;
    // A temporary copy whose data is in the scratch file now goes, on a thread of its own: freeing
    // a large file takes a while, which the rest of the packing need not wait for.
    if (p.deflated && p.entry.temporary)
        removals_.push_back(std::async(std::launch::async, [source = p.entry.sourceFile] {
            std::error_code ec;
            std::filesystem::remove(source, ec);
        }));
    if (p.deflated) {
        scratchEnd_ += p.compressedSize;
    } else if (p.compressedSize > 0) {
        ::ftruncate(scratch_.Get(), static_cast<off_t>(scratchEnd_));  // give the space back early
    }
}

// Waits for the oldest piece and appends it.
void PieceJob::Collect(std::deque<std::shared_ptr<Piece>>& inFlight, Prepared& p, uLong& crc, EntryCipher* cipher) {
    std::shared_ptr<Piece> piece = std::move(inFlight.front());
    inFlight.pop_front();
    pool_.Wait(*piece);
    if (!piece->ok) throw ZipError(CannotWrite(archive_, "the compressor failed"));
    if (cipher && !cipher->cipher) {
        // The first piece: the header goes first.
        cipher->crcBefore = cipher->crc.get();
        unsigned char header[detail::kTraditionalHeader];
        if (::getrandom(header, sizeof header - 1, 0) != static_cast<ssize_t>(sizeof header - 1))
            throw ZipError(CannotWrite(archive_, "no random bytes for the encryption"));
        header[sizeof header - 1] = static_cast<unsigned char>(cipher->crcBefore >> 24);
        cipher->cipher.emplace(password_);
        cipher->cipher->Encrypt(header, sizeof header);
        PwriteAll(scratch_.Get(), header, sizeof header, static_cast<off_t>(p.scratchOffset), archive_);
        p.compressedSize = sizeof header;
    }
    if (cipher) cipher->cipher->Encrypt(piece->out.get(), piece->outLen);
    PwriteAll(scratch_.Get(), piece->out.get(), piece->outLen,
              static_cast<off_t>(p.scratchOffset + p.compressedSize), archive_);
    p.compressedSize += piece->outLen;
    crc = crc32_combine(crc, piece->crc, static_cast<z_off_t>(piece->inLen));
    {
        std::lock_guard lock(mutex_);
        bytesDone_ += piece->inLen;
    }
    wake_.notify_all();
    spare_.push_back(std::move(piece));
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
        // Data encrypted here is taken as it is: no password, so libzip does not encrypt it again.
        check(zip_file_set_encryption(za.get(), i, method_, p.encryptedHere ? nullptr : password_.c_str()) == 0);
        // A plain file, readable by its owner and others, as a ZIP tool on Unix would record it.
        check(zip_file_set_external_attributes(za.get(), i, 0, ZIP_OPSYS_UNIX, (0100644u << 16) | 0x20u) == 0);
    }
    if (zip_close(za.get()) != 0) {
        if (failure) std::rethrow_exception(failure);
        check(false);
    }
    za.release();  // zip_close freed it
    meter.Finish();
    try {
        temp_->Replace(archive_);
    } catch (const std::system_error& e) {
        throw ZipError(CannotWrite(archive_, SystemText(e.code().value())));
    }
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
