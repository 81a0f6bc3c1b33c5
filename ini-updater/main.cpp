// Qwy02Connect: run once by an installer step, without user interaction. It shows no window; when a
// step fails it says so on standard error (and in an error box when someone can see one) and exits 1.
// With QWYN_MESSAGE_LOG naming a file, the error box's text is written there (UTF-8) instead of
// being shown, for installers that run it unattended.

#include "ini-updater/connect_job.hpp"
#include "ini-updater/form_connect.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>

#include <QFile>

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

void ShowError(bool dialogs, const char* text) {
    const QString message = QString::fromStdU16String(qwyn::connect::ReadableMessage(text));
    if (const std::string_view log = Env("QWYN_MESSAGE_LOG"); !log.empty()) {
        QFile file(QString::fromLocal8Bit(log.data(), static_cast<qsizetype>(log.size())));
        if (file.open(QIODevice::WriteOnly | QIODevice::Append)) file.write(message.toUtf8() + '\n');
        return;
    }
    if (dialogs) QMessageBox::critical(nullptr, kTitle, message);
}

}  // namespace

constexpr const char* kHelp =
    "usage: Qwy02Connect [--help]\n"
    "\n"
    "Records the data directory the installer left in the registry file in QWYNConnect.ini.\n"
    "It reads and consumes the value IniTemp of the key\n"
    "HKEY_LOCAL_MACHINE\\Software\\BrixelInc\\Tallyvane in the registry file (QWYN_REGISTRY, else\n"
    "/etc/qwyn/registry.reg) and writes it as DataDir in section Connect of the QWYNConnect.ini\n"
    "beside the program file itself (a link to the program is followed). Without the value the\n"
    "program's folder is recorded. Both files keep their owner, group, mode and hard links.\n"
    "\n"
    "On an error it exits 1 and says why on standard error; with QWYN_MESSAGE_LOG=FILE the error\n"
    "box's text goes to that file instead of onto the screen.\n";

int main(int argc0, char** argv) {
    // The one argument it knows; anything else is ignored, as before.
    for (int i = 1; i < argc0; ++i)
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
    // The program reads no arguments, and Qt gets none either: "-platform xcb" or "-display" would
    // otherwise override the fallback below and end the program when that display is not there.
    static char programName[] = "Qwy02Connect";
    int argc = 1;
    char* qtArgv[] = {argv != nullptr && argv[0] != nullptr ? argv[0] : programName, nullptr};
    const bool noDialogs = !Env("QWYN_NO_DIALOGS").empty() && Env("QWYN_NO_DIALOGS") != "0";
    const std::string_view platform = Env("QT_QPA_PLATFORM");
    const bool display = !Env("DISPLAY").empty() || !Env("WAYLAND_DISPLAY").empty();

    // Without a display the job needs no window system at all.
    if (!display && platform.empty()) {
        QCoreApplication app(argc, qtArgv);
        QCoreApplication::setApplicationName(kTitle);
        try {
            qwyn::registry::Registry registry;
            qwyn::connect::UpdateConnection(qwyn::connect::ProgramFolder(), registry);
        } catch (const std::exception& e) {
            ReportOnStderr(e.what());
            ShowError(false, e.what());
            return 1;
        }
        return 0;
    }

    // A display that cannot be reached must not stop the job: fall back to no window system.
    if (platform.empty()) qputenv("QT_QPA_PLATFORM", Env("WAYLAND_DISPLAY").empty() ? "xcb;offscreen" : "wayland;xcb;offscreen");
    QApplication app(argc, qtArgv);
    QCoreApplication::setApplicationName(kTitle);
    const bool dialogs = !noDialogs && !HeadlessPlatform(QGuiApplication::platformName().toStdString());
    try {
        TFormConnect form;
        return app.exec();
    } catch (const std::exception& e) {
        // An error leaves no window behind: it is reported and the program ends.
        ReportOnStderr(e.what());
        ShowError(dialogs, e.what());
        return 1;
    }
}
