/*
 * Converts between calendar parts and the host's date-time number, which counts days from 30
 * December 1899 and holds the time of day as the fraction, and reads the local clock into parts.
 */
#include "shared/datetime.hpp"

#include <chrono>
#include <cmath>
#include <ctime>

namespace qwyn {

namespace {
using namespace std::chrono;
constexpr sys_days kEpoch = sys_days{year{1899} / December / 30};
}  // namespace

double EncodeDateTime(const DateTimeParts& p) {
    // 1900-01-01 12:00 gives 2 days plus 43200000 / 86400000 = 0.5, so 2.5.
    const auto d = sys_days{year{p.year} / month{p.month} / day{p.day}} - kEpoch;
    const double ms = ((p.hour * 60.0 + p.minute) * 60.0 + p.second) * 1000.0 + p.millisecond;
    return static_cast<double>(d.count()) + ms / 86400000.0;
}

DateTimeParts DecodeDateTime(double value) {
    // Outside the range the milliseconds would not fit their integer.
    if (!(value >= kFirstDate && value < kPastLastDate)) value = 0;
    // Rounds to whole milliseconds, so 2.5 decodes as exactly 1900-01-01 12:00:00.000.
    const auto total = milliseconds(std::llround(value * 86400000.0));
    const sys_time<milliseconds> t = kEpoch + total;
    // floor moves a negative value back to the earlier day: -1.25 gives 1899-12-28 18:00.
    const auto d = floor<days>(t);
    const year_month_day ymd(d);
    const hh_mm_ss hms(t - d);
    DateTimeParts p;
    p.year = static_cast<int>(ymd.year());
    p.month = static_cast<unsigned>(ymd.month());
    p.day = static_cast<unsigned>(ymd.day());
    p.hour = static_cast<unsigned>(hms.hours().count());
    p.minute = static_cast<unsigned>(hms.minutes().count());
    p.second = static_cast<unsigned>(hms.seconds().count());
    p.millisecond = static_cast<unsigned>(hms.subseconds().count());
    return p;
}

DateTimeParts LocalNowParts() {
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    DateTimeParts p;
    p.year = local.tm_year + 1900;
    p.month = static_cast<unsigned>(local.tm_mon + 1);
    p.day = static_cast<unsigned>(local.tm_mday);
    p.hour = static_cast<unsigned>(local.tm_hour);
    p.minute = static_cast<unsigned>(local.tm_min);
    p.second = static_cast<unsigned>(local.tm_sec);
    // The milliseconds come from the same instant as the seconds, taken from its count since the
    // epoch.
    p.millisecond = static_cast<unsigned>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    return p;
}

}  // namespace qwyn
