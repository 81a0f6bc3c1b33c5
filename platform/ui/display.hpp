#pragma once
// Whether Qt Widgets can start here. Qt aborts the whole process when it cannot reach a display,
// which must never happen to a host, so ask first.

#include <string>

namespace qwyn::ui {

// False, with the reason in why, when there is no display or its X server does not answer.
bool DisplayAvailable(std::string* why = nullptr);

}  // namespace qwyn::ui
