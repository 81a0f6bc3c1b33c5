// Time to make a large demo data directory: 1,000,000 detail rows and 100,000 colour rows.

#include "host/demo_data.hpp"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

int main() {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "qwyn-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = tmpl;
    qwyn::demo::DemoOptions opt;
    opt.detailRows = 1'000'000;
    opt.colorRows = 100'000;
    int rc = 0;
    try {
        const auto start = std::chrono::steady_clock::now();
        // Only the data creation itself is timed.
        qwyn::demo::CreateDemoData(dir, opt);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Rows per second count both tables; for example, 1,100,000 rows in 2 s gives 550,000
        // rows/s.
        const double rows = static_cast<double>(opt.detailRows + opt.colorRows);
        // The file size is shown in decimal megabytes (divided by 1e6).
        std::printf("demo data: %zu detail + %zu colour rows in %.2f s (%.0f rows/s), Detail.adt %.1f MB\n",
                    opt.detailRows, opt.colorRows, s, rows / s,
                    static_cast<double>(fs::file_size(dir / "Detail.adt")) / 1e6);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_demo_data: %s\n", e.what());
        rc = 1;
    }
    std::error_code ec;
    // Cleanup errors are ignored through the error_code, so rc stays as set above.
    fs::remove_all(dir, ec);
    return rc;
}
