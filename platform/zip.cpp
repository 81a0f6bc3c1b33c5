#include "platform/zip.hpp"

#include "platform/cp1252.hpp"
#include "platform/held_folder.hpp"
#include "platform/unique_fd.hpp"
#include "platform/zip_crypt.hpp"
#include "platform/zip_detail.hpp"
#include "platform/zip_inflate.hpp"

#include <zip.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace qwyn::zip {

using detail::LibzipText;
using detail::Quoted;
using detail::SystemText;

namespace {

constexpr std::size_t kChunk = 256 * 1024;
// Entries up to this much compressed data are inflated on the calling thread alone.
constexpr std::uint64_t kInflateAlone = 1u << 20;
// Entries from this size on have their pages made ahead of the writing.
constexpr std::uint64_t kPageAheadFrom = 32u << 20;

struct FileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using FileHandle = std::unique_ptr<zip_file_t, FileClose>;

std::string OpenFailure(const std::filesystem::path& archive, int code, int sysErr) {
    switch (code) {
    case ZIP_ER_NOZIP:
        return "The file " + Quoted(archive) + " is not a ZIP archive, or it is incomplete.";
    case ZIP_ER_INCONS:
        return "The archive " + Quoted(archive) + " is damaged.";
    case ZIP_ER_NOENT:
        return "The archive " + Quoted(archive) + " does not exist.";
    case ZIP_ER_MULTIDISK:
        return "The archive " + Quoted(archive) + " is split over several files, which is not supported.";
    case ZIP_ER_EXISTS:
        // What libzip says of an archive that names one entry twice.
        return "The archive " + Quoted(archive) + " is not valid: it holds two entries of the same name.";
    case ZIP_ER_MEMORY:
        throw std::bad_alloc();
    default:
        return "The archive " + Quoted(archive) + " cannot be opened: " + LibzipText(code, sysErr) + ".";
    }
}

bool EndsWithSeparator(std::string_view s) { return !s.empty() && (s.back() == '/' || s.back() == '\\'); }

// Removes a partly written target unless the extraction finished.
class PartialFile {
public:
    PartialFile(const platform::HeldFolder& folder, std::string name) : folder_(folder), name_(std::move(name)) {}
    ~PartialFile() {
        if (!done_) ::unlinkat(folder_.Fd(), name_.c_str(), 0);
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    void Done() { done_ = true; }

private:
    const platform::HeldFolder& folder_;
    std::string name_;
    bool done_ = false;
};

// What a libzip failure while opening or reading an entry means for the caller.
ExtractStatus StatusFor(int code, bool encrypted) {
    switch (code) {
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_NOPASSWD:
        return ExtractStatus::WrongPassword;
    case ZIP_ER_COMPNOTSUPP:
        return ExtractStatus::UnsupportedMethod;
    case ZIP_ER_ENCRNOTSUPP:
        return ExtractStatus::UnsupportedEncryption;
    case ZIP_ER_CRC:
    case ZIP_ER_COMPRESSED_DATA:
    case ZIP_ER_ZLIB:
    case ZIP_ER_INCONS:
        // The password check covers one byte only: a wrong key gets past it once in 256 tries
        // and then shows as garbage data.
        return encrypted ? ExtractStatus::WrongPassword : ExtractStatus::Damaged;
    case ZIP_ER_MEMORY:
        throw std::bad_alloc();
    default:
        return ExtractStatus::Damaged;
    }
}

bool IsAes(std::uint16_t method) {
    return method == ZIP_EM_AES_128 || method == ZIP_EM_AES_192 || method == ZIP_EM_AES_256;
}

// WinZip's AE-2 form (what 7-Zip writes) stores no CRC, 0, and leaves integrity to the AES
// authentication code; libzip 1.7 checks that 0 against the data of every entry of 20 bytes or more
// and so fails them all.
bool IsAe2(const Entry& e) { return e.encrypted && IsAes(e.encryptionMethod) && e.crc == 0 && e.size >= 20; }

ZipError WriteFailure(const std::filesystem::path& target, int err) {
    // The process's file size limit (ulimit -f); SIGXFSZ, which would end the process without a
    // word, is for the program to ignore.
    if (err == EFBIG)
        return ZipError("The file " + Quoted(target) +
                        " cannot be written: it would be larger than this process may write (ulimit -f).");
    return ZipError("The file " + Quoted(target) + " cannot be written: " + SystemText(err) + ".");
}

void WriteAll(int fd, const char* data, std::size_t n, const std::filesystem::path& target) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw WriteFailure(target, errno);
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

// For a large entry: a thread that brings the target's pages into the page cache a few MiB ahead
// of the writing, by reading the file there while it is still a hole. Making a page can cost more
// than filling it (the first touch of memory in a virtual machine); this way it happens beside
// the inflating rather than in its way. Best effort: a failure only leaves the work to the writer.
class PageAhead {
public:
    PageAhead(int fd, std::uint64_t size) : fd_(fd), size_(size), thread_([this] { Run(); }) {}
    ~PageAhead() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        moved_.notify_all();
        thread_.join();
    }
    PageAhead(const PageAhead&) = delete;
    PageAhead& operator=(const PageAhead&) = delete;

