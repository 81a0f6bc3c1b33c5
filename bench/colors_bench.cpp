// Time to open "Defaults & Settings" (entry point to loaded screen, offscreen) and to change the
// row of the Screen grid (the whole cascade), with the demo colour scheme and with 100,000 rows.

#include "defaults/form_defaults.hpp"
#include "host/demo_data.hpp"
#include "library/entry_points.hpp"
#include "platform/ui/data_grid.hpp"

#include <stdlib.h>

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Converts a steady-clock duration to fractional milliseconds; for example, 1,500 microseconds
// gives 1.5.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its argument by value, so sorting leaves the caller's vector in its order. For an even
// count it returns the upper of the two middle values; for example, {4, 1, 3, 2} gives 3. It must
// not be given an empty vector.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median milliseconds for opening the screen and for a single Screen grid row change.
struct Figures {
    double open;
    double rowChange;
};

// Opens the Defaults menu `rounds` times on the data in dir. In each round the screen hook records
// the opening time, times five row changes and closes the screen, which lets RunDefaultsMenu
// return so the next round can start.
Figures Measure(const fs::path& dir, int rounds) {
    QwynConnection conn{qwyn::db::Connection(dir)};
    // RunDefaultsMenu takes a pointer to the connection pointer, so conn has to live through every
    // round.
    QwynConnection* connVar = &conn;
    THostRec rec{};
    std::vector<double> opens, changes;
    for (int round = 0; round < rounds; ++round) {
        Clock::time_point start;
        // The hook captures start, opens and changes by reference. It is cleared after the loop so
        // that no later screen runs it once these locals are gone.
        qwyn::library::SetScreenHook([&](qwyn::TScreenFrame& screen) {
            // The zero-delay timer runs the measurement from the event loop after the hook
            // returns. Events are then processed in 5 ms slices until FirstActivation clears, so
            // the open time includes the first activation.
            QTimer::singleShot(0, &screen, [&] {
                while (screen.FirstActivation) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                opens.push_back(Ms(Clock::now() - start));
                auto* grid = screen.findChild<qwyn::ui::DataGrid*>(QStringLiteral("DBGColForm"));
                const int rows = grid->model()->rowCount();
                // Each setCurrentIndex is timed on its own, including the cascade it sets off. The
                // row is i*7 % rows: with 100,000 rows that gives 7, 14, 21, 28 and 35, and with 3
                // rows it gives 1, 2, 0, 1, 2.
                for (int i = 1; i <= 5 && rows > 1; ++i) {
                    const auto t0 = Clock::now();
                    grid->setCurrentIndex(grid->model()->index(i * 7 % rows, 0));
                    changes.push_back(Ms(Clock::now() - t0));
                }
                screen.close();
            });
        });
        std::string why;
        // Set just before the entry point is called, so the open time covers the whole path to the
        // loaded screen.
        start = Clock::now();
        if (!qwyn::library::RunDefaultsMenu(&connVar, &rec, &why)) {
            std::fprintf(stderr, "bench_colors: %s\n", why.c_str());
            std::exit(1);
        }
    }
    qwyn::library::SetScreenHook({});
    // changes stays empty when the grid has at most one row; 0.0 is reported then instead of
    // taking a median of nothing.
    return {Median(opens), changes.empty() ? 0.0 : Median(changes)};
}

}  // namespace

int main() {
    // The last argument, 0, keeps a platform that is already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::string why;
    if (!qwyn::library::EnsureApplication(&why)) {
        std::fprintf(stderr, "bench_colors: %s\n", why.c_str());
        return 1;
    }
    // mkdtemp replaces the trailing XXXXXX in place, which works because the string's buffer is
    // writable.
    std::string tmpl = (fs::temp_directory_path() / "qwyn-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = tmpl;
    int rc = 0;
    try {
        qwyn::demo::CreateDemoData(root / "demo", {});
        qwyn::demo::DemoOptions big;
        big.colorRows = 100'000;
        qwyn::demo::CreateDemoData(root / "big", big);
        // These two rounds are discarded; they only load fonts, styles and caches before the
        // counted runs.
        Measure(root / "demo", 2);  // warm up: fonts, styles, caches
        const Figures demo = Measure(root / "demo", 7);
        const Figures large = Measure(root / "big", 7);
        std::printf("open Defaults & Settings:  demo %.1f ms, 100,000 colour rows %.1f ms (%.2fx)\n", demo.open,
                    large.open, large.open / demo.open);
        std::printf("Screen grid row change:    demo %.2f ms, 100,000 colour rows %.2f ms (%.2fx)\n", demo.rowChange,
                    large.rowChange, large.rowChange / demo.rowChange);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_colors: %s\n", e.what());
        rc = 1;
    }
    std::error_code ec;
    // The error_code overload means a failed cleanup does not throw past the exit code.
    fs::remove_all(root, ec);
    return rc;
}
