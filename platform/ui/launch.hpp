#pragma once
// Starting programs from the screens: the program and its arguments go to it as they are, never
// through a shell, and it runs on its own (closing the screen does not end it).

#include <string>
#include <vector>

namespace qwyn::ui {

// False, with the reason in error, when the program could not be started. Its standard input and
// output are empty; its error output is ours.
bool StartDetached(const std::string& program, const std::vector<std::string>& arguments,
                   std::string* error = nullptr);

// Opens a file or link with the desktop's opener.
bool OpenWithDesktop(const std::string& fileOrUrl, std::string* error = nullptr);

}  // namespace qwyn::ui
