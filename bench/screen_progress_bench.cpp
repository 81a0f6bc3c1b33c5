// How the Backup / Restore screen keeps up while a large backup and restore run (offscreen): the
// longest time the screen handled no events, and the longest time its progress bar and text did not
// change. Usage: bench_screen_progress [DETAIL_ROWS]   (default 1,000,000)

#include "backup/form_backup.hpp"
#include "host/demo_data.hpp"
#include "library/connection.hpp"
#include "library/entry_points.hpp"
#include "platform/ui/dialogs.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QToolButton>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

struct Gaps {
    qint64 events = 0;  // longest stretch without handling events, ms
    qint64 shown = 0;   // longest stretch without a change of bar or text, ms
    qint64 total = 0;   // the action's time, ms
};

// Clicks button and samples the screen every 10 ms until the click has returned.
Gaps Measure(qwyn::TFormBackup& s, QToolButton* button) {
    Gaps g;
    QElapsedTimer clock;
    clock.start();
    qint64 lastEvent = 0, lastChange = 0;
    int lastValue = -1;
    QString lastText;
    bool running = false;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        if (!running) return;
        g.events = std::max(g.events, now - lastEvent);
        lastEvent = now;
        const int value = s.PBProgress->isVisible() ? s.PBProgress->value() : -1;
        if (value != lastValue || s.LblMsg->text() != lastText) {
            g.shown = std::max(g.shown, now - lastChange);
            lastChange = now;
            lastValue = value;
            lastText = s.LblMsg->text();
        }
    });
    sampler.start(10);
    // The measure starts once the action shows its first text (after the file dialog).
    QTimer starter;
    QObject::connect(&starter, &QTimer::timeout, [&] {
        if (!running && !s.LblMsg->text().isEmpty()) {
            running = true;
            lastEvent = lastChange = clock.elapsed();
            g.total = clock.elapsed();
        }
    });
    starter.start(1);
    button->click();
    g.total = clock.elapsed() - g.total;
    return g;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    std::size_t rows = argc > 1 ? std::stoull(argv[1]) : 1000000;
    std::string tmpl = (fs::temp_directory_path() / "qwyn-bench-screen-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;
    qwyn::demo::DemoOptions opt;
    opt.detailRows = rows;
    qwyn::demo::CreateDemoData(dir / "data", opt);
    std::string why;
    if (!qwyn::library::EnsureApplication(&why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    QwynConnection conn{qwyn::db::Connection(dir / "data")};
    QwynConnection* connVar = &conn;
    THostRec rec{};
    qwyn::SetShortString(rec.ProgVersion, "bench");
    qwyn::ui::QueuedDialogs dialogs;
    const std::string archive = (dir / "a.zip").string();
    Gaps backup, restore;
    qwyn::library::SetScreenHook([&](qwyn::TScreenFrame& screen) {
        screen.SetDialogs(&dialogs);
        QTimer::singleShot(200, &screen, [&] {
            auto& s = static_cast<qwyn::TFormBackup&>(screen);
            dialogs.QueueFile(archive);
            dialogs.QueueAnswer(qwyn::ui::DlgResult::Ok);
            backup = Measure(s, s.SBBackup);
            dialogs.QueueAnswer(qwyn::ui::DlgResult::Yes);
            dialogs.QueueFile(archive);
            dialogs.QueueAnswer(qwyn::ui::DlgResult::Yes);
            dialogs.QueueAnswer(qwyn::ui::DlgResult::Ok);
            restore = Measure(s, s.SBRestore);
            screen.close();
        });
    });
    qwyn::library::RunBackupMenu(&connVar, &rec, &why);
    std::printf("%zu detail rows\n", rows);
    std::printf("backup:  %lld ms; longest without handling events %lld ms; longest without a visible change %lld ms\n",
                static_cast<long long>(backup.total), static_cast<long long>(backup.events),
                static_cast<long long>(backup.shown));
    std::printf("restore: %lld ms; longest without handling events %lld ms; longest without a visible change %lld ms\n",
                static_cast<long long>(restore.total), static_cast<long long>(restore.events),
                static_cast<long long>(restore.shown));
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
