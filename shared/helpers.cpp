/*
 * Turns date values into text through a small picture language, builds fixed-width time stamps,
 * cleans up short texts and starts external files through a replaceable opener. FormatDateOrBlank
 * decodes the date once and walks the format from left to right: At matches each specifier and
 * AppendNumber writes each zero-padded field. The overload without a separator asks the locale for
 * one on every call.
 */
#include "shared/helpers.hpp"

#include "platform/ascii.hpp"
#include "platform/shell.hpp"

#include <langinfo.h>

#include <cmath>
#include <cstdio>

namespace qwyn {

namespace {

// Pads with leading zeros to at least digits places, and writes a wider value whole: 7 with 2
// gives "07", and 123 with 2 gives "123".
void AppendNumber(std::string& out, unsigned value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*u", digits, value);
    out += buf;
}

// True when specifier starts at i, in any letter case; every caller passes an i below
// format.size(), so the subtraction cannot wrap.
bool At(std::string_view format, std::size_t i, std::string_view specifier) {
    return format.size() - i >= specifier.size() && ascii::EqualsNoCase(format.substr(i, specifier.size()), specifier);
}

}  // namespace

char LocaleDateSeparator() {
    // The locale's date format, "%d.%m.%Y" or "%m/%d/%y": its first character that is not part of
    // a conversion is the separator.
    const char* fmt = nl_langinfo(D_FMT);
    // For "%m/%d/%y", the '%' and then the 'm' are skipped, and the next character, '/', is
    // returned. An E or O modifier skips one more character, and a format that ends in '%' stops
    // the scan.
    for (const char* p = fmt; p && *p; ++p) {
        if (*p == '%') {
            if (p[1] == 'E' || p[1] == 'O') ++p;
            if (*++p == '\0') break;
            continue;
        }
        return *p;
    }
    return '/';
}

std::string FormatDateOrBlank(std::string_view format, double date) {
    return FormatDateOrBlank(format, date, LocaleDateSeparator());
}

std::string FormatDateOrBlank(std::string_view format, double date, char dateSeparator) {
    if (!IsShownDate(date)) return {};
    if (format.empty()) format = "mm/dd/yyyy";
    const DateTimeParts p = DecodeDateTime(date);
    std::string out;
    // Only hh sets this, and every other specifier clears it, but copied characters leave it
    // alone. So in "hh:mm" the mm is minutes, while in "dd/mm" it is the month.
    bool afterHour = false;
    for (std::size_t i = 0; i < format.size();) {
        if (At(format, i, "yyyy")) {
            AppendNumber(out, static_cast<unsigned>(p.year % 10000), 4);
            i += 4;
            afterHour = false;
        } else if (At(format, i, "zzz")) {
            AppendNumber(out, p.millisecond, 3);
            i += 3;
            afterHour = false;
        } else if (At(format, i, "mm")) {
            AppendNumber(out, afterHour ? p.minute : p.month, 2);
            i += 2;
            afterHour = false;
        } else if (At(format, i, "dd")) {
            AppendNumber(out, p.day, 2);
            i += 2;
            afterHour = false;
        } else if (At(format, i, "hh")) {
            AppendNumber(out, p.hour, 2);
            i += 2;
            afterHour = true;
        } else if (At(format, i, "ss")) {
            AppendNumber(out, p.second, 2);
            i += 2;
            afterHour = false;
        } else {
            out += format[i] == '/' ? dateSeparator : format[i];
            ++i;
        }
    }
    return out;
}

std::string AppendTimeStamp(std::string_view prefix) { return AppendTimeStamp(prefix, LocalNowParts()); }

// The fields go month, day, year, hour, minute, second, millisecond with no separators between
// them; the year is cut to four digits.
std::string AppendTimeStamp(std::string_view prefix, const DateTimeParts& now) {
    std::string out(prefix);
    AppendNumber(out, now.month, 2);
    AppendNumber(out, now.day, 2);
    AppendNumber(out, static_cast<unsigned>(now.year % 10000), 4);
    AppendNumber(out, now.hour, 2);
    AppendNumber(out, now.minute, 2);
    AppendNumber(out, now.second, 2);
    AppendNumber(out, now.millisecond, 3);
    return out;
}

std::string TrimTrailingBlanks(std::string_view value) {
    const auto last = value.find_last_not_of(' ');
    // Empty or all-blank input gives an empty text.
    return last == std::string_view::npos ? std::string() : std::string(value.substr(0, last + 1));
}

std::string LettersAndDigitsOnly(std::string_view value) {
    std::string out;
    for (char c : value)
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out += c;
    return out;
}

bool LaunchProgram(const std::string& file, const std::string& /*parameters*/, const std::string& directory,
                   const std::function<void(const std::string&)>& showError, const LaunchOpener& opener) {
    std::string error;
    // A name in double quotes is one name, as the Windows shell reads it; the opener gets it bare.
    std::string target = file;
    // Only a pair that encloses the whole name is removed, so a lone '"' stays. The error text
    // still shows file as given, quotes included.
    if (target.size() >= 2 && target.front() == '"' && target.back() == '"') target = target.substr(1, target.size() - 2);
    // Without an opener, shell::OpenWithDesktop is called instead.
    const bool started = opener ? opener(target, &error) : shell::OpenWithDesktop(target, &error);
    if (started) return true;
    if (showError)
        showError("Program " + file + " in directory " + directory +
                  " was not successfully launched. Please contact support.");
    return false;
}

}  // namespace qwyn
