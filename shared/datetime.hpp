#pragma once
// Date-times as the host keeps them: a double whose whole part counts days from 30 December 1899
// and whose fraction is the time of day. Values at or below 0 mean no date.

#include <cstdint>

namespace qwyn {

struct DateTimeParts {
    int year = 1899;
    unsigned month = 12;
    unsigned day = 30;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    unsigned millisecond = 0;
};

// The dates this system can name: 1 January 100 up to the end of 31 December 9999, as days.
inline constexpr double kFirstDate = -657434.0;
inline constexpr double kPastLastDate = 2958466.0;
// A date that is set (above 0) and can be shown with a four-digit year.
inline bool IsShownDate(double value) { return value > 0.0 && value < kPastLastDate; }

double EncodeDateTime(const DateTimeParts& parts);
// Rounded to the millisecond; not a number, or a value outside kFirstDate..kPastLastDate, reads as
// day 0.
DateTimeParts DecodeDateTime(double value);

// The current local date and time, to the millisecond.
DateTimeParts LocalNowParts();
inline double NowDateTime() { return EncodeDateTime(LocalNowParts()); }

}  // namespace qwyn
