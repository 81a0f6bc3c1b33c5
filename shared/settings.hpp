#pragma once
// The library's settings rows in the host's Path table, keyed by (Path_UserID, Path_ReportLink).

#include "platform/db.hpp"

#include <string>

namespace qwyn {

inline constexpr const char* kSysUser = "$SYS";

// Finds the row (exact, case-sensitive keys) and, when create is set, appends it with these values
// if it is missing. True when the row is the table's current row afterwards. Opening the table and
// locating are not protected: their errors reach the caller. Errors while appending are swallowed.
bool GetSettingRow(const std::string& userId, const std::string& key, const std::string& pathValue,
                   const std::string& fileNameValue, double runDate, bool create, db::Table& table);

// Writes the row, appending it when missing. True when the row could be put into edit mode or
// appended; a failure of the writing steps after that does not change the answer (see
// SetSettingRowChecked for callers that must know).
bool SetSettingRow(const std::string& userId, const std::string& key, const std::string& pathValue,
                   const std::string& fileNameValue, double runDate, db::Table& table);

// As SetSettingRow; written tells whether the row was really posted.
bool SetSettingRowChecked(const std::string& userId, const std::string& key, const std::string& pathValue,
                          const std::string& fileNameValue, double runDate, db::Table& table, bool& written);

}  // namespace qwyn
