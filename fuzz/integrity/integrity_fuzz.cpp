// A table file damaged as the input says, judged by our integrity check and by SQLite's: ours may
// never accept what PRAGMA integrity_check rejects. The input's first byte picks the table the
// file starts from; each further five bytes change one byte of it (a 32-bit offset, then the
// value to XOR there).
#include "integrity/damaged_tables.hpp"
#include "platform/db.hpp"

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using qwyn::test::BaseTable;

namespace {

struct Base {
    BaseTable table;
    std::vector<unsigned char> bytes;
};

const std::vector<Base>& Bases(const fs::path& dir) {
    static const std::vector<Base> bases = [&] {
        std::vector<Base> out;
        for (const BaseTable t : qwyn::test::kBaseTables) {
            const fs::path file = dir / ("base-" + std::to_string(out.size()) + ".adt");
            qwyn::test::MakeBaseTable(file, t, 7);
            std::ifstream in(file, std::ios::binary);
            out.push_back({t, std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {})});
        }
        return out;
    }();
    return bases;
}

const fs::path& WorkDir() {
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "qwyn-fuzz-integrity-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        return fs::path(tmpl);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto& bases = Bases(WorkDir());
    const Base& base = bases[data[0] % bases.size()];
    std::vector<unsigned char> bytes = base.bytes;
    for (std::size_t i = 1; i + 5 <= size; i += 5) {
        std::uint32_t at = 0;
        std::memcpy(&at, data + i, 4);
        bytes[at % bytes.size()] ^= data[i + 4];
    }
    const fs::path file = WorkDir() / "damaged.adt";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string table = qwyn::test::BaseTableName(base.table);
    bool ours = false;
    try {
        ours = qwyn::db::TableFileIntact(file, table);
    } catch (const std::exception&) {
    }
    if (ours && !qwyn::test::SqliteAccepts(file)) std::abort();
    return 0;
}
