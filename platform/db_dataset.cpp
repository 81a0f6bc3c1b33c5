/*
 * Implements DataSet's record cursor over its Do* hooks, with Field accessors that read and write
 * through the owning data set. The cursor is pos_ plus a bof_ flag. The record at pos_ is fetched
 * lazily into current_ and cached until a move, post or cancel clears currentLoaded_. Edit and
 * Append fill buffer_, with set_ marking the fields that were written; Get and Set then use that
 * buffer, and Post passes it to DoInsert or DoUpdate. Every move, Locate and Append first posts
 * any pending edit, so leaving a record saves it.
 */
#include "platform/db.hpp"
#include "platform/db_internal.hpp"

#include "platform/ascii.hpp"

#include <algorithm>

namespace qwyn::db {

using detail::PostPendingEdit;

namespace detail {

// Spaces are removed everywhere, not only trimmed, and empty names between semicolons are kept:
// "a; b;;c" gives a, b, "", c. A trailing semicolon adds nothing.
std::vector<std::string> SplitFields(std::string_view names) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : names) {
        if (c == ';') {
            out.push_back(cur);
            cur.clear();
        } else if (c != ' ') {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

void PostPendingEdit(DataSet& ds) {
    if (ds.State() == DataSetState::Edit || ds.State() == DataSetState::Insert) ds.Post();
}

}  // namespace detail

// ---------------------------------------------------------------- field

const std::string& Field::Name() const { return ds_->fieldDefs_.at(index_).name; }
Value Field::AsValue() const { return ds_->Get(index_); }
std::string Field::AsString() const { return ValueToString(ds_->Get(index_)); }
std::int64_t Field::AsInteger() const { return ValueToInteger(ds_->Get(index_)); }
double Field::AsFloat() const { return ValueToDouble(ds_->Get(index_)); }
bool Field::IsNull() const { return db::IsNull(ds_->Get(index_)); }
void Field::SetValue(Value v) { ds_->Set(index_, std::move(v)); }

// ---------------------------------------------------------------- data set

DataSet::~DataSet() = default;

void DataSet::Fail(const std::string& cause) const { throw DbError(DisplayName() + ": " + cause); }

void DataSet::RequireActive(const char* what) const {
    if (!Active()) Fail(std::string("cannot ") + what + ": it is not open");
}

void DataSet::Open() {
    // Opening an open data set does nothing; a fresh open starts at the first position with bof
    // set.
    if (Active()) return;
    if (!connection_) Fail("cannot be opened: it has no connection");
    DoOpen();
    state_ = DataSetState::Browse;
    pos_ = 0;
    bof_ = true;
    currentLoaded_ = false;
    modified_ = false;
}

void DataSet::Close() {
    if (!Active()) return;
    DoClose();
    state_ = DataSetState::Inactive;
    // Buffers are cleared so values from the closed set cannot be read back.
    fieldDefs_.clear();
    current_.clear();
    buffer_.clear();
    currentLoaded_ = false;
    modified_ = false;
}


void DataSet::First() {
    RequireActive("move");
    PostPendingEdit(*this);
    pos_ = 0;
    bof_ = true;
    currentLoaded_ = false;
}

void DataSet::Last() {
    RequireActive("move");
    PostPendingEdit(*this);
    const std::size_t n = RecordCount();
    // An empty set leaves pos_ at 0 with bof set, where Eof is also true.
    pos_ = n ? n - 1 : 0;
    bof_ = n == 0;
    currentLoaded_ = false;
}

void DataSet::Next() {
    RequireActive("move");
    PostPendingEdit(*this);
    bof_ = false;
    // pos_ stops one past the last record, where Eof turns true.
    if (pos_ < RecordCount()) ++pos_;
    currentLoaded_ = false;
}

void DataSet::Prior() {
    RequireActive("move");
    PostPendingEdit(*this);
    // At the first record Prior only sets bof and does not move.
    if (pos_ > 0) {
        --pos_;
        bof_ = false;
    } else {
        bof_ = true;
    }
    currentLoaded_ = false;
}

bool DataSet::Eof() const { return !Active() || pos_ >= DoRecordCount(); }

std::size_t DataSet::RecordCount() const { return Active() ? DoRecordCount() : 0; }

std::optional<std::size_t> DataSet::FindFieldIndex(std::string_view name) const {
    for (std::size_t i = 0; i < fieldDefs_.size(); ++i)
        if (ascii::EqualsNoCase(fieldDefs_[i].name, name)) return i;
    return std::nullopt;
}

Field DataSet::FieldByName(std::string_view name) {
    RequireActive("read fields");
    auto index = FindFieldIndex(name);
    if (!index) Fail("field '" + std::string(name) + "' not found");
    return Field(*this, *index);
}

const std::vector<Value>& DataSet::Current() {
    if (!currentLoaded_) {
        // Past the end, the row is all default Values, one for each field.
        if (pos_ < RecordCount()) current_ = DoFetch(pos_);
        else current_.assign(fieldDefs_.size(), Value());
        currentLoaded_ = true;
    }
    return current_;
}

Value DataSet::Get(std::size_t index) {
    // While editing or inserting, reads come from the buffer, so unposted writes are visible.
    if (state_ == DataSetState::Edit || state_ == DataSetState::Insert) return buffer_.at(index);
    if (!Active()) return {};
    return Current().at(index);
}

Value DataSet::ValueAt(std::size_t row, std::size_t field) {
    RequireActive("read records");
    if (field >= fieldDefs_.size()) Fail("there is no field " + std::to_string(field));
    if (row >= RecordCount()) Fail("there is no record " + std::to_string(row));
    // Other rows are fetched directly, leaving the cached current record untouched.
    if (row != pos_) return DoFetch(row).at(field);
    // A record being appended is not yet at any position; only an edited one shows its buffer.
    if (state_ == DataSetState::Edit) return buffer_.at(field);
    return Current().at(field);
}

void DataSet::Set(std::size_t index, Value v) {
    if (state_ != DataSetState::Edit && state_ != DataSetState::Insert)
        Fail("field '" + fieldDefs_.at(index).name + "' cannot be written: the record is not being edited");
    buffer_.at(index) = std::move(v);
    // set_ records which fields were assigned, even when a value is unchanged; Post passes it to
    // DoInsert and DoUpdate.
    set_.at(index) = true;
    modified_ = true;
}

bool DataSet::Locate(std::string_view fields, const std::vector<Value>& values) {
    RequireActive("search");
    PostPendingEdit(*this);
    const auto names = detail::SplitFields(fields);
    if (names.size() != values.size()) Fail("search needs one value for each of the fields " + std::string(fields));
    std::vector<std::size_t> idx;
    for (const auto& n : names) {
        auto i = FindFieldIndex(n);
        if (!i) Fail("field '" + n + "' not found");
        idx.push_back(*i);
    }
    // When nothing is found, the cursor stays where it was.
    auto found = DoLocate(idx, values);
    if (!found) return false;
    pos_ = *found;
    bof_ = false;
    currentLoaded_ = false;
    return true;
}

void DataSet::Append() {
    RequireActive("add a record");
    PostPendingEdit(*this);
    buffer_.assign(fieldDefs_.size(), Value());
    set_.assign(fieldDefs_.size(), false);
    // pos_ does not change until Post, where DoInsert returns the new record's position.
    state_ = DataSetState::Insert;
    modified_ = false;
}

void DataSet::Edit() {
    RequireActive("edit");
    if (state_ == DataSetState::Edit || state_ == DataSetState::Insert) return;
    if (pos_ >= RecordCount()) Fail("there is no record to edit");
    // The buffer starts from the current values, so fields that are not written keep them.
    buffer_ = Current();
    set_.assign(fieldDefs_.size(), false);
    state_ = DataSetState::Edit;
    modified_ = false;
}

void DataSet::Post() {
    if (state_ == DataSetState::Insert) {
        pos_ = DoInsert(buffer_, set_);
    } else if (state_ == DataSetState::Edit) {
        // DoUpdate runs only when some field was written, and it receives the record's old values
        // together with the buffer.
        if (std::find(set_.begin(), set_.end(), true) != set_.end()) DoUpdate(pos_, Current(), buffer_, set_);
    } else {
        return;
    }
    state_ = DataSetState::Browse;
    bof_ = false;
    currentLoaded_ = false;
    modified_ = false;
}

void DataSet::Cancel() {
    if (state_ != DataSetState::Edit && state_ != DataSetState::Insert) return;
    state_ = DataSetState::Browse;
    // pos_ is kept, and clearing currentLoaded_ makes the next read fetch the stored record again.
    buffer_.clear();
    currentLoaded_ = false;
    modified_ = false;
}

}  // namespace qwyn::db
