#pragma once
// The steps both entry points run, kept apart from the exported symbols so tests can drive them.

#include "library/connection.hpp"
#include "frame/screen_frame.hpp"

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
    std::function<std::unique_ptr<TScreenFrame>()> create;      // makes the screen, unattached
};

// Copies the record in, makes and attaches the screen, shows it modally, copies the record back.
// Returns false, having touched nothing, when it refuses the call (a screen is already open, or
// no widgets can be shown here); why tells the reason. Exceptions raised before the screen is
// shown reach the caller with the host's record unwritten; once shown, the record is always
// copied back and the screen freed.
bool RunScreen(const ScreenKind& kind, QwynConnection** connection, THostRec* hostRec, std::string* why);

// Each defined in its screen's own entry file.
bool RunBackupMenu(QwynConnection** connection, THostRec* hostRec, std::string* why);
bool RunDefaultsMenu(QwynConnection** connection, THostRec* hostRec, std::string* why);

// Test seam: called with each screen once it is attached, just before it is shown.
using ScreenHook = std::function<void(TScreenFrame&)>;
void SetScreenHook(ScreenHook hook);

}  // namespace qwyn::library
