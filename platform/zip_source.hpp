#pragma once
// The standard packer's libzip source: one entry's data fed to libzip as it writes the archive.
// Not part of the archive interface.

#include "platform/unique_fd.hpp"
#include "platform/zip.hpp"
#include "platform/zip_detail.hpp"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string>

namespace qwyn::zip::detail {

inline constexpr std::uint64_t kReportStep = 1 << 20;

inline std::string CannotRead(const std::filesystem::path& file, int err) {
    return "The file " + Quoted(file) + " cannot be read: " + SystemText(err) + ".";
}
inline std::string CannotWrite(const std::filesystem::path& archive, const std::string& why) {
    return "The archive " + Quoted(archive) + " cannot be written: " + why + ".";
}
inline std::string Changed(const std::filesystem::path& file) {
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

// One source file after the first pass.
struct Prepared {
    PackEntry entry;
    std::uint64_t size = 0;
    time_t mtime = 0;
    std::uint32_t crc = 0;
    bool deflated = false;
    bool encryptedHere = false;  // the scratch data is encrypted already, its header included
    std::uint64_t scratchOffset = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t PayloadSize() const { return deflated ? compressedSize : size; }
};

// Feeds one entry's data to libzip while it writes the archive: the deflated data from the scratch
// file, or the file itself (read again, and checked against the first pass) when it is stored.
// The first failure goes to `failure`, for the packer to throw once libzip gives up.
class EntrySource {
public:
    EntrySource(const Prepared& p, int scratch, Meter& meter, std::exception_ptr& failure);
    ~EntrySource();
    EntrySource(const EntrySource&) = delete;
    EntrySource& operator=(const EntrySource&) = delete;

    // For zip_source_function, with the source as userdata.
    static zip_int64_t Callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd);

private:
    zip_int64_t Fail(std::exception_ptr e);
    zip_int64_t Handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd);
    zip_int64_t Read(unsigned char* data, zip_uint64_t len);

    const Prepared& p_;
    int scratch_;
    Meter& meter_;
    std::exception_ptr& failure_;
    zip_error_t error_;
    UniqueFd file_;
    std::uint64_t pos_ = 0;
    unsigned long crc_ = 0;
};

}  // namespace qwyn::zip::detail