    void Written(std::uint64_t done) {
        {
            std::lock_guard lock(mutex_);
            written_ = done;
        }
        moved_.notify_all();
    }

private:
    static constexpr std::uint64_t kStep = 1 << 20, kLead = 16 << 20;

    void Run() {
        for (std::uint64_t at = 0; at < size_; at += kStep) {
            std::unique_lock lock(mutex_);
            moved_.wait(lock, [&] { return stop_ || at < written_ + kLead; });
            if (stop_) return;
            lock.unlock();
            if (::readahead(fd_, static_cast<off64_t>(at), kStep) != 0) return;
        }
    }

    int fd_;
    std::uint64_t size_;
    std::mutex mutex_;
    std::condition_variable moved_;
    std::uint64_t written_ = 0;
    bool stop_ = false;
    std::thread thread_;  // last: it uses the members above
};

}  // namespace

std::string_view Describe(ExtractStatus status) {
    switch (status) {
    case ExtractStatus::Extracted: return "was extracted";
    case ExtractStatus::WrongPassword: return "cannot be decrypted with the password";
    case ExtractStatus::UnsupportedMethod: return "uses a compression method that is not supported";
    case ExtractStatus::UnsupportedEncryption: return "uses an encryption method that is not supported";
    case ExtractStatus::TooLarge: return "is larger than allowed";
    case ExtractStatus::Damaged: return "is damaged";
    case ExtractStatus::NotAFile: return "is a directory or a symbolic link, not a file";
    }
    return "cannot be extracted";
}

void Reader::Close::operator()(::zip* za) const { zip_discard(za); }

