// qwyn-host: a small stand-in for the finance application that loads libQwynDefaults. It opens a
// data directory, keeps its host record in a file there so the fields travel from call to call,
// and calls the library's two entry points from two buttons.

#include "host/demo_data.hpp"
#include "host/host_window.hpp"
#include "shared/config.hpp"
#include "platform/ui/display.hpp"

#include <qwyn/QwynDefaults.h>

#include <QApplication>
#include <QIcon>
#include <QMessageBox>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;


using qwyn::host::EntryPoint;
using qwyn::host::HostWindow;
using qwyn::host::Options;

void Usage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: qwyn-host [--data DIR | DIR] [--demo] [--prog-version V] [--lib PATH] [Qt options]\n"
                 "  --data DIR          data directory (default ~/QwynDemo)\n"
                 "  --demo              make a demo data directory with sample rows when DIR does not exist\n"
                 "  --prog-version V    program version handed to the library (default [Backup] ProgVersion\n"
                 "                      of the configuration file, else " QWYN_DEFAULT_PROG_VERSION ")\n"
                 "  --lib PATH          the library to load (default " QWYN_LIBRARY_FILE " beside this program,\n"
                 "                      else the installed one)\n"
                 "  --version           print the version and exit\n"
                 "  -h, --help          print this help and exit\n"
                 "Qt's own options are taken as well, for example -style Fusion or -platform offscreen.\n");
}

// Errors that end the start: on standard error, and in a box where one can be seen.
void Fail(const QString& text) {
    std::fprintf(stderr, "qwyn-host: %s\n", text.toLocal8Bit().constData());
    const QString platform = QGuiApplication::platformName();
    if (!platform.startsWith(QLatin1String("offscreen")) && !platform.startsWith(QLatin1String("minimal")))
        QMessageBox::critical(nullptr, QStringLiteral("Qwyn demo host"), text);
}


// The library, loaded by name at run time as the real host does.
class Library {
public:
    Library() = default;
    // One handle, one dlclose.
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() {
        if (handle_) dlclose(handle_);
    }
    bool Load(const std::string& path, QString* error) {
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            *error = QString::fromLocal8Bit(dlerror());
            return false;
        }
        defaultsMenu = reinterpret_cast<EntryPoint>(dlsym(handle_, "DefaultsMenu"));
        backupMenu = reinterpret_cast<EntryPoint>(dlsym(handle_, "BackupMenu"));
        open = reinterpret_cast<QwynConnection* (*)(const char*)>(dlsym(handle_, "qwyn_connection_open"));
        close = reinterpret_cast<void (*)(QwynConnection*)>(dlsym(handle_, "qwyn_connection_close"));
        lastError = reinterpret_cast<const char* (*)()>(dlsym(handle_, "qwyn_connection_error"));
        if (!defaultsMenu || !backupMenu || !open || !close || !lastError) {
            *error = QStringLiteral("%1 lacks one of its entry points").arg(QString::fromLocal8Bit(path.c_str()));
            return false;
        }
        return true;
    }
    EntryPoint defaultsMenu = nullptr;
    EntryPoint backupMenu = nullptr;
    QwynConnection* (*open)(const char*) = nullptr;
    void (*close)(QwynConnection*) = nullptr;
    const char* (*lastError)() = nullptr;

private:
    void* handle_ = nullptr;
};

fs::path ExecutableDir() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : self.parent_path();
}

// Where the library may be: beside the program (the build folder), in the library folder of the
// installation the program sits in (any prefix), and where this build installs it.
std::vector<fs::path> LibraryCandidates(const fs::path& exeDir) {
    return {exeDir / QWYN_LIBRARY_FILE, (exeDir / QWYN_REL_LIBDIR / QWYN_LIBRARY_FILE).lexically_normal(),
            fs::path(QWYN_FULL_LIBDIR) / QWYN_LIBRARY_FILE};
}

// The help folder of the installation the program sits in, else the one beside it (the build folder).
fs::path HelpDir(const fs::path& exeDir) {
    std::error_code ec;
    const fs::path installed = (exeDir / QWYN_REL_HELPDIR).lexically_normal();
    return fs::is_directory(installed, ec) ? installed : exeDir / "help";
}

}  // namespace

