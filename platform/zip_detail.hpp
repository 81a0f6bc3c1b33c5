#pragma once
// Helpers shared by the archive reader and packer; not part of the archive interface.

#include <zip.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>

namespace qwyn::zip::detail {

// libzip's words for an error code, with the system's words when the code carries errno.
inline std::string LibzipText(int code, int sysErr = 0) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    if (zip_error_system_type(&e) == ZIP_ET_SYS && sysErr != 0) {
        zip_error_fini(&e);
        zip_error_init(&e);
        zip_error_set(&e, code, sysErr);
    }
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return text;
}

// The standard packer deflates files in pieces of this many bytes, each on its own core; tests
// use it to reach the seams between pieces.
inline constexpr std::size_t kDeflatePiece = std::size_t(4) << 20;

inline std::string Quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

inline std::string SystemText(int err) { return std::strerror(err); }

}  // namespace qwyn::zip::detail
