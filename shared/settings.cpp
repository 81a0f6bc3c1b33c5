/*
 * Reads and writes settings rows in a db::Table, found by the two key fields Path_UserID and
 * Path_ReportLink. Every append or edit ends in Post, and on any exception it is cancelled through
 * Abandon, so no unposted record is left as the table's current one. SetSettingRow hands its work
 * to SetSettingRowChecked. That function splits entering edit or append mode, which decides the
 * result, from writing the fields and posting, which decides `written`.
 */
#include "shared/settings.hpp"

namespace qwyn {

namespace {

// Both key fields in one semicolon-separated list, matched in order against the two values
// LocateSetting passes.
constexpr const char* kKeyFields = "Path_UserID;Path_ReportLink";

bool LocateSetting(const std::string& userId, const std::string& key, db::Table& table) {
    // Not inside a try, so an error while opening or locating reaches the callers of GetSettingRow
    // and SetSettingRowChecked unchanged.
    table.Open();
    return table.Locate(kKeyFields, {db::Value(userId), db::Value(key)});
}

// A failed write leaves no half-made record behind to be posted by the next move.
void Abandon(db::Table& table) {
    // Cancel itself may throw while an earlier failure is being handled; swallowing it keeps the
    // callers' boolean answer as their only report.
    try {
        table.Cancel();
    } catch (...) {
    }
}

}  // namespace

bool GetSettingRow(const std::string& userId, const std::string& key, const std::string& pathValue,
                   const std::string& fileNameValue, double runDate, bool create, db::Table& table) {
    bool result = LocateSetting(userId, key, table);
    if (!result && create) {
        try {
            table.Append();
            table.FieldByName("Path_UserID").SetAsString(userId);
            table.FieldByName("Path_ReportLink").SetAsString(key);
            table.FieldByName("Path_Path").SetAsString(pathValue);
            table.FieldByName("Path_FileName").SetAsString(fileNameValue);
            // A runDate of 0 or below leaves Path_RunDate as the append left it.
            if (runDate > 0) table.FieldByName("Path_RunDate").SetAsFloat(runDate);
            table.Post();
            // Set only after Post succeeds, so a failed append returns false as though the row
            // were missing.
            result = true;
        } catch (...) {
            Abandon(table);
        }
    }
    return result;
}

bool SetSettingRowChecked(const std::string& userId, const std::string& key, const std::string& pathValue,
                          const std::string& fileNameValue, double runDate, db::Table& table, bool& written) {
    written = false;
    bool result = false;
    // Opening and locating are the caller's to handle; only the edit or append is swallowed.
    const bool found = LocateSetting(userId, key, table);
    try {
        if (found) {
            table.Edit();
        } else {
            table.Append();
            table.FieldByName("Path_UserID").SetAsString(userId);
            table.FieldByName("Path_ReportLink").SetAsString(key);
        }
        // True once Edit or Append has succeeded, before any field is written. If Post then
        // throws, the function still returns true but `written` stays false.
        result = true;
    } catch (...) {
        Abandon(table);
    }
    if (result) {
        try {
            table.FieldByName("Path_Path").SetAsString(pathValue);
            table.FieldByName("Path_FileName").SetAsString(fileNameValue);
            if (runDate > 0) table.FieldByName("Path_RunDate").SetAsFloat(runDate);
            table.Post();
            written = true;
        } catch (...) {
            Abandon(table);
        }
    }
    return result;
}

bool SetSettingRow(const std::string& userId, const std::string& key, const std::string& pathValue,
                   const std::string& fileNameValue, double runDate, db::Table& table) {
    bool written = false;
    // `written` is discarded, so the answer cannot tell a failed Post from a successful one.
    return SetSettingRowChecked(userId, key, pathValue, fileNameValue, runDate, table, written);
}

}  // namespace qwyn
