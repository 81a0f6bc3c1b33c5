#pragma once
// Small text, date and launch routines the screens share.

#include "shared/datetime.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace qwyn {

// The date in format (empty: "mm/dd/yyyy"), or an empty text when date is not above 0. Specifiers,
// in any letter case: MM (month, or minutes right after HH), DD, YYYY, HH, SS, ZZZ, and "/" for the
// date separator. Other characters are copied.
std::string FormatDateOrBlank(std::string_view format, double date);
// Same with a given date separator instead of the user's.
std::string FormatDateOrBlank(std::string_view format, double date, char dateSeparator);
// The date separator of the user's locale (LC_TIME); '/' when it has none.
char LocaleDateSeparator();

// prefix + the local time as the 17 digits "MMDDYYYYHHMMSSZZZ".
std::string AppendTimeStamp(std::string_view prefix);
std::string AppendTimeStamp(std::string_view prefix, const DateTimeParts& now);

// Without blanks (character 32 only) at the end.
std::string TrimTrailingBlanks(std::string_view value);
// Only ASCII letters and digits, in their order.
std::string LettersAndDigitsOnly(std::string_view value);

// Opens a file, document or link. The opener is handed the file as one argument, never through a
// shell; one pair of double quotes around the whole file is taken off first. When it cannot be started, showError gets "Program <file> in directory <directory> was not
// successfully launched. Please contact support." and the result is false; otherwise true, whether
// or not the opener then finds anything to open it with.
using LaunchOpener = std::function<bool(const std::string& fileOrUrl, std::string* error)>;
bool LaunchProgram(const std::string& file, const std::string& parameters, const std::string& directory,
                   const std::function<void(const std::string&)>& showError, const LaunchOpener& opener = {});

}  // namespace qwyn
