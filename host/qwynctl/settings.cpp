// qwynctl settings DIR

#include "host/qwynctl/cli.hpp"
#include "host/qwynctl/commands.hpp"
#include "platform/cp1252.hpp"
#include "platform/db.hpp"
#include "shared/data_dir.hpp"
#include "shared/datetime.hpp"
#include "shared/settings.hpp"

#include <cstdio>

namespace qwynctl {

namespace {

// A date-time as "YYYY-MM-DD hh:mm:ss"; empty for no date.
std::string FormatRunDate(double value) {
    // Written as !(value > 0) so NaN, zero and negative values all give an empty date.
    if (!(value > 0)) return "";
    const qwyn::DateTimeParts p = qwyn::DecodeDateTime(value);
    char buf[32];
    // % 100 limits each field to two digits, so the text fits buf; the year is printed in full.
    // Year 2024, month 3, day 5 at 9:07:00 gives "2024-03-05 09:07:00".
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", p.year, p.month % 100, p.day % 100, p.hour % 100,
                  p.minute % 100, p.second % 100);
    return buf;
}

// Columns as printf's "%-20s %-30s %-30s %s", without its limit on a line's length.
std::string Row(const std::string& key, const std::string& value, const std::string& file, const std::string& date) {
    // Longer text is never cut, and a space always follows, so an overlong column shifts the ones
    // after it instead of running into them. A 25-character key takes 26 columns.
    const auto padded = [](std::string text, std::size_t width) {
        if (text.size() < width) text.resize(width, ' ');
        return text + " ";
    };
    return padded(key, 20) + padded(value, 30) + padded(file, 30) + date;
}

}  // namespace

int SettingsCommand(const Args& args) {
    const Arguments a = Parse("settings", args, {});
    if (a.help) return PrintCommandHelp("settings"), kDone;
    if (a.positional.size() != 1) throw UsageError("settings needs exactly one directory");
    try {
        const qwyn::db::Connection conn = qwyn::OpenDataDir(a.positional[0]);
        qwyn::db::Table path;
        path.SetConnection(&conn);
        path.SetTableName("Path.adt");
        // Rows come ordered by user, then by report link, so the printed keys are in link order.
        path.SetIndexFieldNames("Path_UserID;Path_ReportLink");
        path.Open();
        Say(Row("KEY", "VALUE", "FILE NAME", "RUN DATE"));
        for (path.First(); !path.Eof(); path.Next()) {
            // Only the rows of kSysUser are printed; every other user's rows are skipped.
            if (path.FieldByName("Path_UserID").AsString() != qwyn::kSysUser) continue;
            const std::string key = path.FieldByName("Path_ReportLink").AsString();
            std::string fileName = path.FieldByName("Path_FileName").AsString();
            // The stored password is never shown, scrambled or not.
            if (key == "REQUIRE_LOGON") fileName = fileName.empty() ? "(no password)" : "(password set)";
            // The table text is Windows-1252 and is converted to UTF-8 for output; the date is
            // built from digits and needs no conversion.
            Say(Row(qwyn::cp1252::ToUtf8(key), qwyn::cp1252::ToUtf8(path.FieldByName("Path_Path").AsString()),
                    qwyn::cp1252::ToUtf8(fileName), FormatRunDate(path.FieldByName("Path_RunDate").AsFloat())));
        }
    } catch (const std::exception& e) {
        return FailureCode(e);
    }
    return kDone;
}

}  // namespace qwynctl
