#pragma once
// What the parts of the table engine share and users of db.hpp never see.

#include "platform/db.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qwyn::db::detail {

// "A;B" -> {"A", "B"}; blanks are dropped.
std::vector<std::string> SplitFields(std::string_view names);

// A file from outside: never written, no journal looked for, nothing in its schema trusted.
std::unique_ptr<sqlite::Database> OpenOutside(const std::filesystem::path& file);

// SQLite's words, turned into what a user can act on.
std::string Cause(const sqlite::Error& e);

Value ReadColumn(sqlite::Statement& st, int col);
void BindValue(sqlite::Statement& st, int pos, const Value& v, bool asBlob = false);
bool IsBlobType(const std::string& declType);
// Equal values; an integer equals the same number stored as a double.
bool ValuesEqual(const Value& a, const Value& b);

// Leaving a record posts what was written to it, as moving off an edited record does.
void PostPendingEdit(DataSet& ds);

}  // namespace qwyn::db::detail
