#pragma once
// The steps both entry points run, kept apart from the exported symbols so tests can drive them.

#include "library/connection.hpp"
#include "library/frame/screen_frame.hpp"

#include <functional>
#include <memory>
#include <string>

namespace qwyn::library {

// Each screen's own copy of the host record; lives as long as the library.
THostRec& DefaultsRecord();
THostRec& BackupRecord();

// HelpFolder + "/" + "QWYNHELP.HLP", nothing cut.
std::string HelpFilePath(const THostRec& rec);

// Makes sure a widget application exists on the calling thread: the host's when it has one,
// otherwise one of the library's own, kept while the library is loaded. False, with the reason,
// when widgets cannot be shown here.
bool EnsureApplication(std::string* why);

// True while a screen of the library is open.
bool ScreenOpen();

struct ScreenKind {
    THostRec* copy;                                             // the screen's record copy
    std::function<std::unique_ptr<TScreenFrame>()> create;      // step 2
    std::function<void(TScreenFrame&, const db::Connection*)> attach;  // step 5, may be empty
};

// Runs the seven steps. Returns false, having touched nothing, when it refuses the call
// (a screen is already open, or no widgets can be shown here); why tells the reason.
// Exceptions of steps 1 to 6 reach the caller with the host's record unwritten; after the
// screen was shown the record is always copied back and the screen freed.
bool RunScreen(const ScreenKind& kind, QwynConnection** connection, THostRec* hostRec, std::string* why);

bool RunBackupMenu(QwynConnection** connection, THostRec* hostRec, std::string* why);
// Defined beside the Defaults screen's factory.
bool RunDefaultsMenu(QwynConnection** connection, THostRec* hostRec, std::string* why);

// Test seam: called with each screen after step 6, just before it is shown.
using ScreenHook = std::function<void(TScreenFrame&)>;
void SetScreenHook(ScreenHook hook);

}  // namespace qwyn::library
