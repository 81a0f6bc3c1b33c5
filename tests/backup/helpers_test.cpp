/*
 * Table-driven checks of the shared helpers: date formatting and decoding at the edges of the year
 * range, UTF-8 to Windows-1252 conversion of well-formed and ill-formed input, the 17-digit
 * timestamp, text trimming and filtering, and how LaunchProgram passes a name to its opener and
 * reports a failed start.
 */
#include "platform/cp1252.hpp"
#include "shared/datetime.hpp"
#include "shared/helpers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qwyn {
namespace {

// FormatDateOrBlank takes a format, a date as a day count with the time as its fraction, and the
// separator to show in place of "/".
TEST(FormatDateOrBlank, Cases) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* format;
        double date;
        char sep;
        const char* expected;
    };
    // A day count of 0 reads as blank, while 0.25 shows the date of day zero; negative, NaN and
    // infinite values are blank as well.
    const Case cases[] = {
        {"mm/dd/yyyy", 45358.0, '/', "03/07/2024"},
        {"mm/dd/yyyy", 45358.75, '/', "03/07/2024"},  // the time of day does not show
        {"mm/dd/yyyy", 45358.0, '.', "03.07.2024"},   // the user's separator, not the slash
        {"", 45358.0, '/', "03/07/2024"},             // empty format: mm/dd/yyyy
        {"mm/dd/yyyy", 0.25, '/', "12/30/1899"},
        {"MM/DD/YYYY", 0.0, '/', ""},
        {"mm/dd/yyyy", -1.0, '/', ""},
        {"mm/dd/yyyy", nan, '/', ""},
        // Past year 9999 there is no four-digit year to show.
        {"mm/dd/yyyy", 2958465.5, '/', "12/31/9999"},
        {"mm/dd/yyyy", 2958466.0, '/', ""},
        {"mm/dd/yyyy", 1e300, '/', ""},
        {"mm/dd/yyyy", std::numeric_limits<double>::infinity(), '/', ""},
        // MM after HH is minutes; letters in any case.
        {"yyyy-mm-dd hh:mm:ss.zzz", 45358.0 + (14 * 3600 + 5 * 60 + 9.042) / 86400, '/', "2024-03-07 14:05:09.042"},
        {"HHMM", 45358.0 + (23 * 60 + 59) / 1440.0, '/', "2359"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, FormatDateOrBlank(c.format, c.date, c.sep)) << c.format << " " << c.date;
}

TEST(DecodeDateTime, ValuesOutsideTheYearsOneHundredToTenThousandReadAsDayZero) {
    // -657434.5 lies just before the first day of year 100, and 2958466 just past year 9999; like
    // the extremes, both decode as the parts of day zero.
    for (const double v : {-1e18, -657434.5, 2958466.0, 1e18}) {
        const DateTimeParts p = DecodeDateTime(v);
        EXPECT_EQ(1899, p.year) << v;
        EXPECT_EQ(30u, p.day) << v;
    }
    // -657434.0 is the first day still in range.
    EXPECT_EQ(100, DecodeDateTime(-657434.0).year);
}

TEST(Utf8ToWindows1252, OnlyWellFormedCharactersDecodeAndEveryOtherByteIsAQuestionMark) {
    const std::pair<const char*, const char*> cases[] = {
        {"\xC3\xA9t\xC3\xA9", "\xE9t\xE9"},        // é
        {"\xE2\x82\xAC", "\x80"},                    // the euro sign
        {"a\xC0\xAF" "b", "a??b"},                        // an overlong "/"
        {"\xE0\x80\xAF", "???"},                      // another one
        {"\xED\xA0\x80", "???"},                      // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", "????"},                // past U+10FFFF
        {"\xC3", "?"},                                 // cut short
    };
    for (const auto& [utf8, expected] : cases) EXPECT_EQ(expected, cp1252::FromUtf8(utf8)) << utf8;
}

TEST(AppendTimeStamp, SeventeenDigitsWithLeadingZeros) {
    // The stamp is the month, day and four-digit year, then the hour, minute and second as two
    // digits each, and the milliseconds as three.
    EXPECT_EQ("QwynBackup03072024140509042", AppendTimeStamp("QwynBackup", {2024, 3, 7, 14, 5, 9, 42}));
    EXPECT_EQ("01012025090000005", AppendTimeStamp("", {2025, 1, 1, 9, 0, 0, 5}));
    EXPECT_EQ("x12312024000001999", AppendTimeStamp("x", {2024, 12, 31, 0, 0, 1, 999}));  // midnight is 00
    // Without a time given, the current one is used, and it still takes 17 digits.
    EXPECT_EQ(17u + 3, AppendTimeStamp("abc").size());
}

TEST(TextHelpers, TrimTrailingBlanksAndLettersAndDigitsOnly) {
    const std::pair<const char*, const char*> trims[] = {
        {"abc  ", "abc"}, {"  abc", "  abc"}, {"a b ", "a b"}, {"   ", ""}, {"", ""}, {"abc\t", "abc\t"},
    };
    for (auto [in, out] : trims) EXPECT_EQ(out, TrimTrailingBlanks(in)) << '"' << in << '"';
    const std::pair<const char*, const char*> filters[] = {
        {"John Smith-2", "JohnSmith2"}, {"O'Brien", "OBrien"}, {"Mary Ann O'Neil", "MaryAnnONeil"},
        {"\xC9\xE8\xFC", ""},           {" .-' ", ""},          {"123", "123"},
    };
    for (auto [in, out] : filters) EXPECT_EQ(out, LettersAndDigitsOnly(in)) << '"' << in << '"';
}

TEST(LaunchProgram, HandsTheFileAsOneArgumentAndReportsOnlyAFailedStart) {
    std::string opened;
    std::string shown;
    const auto show = [&](const std::string& m) { shown = m; };
    // The name holds shell metacharacters, quotes and a space; it has to reach the opener as one
    // unchanged string.
    const std::string link = "mailto:support@example.com?subject=Backup; rm -rf ~ &body=\"x\"";
    // The opener gets the name and a place for an error text, and returns whether the start
    // worked; after a success nothing is shown.
    EXPECT_TRUE(LaunchProgram(link, "", "", show, [&](const std::string& f, std::string*) {
        opened = f;
        return true;
    }));
    EXPECT_EQ(link, opened);
    EXPECT_TRUE(shown.empty());
    // A name in double quotes is one name: the opener gets it without them.
    EXPECT_TRUE(LaunchProgram("\"" + link + "\"", "", "", show, [&](const std::string& f, std::string*) {
        opened = f;
        return true;
    }));
    EXPECT_EQ(link, opened);

    // After a failed start the message shows the name and the directory, not the opener's error
    // text.
    EXPECT_FALSE(LaunchProgram("x.pdf", "", "/tmp", show, [](const std::string&, std::string* e) {
        *e = "not found";
        return false;
    }));
    EXPECT_EQ("Program x.pdf in directory /tmp was not successfully launched. Please contact support.", shown);
}

}  // namespace
}  // namespace qwyn
