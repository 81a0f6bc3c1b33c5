// Qwy02Connect: run once by an installer step, without user interaction. It shows no window; when a
// step fails it says so on standard error (and in an error box when someone can see one) and exits 1.

#include "ini-updater/connect_job.hpp"
#include "ini-updater/form_connect.hpp"
#include "platform/ui/text.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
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
        if (dialogs) QMessageBox::critical(nullptr, kTitle, qwyn::ui::FromCp1252(e.what()));
        return 1;
    }
}
