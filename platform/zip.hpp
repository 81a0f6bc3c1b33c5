#pragma once
// Backup archives: one PKWARE ZIP file, entries Deflate-compressed (or stored) and encrypted with the
// traditional PKWARE password encryption or, on request, WinZip AES-256, written and read through
// libzip. The archive file is private to its owner (0600) unless it replaces one.
//
// Entry names handed in and out are Windows-1252 text like all text of the core; in the archive a
// name that is not plain ASCII is stored as UTF-8 with the language-encoding flag, so every ZIP tool
// shows it right. Files are streamed: neither a whole entry nor the archive is ever held in memory.
//
// Messages of ZipError name the archive or file and the cause in words a user can read; they never
// contain a password.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct zip;  // libzip's zip_t

namespace qwyn::platform {
class HeldFolder;
}

namespace qwyn::zip {

class ZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// (bytesDone, bytesTotal). It may throw to stop the work; the exception leaves the call that
// reported, after everything that call started has been cleaned up.
using Progress = std::function<void(std::uint64_t bytesDone, std::uint64_t bytesTotal)>;
using PackProgress = Progress;

// ---- Writing ----

// How entries are encrypted. The traditional method is the one every ZIP tool reads, and weak: its
// key can be recovered from the archive. AES-256 holds, but needs a tool that knows WinZip's AES
// (7-Zip does, Info-ZIP's unzip does not).
enum class Encryption {
    Traditional,
    Aes256,
};

struct PackEntry {
    std::string entryName;               // bare file name (see BareEntryName), stored as given
    std::filesystem::path sourceFile;    // a regular file
    // A temporary file: the packer may delete it as soon as it no longer needs it, which can be
    // before Finish returns (the caller still deletes what is left, also after a failure).
    bool temporary = false;
};

// Packing that begins before every file exists, so that making the next file and compressing the
// last one overlap. Add hands over a file that is complete and will not change any more; its
// compression may start at once, off the calling thread. Finish writes the archive exactly as Pack
// would for the same entries in the order added (the same errors, the same progress, reported on
// the calling thread only). A job destroyed without a successful Finish stops its work and leaves
// nothing new behind; a failure of the background work is thrown by the next Add or by Finish.
class PackJob {
public:
    virtual ~PackJob() = default;
    virtual void Add(const PackEntry& entry) = 0;
    virtual void Finish(const PackProgress& progress) = 0;
};

// Files in, archive out, progress out; a faster packer can take this one's place without callers
// noticing.
//
// Pack writes `archive` as one ZIP file: no comment, no directory entries, one entry per PackEntry
// in the given order, each Deflate at a normal level (libdeflate's 5) or stored when deflating
// would not make it smaller (empty files always), each encrypted under `password` with `encryption`.
// The archive is written under a temporary name in its folder and renamed into place only when it
// is complete and on disk; after any failure nothing new is left under `archive` and a file that
// was there before is untouched. A new archive gets mode 0600 whatever the umask; one that replaces
// a file keeps that file's mode. Throws ZipError (an empty password, an entry name that is not
// bare or appears twice, a source file that cannot be read or changes while it is packed, an
// archive that cannot be written), or what `progress` threw.
// Progress counts bytes of work: each source file is read once to compress it, then its entry's
// data is written once. bytesTotal starts as twice the sources' size and shrinks once, when the
// compressed sizes are known; done/total never goes backwards and ends at 1.
class Packer {
public:
    virtual ~Packer() = default;
    virtual void Pack(const std::filesystem::path& archive, const std::vector<PackEntry>& entries,
                      const std::string& password, const PackProgress& progress,
                      Encryption encryption = Encryption::Traditional) = 0;
    // A job for `archive`; Start throws what Pack would for the archive and password. This default
    // only collects the entries and calls Pack in Finish.
    virtual std::unique_ptr<PackJob> Start(const std::filesystem::path& archive, const std::string& password,
                                           Encryption encryption = Encryption::Traditional);
};

// The standard packer. It deflates each file in pieces on all cores and joins the pieces into one
// Deflate stream per entry; its jobs compress each file as soon as it is added.
std::unique_ptr<Packer> MakePacker();

// ---- Reading ----

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;

struct Entry {
    std::size_t index = 0;               // position in the archive
    std::string name;                    // the stored name, Windows-1252 (paths included as stored)
    std::uint64_t size = 0;              // uncompressed size as the archive declares it
    std::uint64_t compressedSize = 0;
    std::uint16_t method = 0;            // ZIP compression method number
    bool encrypted = false;
    std::uint16_t encryptionMethod = 0;  // ZIP encryption method (libzip's ZIP_EM_*), 0 when none
    bool symlink = false;                // a symbolic link (Unix attributes)
    bool directory = false;              // a directory entry (trailing separator or attributes)
    std::uint32_t crc = 0;
};

// Why an entry was not extracted; the caller may leave such an entry out.
enum class ExtractStatus {
    Extracted,
    WrongPassword,      // the password does not decrypt it (for an encrypted entry a damaged one
                        // cannot be told apart from a wrong password)
    UnsupportedMethod,      // a compression method this reader cannot handle
    UnsupportedEncryption,  // an encryption method this reader cannot decrypt (traditional and
                            // WinZip AES it can)
    TooLarge,           // declared size beyond the caller's bound
    Damaged,            // CRC mismatch, invalid compressed data, archive cut short, more or less
                        // data than declared
    NotAFile,           // a directory or a symbolic link
};

// Lower-case words for a message: "the entry X " + Describe(status).
std::string_view Describe(ExtractStatus status);

// An archive opened for reading. Not for use by two threads at once.
class Reader {
public:
    // Throws ZipError when the file is missing, unreadable, not a ZIP archive, cut short or damaged.
    explicit Reader(const std::filesystem::path& archive);
    ~Reader();
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    const std::vector<Entry>& Entries() const { return entries_; }

    // Writes entry `index` (a position in Entries()) into the new file `target`, which must not
    // exist yet (it is never replaced and never followed if it is a link). The data is decrypted
    // with `password`, decompressed, bounded by `maxBytes` (both the declared and the actual size)
    // and CRC-checked; progress is (bytes written, declared size). Anything but Extracted leaves no
    // file at `target`. Throws ZipError when `target` cannot be created or written (a full disk is
    // no reason to leave an entry out) and std::out_of_range for a bad index.
    // `target`'s folder must be a folder of the user running, and is no link (ZipError otherwise):
    // a file is never written into a folder of someone else's, whatever links lead there.
    ExtractStatus Extract(std::size_t index, const std::filesystem::path& target,
                          const std::string& password, std::uint64_t maxBytes,
                          const Progress& progress = {}) const;
    // The same, into the new file `name` (a bare name) of a folder held open: everything is made
    // relative to its handle, so a link planted in its path meanwhile leads nowhere.
    ExtractStatus Extract(std::size_t index, const platform::HeldFolder& folder, const std::string& name,
                          const std::string& password, std::uint64_t maxBytes,
                          const Progress& progress = {}) const;

private:
    struct Close {
        void operator()(::zip* za) const;
    };
    std::filesystem::path path_;
    std::unique_ptr<::zip, Close> za_;
    std::vector<Entry> entries_;
};

// The last component of a stored name, safe as a file name in a folder of the caller's choosing:
// "/" and "\" both separate, a leading drive ("C:") goes. Refuses (nullopt) what would be empty,
// "." or "..", and names holding NUL or other control characters anywhere.
std::optional<std::string> BareEntryName(std::string_view stored);

}  // namespace qwyn::zip