int main(int argc, char** argv) {
    // These two need no display and start nothing.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") break;
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("qwyn-host %s\n", QWYN_VERSION);
            return 0;
        }
    }
    // Qt aborts without a display; a platform named on the command line or in the environment
    // (offscreen, wayland) needs none of X's.
    bool platformNamed = std::getenv("QT_QPA_PLATFORM") && *std::getenv("QT_QPA_PLATFORM");
    for (int i = 1; i < argc; ++i)
        platformNamed = platformNamed || std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0;
    if (!platformNamed && !qwyn::ui::DisplayAvailable()) {
        std::fprintf(stderr,
                     "qwyn-host: no display found (DISPLAY is not set, or its X server does not answer).\n"
                     "Run it on a desktop session, or under a virtual display, for example:\n"
                     "  xvfb-run -a %s --demo\n",
                     argv[0]);
        return 2;
    }
    // The names the desktop knows the program by: WM_CLASS on X11 (the menu entry's StartupWMClass)
    // and the application id on Wayland (the menu entry's file name).
    QCoreApplication::setApplicationName(QStringLiteral("qwyn-host"));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.qwyn.QwynHost"));
    // Qt takes its own options (-style, -platform, ...) out of argv; what is left is ours.
    QApplication app(argc, argv);
    // The theme's icon where it is installed, else the program's own copy; the screens inherit it.
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("org.qwyn.QwynHost"),
                                                 QIcon(QStringLiteral(":/qwyn/org.qwyn.QwynHost.svg"))));

    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        std::optional<std::string> v;
        if (a == "--data" || a == "--prog-version" || a == "--lib") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qwyn-host: %s needs a value\n", a.c_str());
                return 2;
            }
            v = argv[++i];
        }
        if (a == "--data") opt.dataDir = *v;
        else if (a == "--prog-version") opt.version = *v;
        else if (a == "--lib") opt.lib = *v;
        else if (a == "--demo") opt.demo = true;
        else if (!a.empty() && a[0] != '-' && opt.dataDir.empty()) opt.dataDir = a;
        else {
            std::fprintf(stderr, "qwyn-host: unknown option %s\n", a.c_str());
            Usage(stderr);
            return 2;
        }
    }
    if (!opt.version) {
        try {
            const qwyn::Config config = qwyn::Config::Load();
            for (const qwyn::ConfigWarning& w : config.Warnings())
                if (w.section == "Backup") std::fprintf(stderr, "qwyn-host: %s\n", w.Message().c_str());
            opt.version = config.ProgVersion();
        } catch (const qwyn::ConfigError& e) {
            std::fprintf(stderr, "qwyn-host: %s\n", e.what());
            return 2;
        }
    }
    if (opt.version->empty() || opt.version->size() > 10) {
        std::fprintf(stderr, "qwyn-host: the program version needs 1 to 10 characters\n");
        return 2;
    }
    if (opt.dataDir.empty()) {
        const char* home = std::getenv("HOME");
        opt.dataDir = (fs::path(home && *home ? home : ".") / "QwynDemo").string();
    }
    std::error_code ec;
    opt.dataDir = fs::absolute(opt.dataDir, ec).lexically_normal().string();
    if (opt.dataDir.size() > 1 && opt.dataDir.back() == '/') opt.dataDir.pop_back();
    if (opt.dataDir.size() > 200) {
        std::fprintf(stderr, "qwyn-host: the data directory path may have at most 200 characters\n");
        return 2;
    }
    const fs::path exeDir = ExecutableDir();
    std::string notFound;
    if (opt.lib.empty()) {
        for (const fs::path& candidate : LibraryCandidates(exeDir)) {
            if (fs::exists(candidate, ec)) {
                opt.lib = candidate.string();
                break;
            }
            notFound += "\n" + candidate.string();
        }
    }
    const fs::path helpDir = HelpDir(exeDir);
    // The record holds at most 200 characters; a longer help folder would be cut to a wrong path.
    if (helpDir.string().size() > 200) {
        std::fprintf(stderr, "qwyn-host: the help folder path may have at most 200 characters\n");
        return 2;
    }

    const QString dataDir = QString::fromLocal8Bit(opt.dataDir.c_str());
    // Sample rows only when asked for: a mistyped folder must not become a data directory.
    if (!fs::exists(opt.dataDir, ec)) {
        if (!opt.demo) {
            Fail(QStringLiteral("The data directory %1 does not exist. Start with --demo to make a demo data "
                                "directory with sample rows there.")
                     .arg(dataDir));
            return 1;
        }
        try {
            qwyn::demo::CreateDemoData(opt.dataDir, qwyn::demo::DemoOptions{});
            std::fprintf(stderr, "qwyn-host: created a demo data directory in %s\n", opt.dataDir.c_str());
        } catch (const std::exception& e) {
            Fail(QStringLiteral("The demo data directory cannot be made: %1").arg(QString::fromLocal8Bit(e.what())));
            return 1;
        }
    }

    Library lib;
    QString error;
    if (opt.lib.empty()) {
        Fail(QStringLiteral("The library cannot be loaded: it is in none of these places:%1")
                 .arg(QString::fromLocal8Bit(notFound.c_str())));
        return 1;
    }
    if (!lib.Load(opt.lib, &error)) {
        Fail(QStringLiteral("The library cannot be loaded:\n%1").arg(error));
        return 1;
    }
    QwynConnection* conn = lib.open(opt.dataDir.c_str());
    if (!conn) {
        Fail(QStringLiteral("The data directory cannot be opened:\n%1").arg(QString::fromLocal8Bit(lib.lastError())));
        return 1;
    }
    int rc;
    {
        HostWindow window(lib.defaultsMenu, lib.backupMenu, conn, opt, helpDir);
        window.resize(520, 420);
        window.show();
        std::fprintf(stderr, "qwyn-host: started on %s, program version %s\n", opt.dataDir.c_str(), opt.version->c_str());
        rc = app.exec();
    }
    lib.close(conn);
    return rc;
}
