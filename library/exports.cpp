// The exported entry points. Nothing may unwind into a host written in C: every failure ends
// here and is reported on stderr.

#include "library/entry_points.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace {

template <typename Run>
void CallEntry(const char* name, Run run, QwynConnection** connection, THostRec* rec) {
    try {
        std::string why;
        if (!run(connection, rec, &why)) std::fprintf(stderr, "QwynDefaults: %s refused: %s\n", name, why.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "QwynDefaults: %s failed: %s\n", name, e.what());
    } catch (...) {
        std::fprintf(stderr, "QwynDefaults: %s failed\n", name);
    }
}

}  // namespace

extern "C" {

QWYN_API void QWYN_CALL DefaultsMenu(QwynConnection** connection, THostRec* rec) {
    CallEntry("DefaultsMenu", qwyn::library::RunDefaultsMenu, connection, rec);
}

QWYN_API void QWYN_CALL BackupMenu(QwynConnection** connection, THostRec* rec) {
    CallEntry("BackupMenu", qwyn::library::RunBackupMenu, connection, rec);
}

}  // extern "C"
