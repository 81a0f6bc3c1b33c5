// Qwy02Connect: run once by an installer step, without user interaction. It shows no window; when a
// step fails it says so on standard error (and in an error box when someone can see one) and exits 1.

#include "ini-updater/connect_job.hpp"
#include "ini-updater/form_connect.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

namespace {

constexpr const char* kTitle = "Qwyn Ini File Updater";

std::string_view Env(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string_view{} : std::string_view(v);
}

bool HeadlessPlatform(std::string_view platform) {
    return platform.starts_with("offscreen") || platform.starts_with("minimal");
}

// Error texts are Windows-1252 bytes.
QString FromCp1252(std::string_view text) {
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    QString out;
    out.reserve(static_cast<qsizetype>(text.size()));
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        out.append(c >= 0x80 && c < 0xA0 ? QChar(kHigh[c - 0x80]) : QChar(c));
    }
    return out;
}

void ReportOnStderr(const char* text) {
    std::fprintf(stderr, "Qwy02Connect: %s\n", text);
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    const bool noDialogs = !Env("QWYN_NO_DIALOGS").empty() && Env("QWYN_NO_DIALOGS") != "0";
    const std::string_view platform = Env("QT_QPA_PLATFORM");
    const bool display = !Env("DISPLAY").empty() || !Env("WAYLAND_DISPLAY").empty();

    // Without a display the job needs no window system at all.
    if (!display && platform.empty()) {
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(kTitle);
        try {
            qwyn::registry::Registry registry;
            qwyn::connect::UpdateConnection(qwyn::connect::ProgramFolder(), registry);
        } catch (const std::exception& e) {
            ReportOnStderr(e.what());
            return 1;
        }
        return 0;
    }

    // A display that cannot be reached must not stop the job: fall back to no window system.
    if (platform.empty()) qputenv("QT_QPA_PLATFORM", Env("WAYLAND_DISPLAY").empty() ? "xcb;offscreen" : "wayland;xcb;offscreen");
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(kTitle);
    const bool dialogs = !noDialogs && !HeadlessPlatform(QGuiApplication::platformName().toStdString());
    try {
        TFormConnect form;
        return app.exec();
    } catch (const std::exception& e) {
        // An error leaves no window behind: it is reported and the program ends.
        ReportOnStderr(e.what());
        if (dialogs) QMessageBox::critical(nullptr, kTitle, FromCp1252(e.what()));
        return 1;
    }
}