Reader::Reader(const std::filesystem::path& archive) : path_(archive) {
    struct stat st {};
    if (::stat(archive.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            throw ZipError("The archive " + Quoted(archive) + " does not exist.");
        throw ZipError("The archive " + Quoted(archive) + " cannot be opened: " + SystemText(errno) + ".");
    }
    if (!S_ISREG(st.st_mode)) throw ZipError("The archive " + Quoted(archive) + " is not a file.");
    // libzip takes an empty file for an empty archive; it holds no ZIP structure at all.
    if (st.st_size == 0) throw ZipError(OpenFailure(archive, ZIP_ER_NOZIP, 0));

    int code = 0;
    errno = 0;
    ::zip* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (!za) throw ZipError(OpenFailure(archive, code, errno));
    za_.reset(za);

    const zip_int64_t count = zip_get_num_entries(za, 0);
    if (count < 0) throw ZipError(OpenFailure(archive, ZIP_ER_INCONS, 0));
    entries_.reserve(static_cast<std::size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t zs;
        zip_stat_init(&zs);
        const char* name = zip_get_name(za, index, ZIP_FL_ENC_GUESS);  // UTF-8; CP437 names converted
        if (!name || zip_stat_index(za, index, 0, &zs) != 0) throw ZipError(OpenFailure(archive, ZIP_ER_INCONS, 0));
        Entry e;
        e.index = static_cast<std::size_t>(i);
        e.name = cp1252::FromUtf8(name);
        e.size = zs.size;
        e.compressedSize = zs.comp_size;
        e.method = zs.comp_method;
        e.encryptionMethod = zs.encryption_method;
        e.encrypted = zs.encryption_method != ZIP_EM_NONE;
        e.crc = zs.crc;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0) {
            const zip_uint32_t mode = attributes >> 16;
            if (opsys == ZIP_OPSYS_UNIX) {
                e.symlink = (mode & S_IFMT) == S_IFLNK;
                e.directory = (mode & S_IFMT) == S_IFDIR;
            }
            if (attributes & 0x10u) e.directory = true;  // MS-DOS directory attribute
        }
        if (EndsWithSeparator(name)) e.directory = true;
        entries_.push_back(std::move(e));
    }
}

Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

ExtractStatus Reader::Extract(std::size_t index, const std::filesystem::path& target, const std::string& password,
                              std::uint64_t maxBytes, const Progress& progress) const {
    (void)entries_.at(index);  // a bad index is std::out_of_range before anything is opened
    const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
    std::optional<platform::HeldFolder> folder;
    try {
        folder.emplace(parent);
    } catch (const std::runtime_error& e) {
        throw ZipError("The file " + Quoted(target) + " cannot be created. " + e.what());
    }
    return Extract(index, *folder, target.filename().string(), password, maxBytes, progress);
}

