#pragma once
// Starting other programs: an argument vector handed to exec, never a shell command line.
// The started program is detached (it outlives us and leaves no zombie behind).

#include <string>
#include <vector>

namespace qwyn::shell {

// Starts argv[0] (looked up on PATH when it has no slash) with the arguments argv[1..].
// True when the program could be executed; otherwise false with the reason in error.
bool LaunchDetached(const std::vector<std::string>& argv, std::string* error = nullptr);

// Opens a file or URL with the desktop's handler (xdg-open).
bool OpenWithDesktop(const std::string& fileOrUrl, std::string* error = nullptr);

// Runs argv to its end and returns what it wrote on stdout (at most 64 KiB kept). False when it could
// not be started, did not end within timeoutMs (it is then killed), or exited with a status other than 0.
bool RunAndCapture(const std::vector<std::string>& argv, std::string& output, int timeoutMs = 5000);

// Whether a program of this name can be found on PATH and executed.
bool ProgramAvailable(const std::string& name);

}  // namespace qwyn::shell
