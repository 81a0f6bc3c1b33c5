/*
 * Decides whether a display is reachable before Qt starts. A set QT_QPA_PLATFORM or
 * WAYLAND_DISPLAY is trusted outright. Otherwise DISPLAY must be set, and its X server must accept
 * a connection made through libxcb, loaded at run time.
 */
#include "platform/ui/display.hpp"

#include <dlfcn.h>

#include <cstdlib>

namespace qwyn::ui {

namespace {

bool EnvSet(const char* name) {
    // A variable set to an empty string counts as unset.
    const char* v = std::getenv(name);
    return v && *v;
}

// libxcb is what Qt itself would connect with; loaded here only to ask.
bool XServerAnswers() {
    // RTLD_LOCAL keeps libxcb's symbols out of the global namespace. When the library cannot be
    // loaded, Qt makes the decision.
    void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xcb) return true;  // let Qt decide
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(::dlsym(xcb, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(::dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(::dlsym(xcb, "xcb_disconnect"));
    bool ok = true;
    // If any of the three functions is missing, the server is assumed to answer.
    if (connect && hasError && disconnect) {
        // A null display name makes xcb use DISPLAY; a failed connection is detected through
        // xcb_connection_has_error.
        void* c = connect(nullptr, nullptr);
        ok = c && hasError(c) == 0;
        if (c) disconnect(c);
    }
    ::dlclose(xcb);
    return ok;
}

}  // namespace

bool DisplayAvailable(std::string* why) {
    if (EnvSet("QT_QPA_PLATFORM") || EnvSet("WAYLAND_DISPLAY")) return true;
    if (!EnvSet("DISPLAY")) {
        if (why) *why = "no display to show a screen on (DISPLAY is not set; run under xvfb-run, for example)";
        return false;
    }
    if (!XServerAnswers()) {
        if (why) *why = "the X server of DISPLAY does not answer";
        return false;
    }
    return true;
}

}  // namespace qwyn::ui
