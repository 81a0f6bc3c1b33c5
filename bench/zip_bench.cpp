// Packing and extracting speed and peak memory of the archive layer; run by hand, not a ctest test.
//   bench_zip DIR            packs every plain file of DIR (for example a demo data directory)
//   bench_zip --mib N        packs N MiB of generated table-like rows (default 150)
// Prints the time and peak resident memory of each step, and Info-ZIP's `zip -P` time beside it.

#include "platform/zip.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace fs = std::filesystem;

namespace {

// ru_maxrss is the process's peak resident size so far; on Linux it is in kilobytes, hence the
// division by 1024 for MiB.
long PeakRssKiB() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Writes text rows until at least `bytes` have been written. The last row can overshoot, so the
// file may be slightly larger than asked.
void Generate(const fs::path& file, std::uint64_t bytes) {
    std::ofstream out(file, std::ios::binary);
    std::string row;
    for (std::uint64_t written = 0, n = 0; written < bytes; ++n) {
        // The amount and memo numbers vary from row to row; for example, n = 2 gives an amount of
        // 15838 and a memo of 62.
        row = "Detail " + std::to_string(n) + ";Groceries;" + std::to_string(n * 7919 % 100003) + ".25;2024-03-" +
              std::to_string(1 + n % 28) + ";memo " + std::to_string(n * 31 % 977) + "\n";
        out << row;
        written += row.size();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string password = "bench-password";
    // The process id keeps parallel runs in separate work directories.
    fs::path work = fs::temp_directory_path() / ("qwyn-zip-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    fs::path source;
    // Any first argument other than --mib is taken as the source directory. With --mib N, or with
    // no argument at all, a generated source is used.
    if (argc >= 2 && std::string(argv[1]) != "--mib") {
        source = argv[1];
    } else {
        // strtoull yields 0 for a non-numeric N, which makes Detail.adt an empty file.
        const std::uint64_t mib = argc >= 3 ? std::strtoull(argv[2], nullptr, 10) : 150;
        source = work / "src";
        fs::create_directories(source);
        // Shifting by 20 turns MiB into bytes; for example, 150 becomes 157,286,400.
        Generate(source / "Detail.adt", mib << 20);
        Generate(source / "Cat.adt", 1 << 20);
    }
    std::vector<qwyn::zip::PackEntry> entries;
    std::uint64_t input = 0;
    // Only regular files at the top level are packed, each under its bare file name;
    // subdirectories are skipped.
    for (const auto& e : fs::directory_iterator(source))
        if (e.is_regular_file()) {
            entries.push_back({e.path().filename().string(), e.path()});
            input += e.file_size();
        }
    std::cout << "input: " << entries.size() << " files, " << input / 1048576.0 << " MiB\n";
    std::cout << "peak RSS before packing: " << PeakRssKiB() / 1024.0 << " MiB\n";

    const fs::path archive = work / "bench.zip";
    auto t0 = std::chrono::steady_clock::now();
    qwyn::zip::MakePacker()->Pack(archive, entries, password, {});
    std::cout << "pack: " << Seconds(t0) << " s, archive " << fs::file_size(archive) / 1048576.0
              << " MiB, peak RSS " << PeakRssKiB() / 1024.0 << " MiB\n";

    const fs::path out = work / "out";
    fs::create_directories(out);
    t0 = std::chrono::steady_clock::now();
    qwyn::zip::Reader reader(archive);
    for (const auto& e : reader.Entries())
        if (reader.Extract(e.index, out / e.name, password, std::uint64_t(1) << 40) != qwyn::zip::ExtractStatus::Extracted)
            std::cout << "entry " << e.name << " not extracted\n";
    std::cout << "extract: " << Seconds(t0) << " s, peak RSS " << PeakRssKiB() / 1024.0 << " MiB\n";

    const fs::path infozip = work / "infozip.zip";
    t0 = std::chrono::steady_clock::now();
    // The paths and password are wrapped in single quotes for the shell. The comparison line
    // appears only when the zip command exits with status 0.
    const std::string cmd = "cd '" + source.string() + "' && zip -q -P '" + password + "' '" + infozip.string() + "' *";
    if (std::system(cmd.c_str()) == 0)
        std::cout << "zip -P: " << Seconds(t0) << " s, archive " << fs::file_size(infozip) / 1048576.0 << " MiB\n";
    // Unlike the other benches, this call has no error_code, so a failed cleanup throws.
    fs::remove_all(work);
}