ExtractStatus Reader::Extract(std::size_t index, const platform::HeldFolder& folder, const std::string& name,
                              const std::string& password, std::uint64_t maxBytes, const Progress& progress) const {
    const Entry& e = entries_.at(index);
    const std::filesystem::path target = folder.Path() / name;
    if (e.symlink || e.directory) return ExtractStatus::NotAFile;
    if (!zip_compression_method_supported(e.method, 0)) return ExtractStatus::UnsupportedMethod;
    if (e.encrypted && !zip_encryption_method_supported(e.encryptionMethod, 0))
        return ExtractStatus::UnsupportedEncryption;
    if (e.size > maxBytes) return ExtractStatus::TooLarge;
    if (e.encrypted && (password.empty() || password.find('\0') != std::string::npos))
        return ExtractStatus::WrongPassword;
    // Deflated data is taken from libzip decrypted but still compressed, and inflated here, on all
    // cores for a large entry; the CRC is checked here too. An AE-2 entry has none: its
    // authentication code, which libzip checks at its end, stands for it. A stored AE-2 entry has
    // no such way around libzip's check of that CRC.
    const bool ae2 = IsAe2(e);
    if (ae2 && e.method != kMethodDeflate) return ExtractStatus::UnsupportedEncryption;
    const bool inflateHere = e.method == kMethodDeflate;

    ::zip* za = za_.get();
    std::optional<ExtractStatus> failed;
    const auto open = [&](zip_flags_t flags, const char* key) {
        FileHandle f(zip_fopen_index_encrypted(za, e.index, flags, key));
        if (!f) {
            failed = StatusFor(zip_error_code_zip(zip_get_error(za)), e.encrypted);
            zip_error_clear(za);
        }
        return f;
    };
    FileHandle file = open(inflateHere ? ZIP_FL_COMPRESSED : 0, e.encrypted ? password.c_str() : nullptr);
    if (failed) return *failed;
    // The traditional cipher is undone here, faster; libzip has judged the password by now.
    std::optional<detail::TraditionalCipher> cipher;
    if (inflateHere && e.encryptionMethod == ZIP_EM_TRAD_PKWARE) {
        file = open(ZIP_FL_ENCRYPTED, nullptr);
        if (failed) return *failed;
        unsigned char header[detail::kTraditionalHeader];
        if (zip_fread(file.get(), header, sizeof header) != static_cast<zip_int64_t>(sizeof header))
            return StatusFor(ZIP_ER_INCONS, true);
        cipher.emplace(password);
        cipher->Decrypt(header, sizeof header);
    }

    UniqueFd out = folder.CreateFile(name, 0600);
    if (!out) throw ZipError("The file " + Quoted(target) + " cannot be created: " + SystemText(errno) + ".");
    PartialFile partial(folder, name);
    // Exactly owner-only: a household's finances, and the umask could have taken the owner's bits.
    if (::fchmod(out.Get(), 0600) != 0)
        throw ZipError("The file " + Quoted(target) + " cannot be written: " + SystemText(errno) + ".");

    // The file takes its declared size at once (a hole, filled from the start): what comes out short
    // of it is refused below, and more than it is no more than the bound allows.
    std::optional<PageAhead> ahead;
    if (e.size >= kPageAheadFrom) {
        if (::ftruncate(out.Get(), static_cast<off_t>(e.size)) == 0) ahead.emplace(out.Get(), e.size);
        else if (errno == EFBIG) throw WriteFailure(target, errno);
    }
    std::uint64_t done = 0;
    // A declared size can lie: the bound holds for what really comes out, and more than declared
    // is damage (e.size is within the bound by now).
    auto put = [&](const unsigned char* data, std::size_t n) {
        done += n;
        if (done > e.size) return false;
        WriteAll(out.Get(), reinterpret_cast<const char*>(data), n, target);
        if (ahead) ahead->Written(done);
        if (progress) progress(done, std::max(done, e.size));
        return true;
    };
    auto read = [&](unsigned char* buf, std::size_t room) -> std::int64_t {
        const zip_int64_t n = zip_fread(file.get(), buf, room);
        if (n > 0 && cipher) cipher->Decrypt(buf, static_cast<std::size_t>(n));
        return n < 0 ? -1 : n;
    };
    auto readFailure = [&] { return StatusFor(zip_error_code_zip(zip_file_get_error(file.get())), e.encrypted); };
    if (inflateHere) {
        const detail::Inflated result = detail::InflateStream(read, put, e.compressedSize > kInflateAlone);
        switch (result.end) {
        case detail::InflateEnd::Done: break;
        case detail::InflateEnd::BadData: return StatusFor(ZIP_ER_COMPRESSED_DATA, e.encrypted);
        case detail::InflateEnd::ReadFailed: return readFailure();
        case detail::InflateEnd::Refused: return StatusFor(ZIP_ER_INCONS, e.encrypted);
        }
        if (!ae2 && result.crc != e.crc) return StatusFor(ZIP_ER_CRC, e.encrypted);
    } else {
        std::vector<unsigned char> buffer(kChunk);
        for (;;) {
            const std::int64_t n = read(buffer.data(), buffer.size());
            if (n < 0) return readFailure();
            if (n == 0) break;  // libzip has checked the CRC by now
            if (!put(buffer.data(), static_cast<std::size_t>(n))) return StatusFor(ZIP_ER_INCONS, e.encrypted);
        }
    }
    // libzip does not hold decompressed data to the declared size.
    if (done != e.size) return StatusFor(ZIP_ER_INCONS, e.encrypted);
    if (out.Close() != 0)
        throw WriteFailure(target, errno);
    partial.Done();
    return ExtractStatus::Extracted;
}

std::optional<std::string> BareEntryName(std::string_view stored) {
    for (const char c : stored) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return std::nullopt;
    }
    const std::size_t sep = stored.find_last_of("/\\");
    std::string_view name = sep == std::string_view::npos ? stored : stored.substr(sep + 1);
    if (name.size() >= 2 && name[1] == ':') {
        const auto d = static_cast<unsigned char>(name[0]);
        if ((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')) name.remove_prefix(2);
    }
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return std::string(name);
}

}  // namespace qwyn::zip
