#include "library/entry_points.hpp"

#include "platform/ui/display.hpp"

#include <QApplication>
#include <QThread>

#include <cstdlib>
#include <cstring>

namespace qwyn::library {

namespace {

THostRec defaultsRec{};
THostRec backupRec{};
bool screenOpen = false;
ScreenHook screenHook;

// The library's own application object, when the host has none. It is never deleted: at process
// exit Qt's own globals are already gone when a static of ours would run, and deleting it then
// crashes the host on its way out. The process's end reclaims it.
void CreateOwnApplication() {
    static int argc = 1;
    static char name[] = "QwynDefaults";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
}


}  // namespace

THostRec& DefaultsRecord() { return defaultsRec; }
THostRec& BackupRecord() { return backupRec; }
bool ScreenOpen() { return screenOpen; }
void SetScreenHook(ScreenHook hook) { screenHook = std::move(hook); }

std::string HelpFilePath(const THostRec& rec) { return GetShortString(rec.HelpFolder) + "/" + "QWYNHELP.HLP"; }

bool EnsureApplication(std::string* why) {
    if (QCoreApplication* existing = QCoreApplication::instance()) {
        if (!qobject_cast<QApplication*>(existing)) {
            if (why) *why = "the host runs a Qt application without widgets";
            return false;
        }
        if (QThread::currentThread() != existing->thread()) {
            if (why) *why = "called from a thread other than the host's user-interface thread";
            return false;
        }
        return true;
    }
    if (!ui::DisplayAvailable(why)) return false;
    CreateOwnApplication();
    // Closing a screen must not end an application loop the host may run later.
    QApplication::setQuitOnLastWindowClosed(false);
    return true;
}

bool RunScreen(const ScreenKind& kind, QwynConnection** connection, THostRec* hostRec, std::string* why) {
    if (screenOpen) {
        if (why) *why = "a screen of the library is already open";
        return false;
    }
    if (!connection || !*connection || !hostRec) {
        if (why) *why = "no connection or no host record given";
        return false;
    }
    if (!EnsureApplication(why)) return false;

    screenOpen = true;
    struct OpenFlag {
        ~OpenFlag() { screenOpen = false; }
    } openFlag;

    // The screen works on its own copy of the record.
    std::memcpy(kind.copy, hostRec, sizeof(THostRec));
    std::unique_ptr<TScreenFrame> screen = kind.create();
    screen->SetHostRec(kind.copy);
    screen->SetHelpFile(HelpFilePath(*kind.copy));
    const db::Connection* conn = &(*connection)->conn;
    screen->SetAdsConn(conn);
    screen->AttachConnection(conn);
    screen->FirstActivation = true;
    // Whatever showing does, the record goes back and the screen is freed.
    struct CopyBack {
        const THostRec* copy;
        THostRec* host;
        std::unique_ptr<TScreenFrame>& screen;
        ~CopyBack() {
            std::memcpy(host, copy, sizeof(THostRec));
            screen.reset();
        }
    } copyBack{kind.copy, hostRec, screen};
    if (screenHook) screenHook(*screen);
    screen->ShowModal();
    return true;
}

}  // namespace qwyn::library
