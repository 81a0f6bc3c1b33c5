/*
 * Converts the database's Value variant to strings, integers and doubles, and carries values to
 * and from SQLite statements. The public converters coerce across alternatives and throw DbError
 * on text that does not parse. The detail helpers read a column into a Value, bind a Value as text
 * or blob, turn SQLite error codes into causes for users, and compare values across numeric
 * alternatives.
 */
#include "platform/db.hpp"
#include "platform/db_internal.hpp"

#include "platform/ascii.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace qwyn::db {

bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// A null Value gives an empty string. A double is written by std::to_chars in the shortest form
// that reads back to the same value, so 0.1 gives "0.1".
std::string ValueToString(const Value& v) {
    if (auto s = std::get_if<std::string>(&v)) return *s;
    if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (auto d = std::get_if<double>(&v)) {
        char buf[64];
        auto res = std::to_chars(buf, buf + sizeof buf, *d);
        return std::string(buf, res.ptr);
    }
    return {};
}

std::int64_t ValueToInteger(const Value& v) {
    if (auto i = std::get_if<std::int64_t>(&v)) return *i;
    // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (auto d = std::get_if<double>(&v)) return static_cast<std::int64_t>(std::trunc(*d));
    if (auto s = std::get_if<std::string>(&v)) {
        // Leading spaces and one '+' are skipped, but the rest must be used up entirely: " +42"
        // gives 42, while "42 " and "" throw.
        std::size_t b = 0;
        while (b < s->size() && (*s)[b] == ' ') ++b;
        std::int64_t out = 0;
        const char* first = s->data() + b;
        if (first != s->data() + s->size() && *first == '+') ++first;
        auto res = std::from_chars(first, s->data() + s->size(), out);
        if (s->empty() || res.ec != std::errc() || res.ptr != s->data() + s->size())
            throw DbError("'" + *s + "' is not a valid integer value");
        return out;
    }
    // Null converts to 0.
    return 0;
}

double ValueToDouble(const Value& v) {
    if (auto d = std::get_if<double>(&v)) return *d;
    if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (auto s = std::get_if<std::string>(&v)) {
        double out = 0;
        // Unlike ValueToInteger, no leading space or '+' is skipped here, so " 1.5" and "+1.5"
        // throw.
        auto res = std::from_chars(s->data(), s->data() + s->size(), out);
        if (s->empty() || res.ec != std::errc() || res.ptr != s->data() + s->size())
            throw DbError("'" + *s + "' is not a valid floating point value");
        return out;
    }
    return 0;
}

namespace detail {

std::string Cause(const sqlite::Error& e) {
    // Extended SQLite result codes keep their primary code in the low eight bits, so the mask
    // files every extended busy or locked code under its primary case.
    switch (e.Code() & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return "the table is locked by another program";
        case SQLITE_READONLY: return "the table file is read-only";
        case SQLITE_NOTADB: return "the file is not a table file";
        case SQLITE_CORRUPT: return "the table file is damaged";
        case SQLITE_CANTOPEN: return "the file cannot be opened";
        case SQLITE_FULL: return "the disk is full";
        case SQLITE_PERM:
        case SQLITE_AUTH: return "access is denied";
        // Any other code shows the library's own message.
        default: return e.what();
    }
}

Value ReadColumn(sqlite::Statement& st, int col) {
    switch (st.ColumnType(col)) {
        case SQLITE_INTEGER: return st.ColumnInt(col);
        case SQLITE_FLOAT: return st.ColumnDouble(col);
        case SQLITE_NULL: return {};
        // Text and blob columns both land here and come back as a string of the column's bytes.
        default: return st.ColumnBytes(col);
    }
}

void BindValue(sqlite::Statement& st, int pos, const Value& v, bool asBlob) {
    // asBlob only matters for strings; null, integer and double bind by their own type.
    if (std::holds_alternative<std::monostate>(v)) st.BindNull(pos);
    else if (auto i = std::get_if<std::int64_t>(&v)) st.BindInt(pos, *i);
    else if (auto d = std::get_if<double>(&v)) st.BindDouble(pos, *d);
    else if (asBlob) st.BindBlob(pos, std::get<std::string>(v));
    else st.BindText(pos, std::get<std::string>(v));
}

// Case-insensitive substring test: "BLOB", "longblob" and "blob(16)" all match.
bool IsBlobType(const std::string& declType) { return ascii::Lower(declType).find("blob") != std::string::npos; }

bool ValuesEqual(const Value& a, const Value& b) {
    // Same alternative: plain variant equality. Otherwise only an integer and a double compare, as
    // doubles, so 3 equals 3.0, "3" never equals 3, and null equals only null.
    if (a.index() == b.index()) return a == b;
    const bool aNum = std::holds_alternative<std::int64_t>(a) || std::holds_alternative<double>(a);
    const bool bNum = std::holds_alternative<std::int64_t>(b) || std::holds_alternative<double>(b);
    if (aNum && bNum) return ValueToDouble(a) == ValueToDouble(b);
    return false;
}

}  // namespace detail

}  // namespace qwyn::db
