// A backup archive as a restore reads it: any file the user picks, read through entry by entry.

#include "platform/zip.hpp"
#include "shared/archive_check.hpp"

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace {

const fs::path& WorkDir() {
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "qwyn-fuzz-archive-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        fs::create_directory(fs::path(tmpl) / "scratch");
        return fs::path(tmpl);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Entry names become file names: whatever is stored, the bare name stays inside the folder.
    if (const auto name = qwyn::zip::BareEntryName(bytes)) {
        if (name->empty() || *name == "." || *name == ".." ||
            name->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
            std::abort();
    }

    const fs::path archive = WorkDir() / "in.zip";
    const fs::path scratch = WorkDir() / "scratch";
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    try {
        (void)qwyn::CheckArchive(archive, "fuzz", scratch);
    } catch (const qwyn::zip::ZipError&) {
    } catch (const qwyn::RestoreError&) {  // what the restore says of an archive it cannot read
    }
    // The scratch folder is left empty, whatever the archive held.
    if (!fs::is_empty(scratch)) std::abort();
    return 0;
}
