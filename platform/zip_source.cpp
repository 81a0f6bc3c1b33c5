/*
 * Serves one entry's bytes to libzip through a callback that libzip calls with commands: Callback
 * hands each to Handle on the EntrySource passed as userdata. OPEN resets the read position and
 * CRC; READ then fills libzip's buffer by pread; STAT reports the sizes, CRC and methods from the
 * first pass. Deflated data is read from the scratch file starting at the entry's offset, and a
 * stored file is read from its own descriptor. Any exception becomes a libzip "cancelled" error,
 * and the first one is kept in the shared slot for the packer to rethrow.
 */
#include "platform/zip_source.hpp"

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qwyn::zip::detail {

EntrySource::EntrySource(const Prepared& p, int scratch, Meter& meter, std::exception_ptr& failure)
    : p_(p), scratch_(scratch), meter_(meter), failure_(failure) {
    // Initialised here so that any command may set it; the destructor releases it.
    zip_error_init(&error_);
}

EntrySource::~EntrySource() { zip_error_fini(&error_); }

zip_int64_t EntrySource::Callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<EntrySource*>(self)->Handle(data, len, cmd);
}

zip_int64_t EntrySource::Fail(std::exception_ptr e) {
    // Only the first failure is kept, because later errors are consequences of it.
    if (!failure_) failure_ = std::move(e);
    zip_error_set(&error_, ZIP_ER_CANCELLED, 0);
    return -1;
}

zip_int64_t EntrySource::Handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        // A repeated OPEN starts the data and its CRC over from the beginning.
        pos_ = 0;
        crc_ = crc32(0L, Z_NULL, 0);
        // Only a stored, non-empty file needs its own descriptor; deflated data comes from the
        // scratch descriptor.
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
        // Null when len is too small for a zip_stat_t, with error_ already set.
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
        if (!st) return -1;
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        st->size = p_.size;
        // The encryption header's check byte comes from this time, as does the entry's time.
        st->mtime = p_.mtime;
        st->encryption_method = p_.encryptedHere ? ZIP_EM_TRAD_PKWARE : ZIP_EM_NONE;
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
        // No delete here: the packer's unique_ptr frees the source after the archive handle is
        // gone.
        return 0;  // owned by the packer
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

zip_int64_t EntrySource::Read(unsigned char* data, zip_uint64_t len) {
    const std::uint64_t payload = p_.PayloadSize();
    // Clamped to what is left: with a payload of 10, pos_ 8 and len 4, want is 2; at the end it is
    // 0, which tells libzip the data is over.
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
        // Compared once, on the last byte, against the CRC from the first pass.
        if (pos_ + got == payload && crc_ != p_.crc) throw ZipError(Changed(p_.entry.sourceFile));
    }
    pos_ += got;
    meter_.Add(got);
    return static_cast<zip_int64_t>(got);
}

}  // namespace qwyn::zip::detail
