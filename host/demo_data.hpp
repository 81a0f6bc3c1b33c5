#pragma once
// Demo data directory: the twelve host tables as <Name>.adt files (SQLite, one table each),
// filled with a few realistic rows, or with many rows for benchmarks.

#include <cstddef>
#include <filesystem>
#include <stdexcept>

namespace qwyn::demo {

struct DemoOptions {
    std::size_t detailRows = 0;  // 0 = a few realistic rows
    std::size_t colorRows = 0;   // 0 = the realistic colour scheme
};

class DemoDataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Creates dir (and parents) and the twelve table files. Refuses, before writing anything, a dir
// that already holds a table file (*.adt in any letter case). On failure the files this call
// made are removed again.
void CreateDemoData(const std::filesystem::path& dir, const DemoOptions& opt);

}  // namespace qwyn::demo
