// What the integrity check of a table file costs against SQLite's own checks, on the Detail table of
// a demo data directory (default 1,000,000 rows): TableFileIntact, PRAGMA quick_check and PRAGMA
// integrity_check, each the median of RUNS. Usage: bench_integrity [DETAIL_ROWS] [RUNS]
#include "host/demo_data.hpp"
#include "platform/db.hpp"
#include "platform/sqlite.hpp"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

// Runs work `runs` times and returns the median in seconds, taking the upper middle value for an
// even count. runs must be at least 1, because an empty list has no middle.
double Median(const std::function<void()>& work, int runs) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Each call opens the file read-only anew, so the open is part of every timed run. It throws
// unless the first row's first column reads "ok".
void Pragma(const std::filesystem::path& file, const char* sql) {
    qwyn::sqlite::Database db(file, SQLITE_OPEN_READONLY);
    qwyn::sqlite::Statement st(db, sql);
    if (!st.Step() || st.ColumnBytes(0) != "ok") throw std::runtime_error(std::string(sql) + " does not say ok");
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    // Row count and number of runs default to 1,000,000 and 5 when not given.
    const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
    std::string tmpl = (fs::temp_directory_path() / "qwyn-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;
    int rc = 0;
    try {
        qwyn::demo::DemoOptions opt;
        opt.detailRows = rows;
        qwyn::demo::CreateDemoData(dir, opt);
        const fs::path detail = dir / "Detail.adt";
        // TableFileIntact reports here which way it checked the file, and the first result line
        // prints that route.
        qwyn::db::IntactRoute route{};
        const double ours = Median([&] {
            // A refusal throws out of the timed lambda and ends the whole run through the catch
            // below.
            if (!qwyn::db::TableFileIntact(detail, "Detail", &route)) throw std::runtime_error("refused");
        }, runs);
        const double quick = Median([&] { Pragma(detail, "PRAGMA quick_check"); }, runs);
        const double full = Median([&] { Pragma(detail, "PRAGMA integrity_check"); }, runs);
        std::printf("Detail, %zu rows, %.1f MB, median of %d runs\n", rows, static_cast<double>(fs::file_size(detail)) / 1e6, runs);
        std::printf("TableFileIntact:        %.3f s (%s)\n", ours,
                    route == qwyn::db::IntactRoute::Reads ? "quick check and reads" : "SQLite's full check");
        std::printf("PRAGMA quick_check:     %.3f s\n", quick);
        // The ratio compares our check with SQLite's full check; for example, 0.4 s against 2.0 s
        // prints 0.20.
        std::printf("PRAGMA integrity_check: %.3f s (ours is %.2f of it)\n", full, ours / full);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_integrity: %s\n", e.what());
        rc = 1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
