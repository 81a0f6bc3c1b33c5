#pragma once
// An index b-tree of a table file read straight from its pages, entry by entry in the order the
// tree holds them, each record's fields as stored: no affinity, no conversion, none left out. SQL
// shows neither the order of an index's entries nor a field an entry holds beyond its definition;
// the integrity check needs both.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"

namespace qwyn::db::detail {

struct StoredValue {
    enum Kind : unsigned char { Null, Integer, Real, Text, Blob };
    Kind kind = Null;
    std::int64_t i = 0;
    double r = 0;
    std::string_view bytes;  // Text and Blob; valid until the visitor returns
};

enum class Collation { Binary, NoCase, Rtrim };

// SQLite's order of two stored values under a collation, as its record comparison has it: NULL,
// then numbers (integers and reals by value), then text, then blobs. Two numbers that cannot be
// ordered (a NaN) compare equal, as there.
int CompareStored(const StoredValue& a, const StoredValue& b, Collation coll);

class IndexPages {
public:
    // Throws DbError when the file cannot be opened or its header is not one of a table file.
    explicit IndexPages(const std::filesystem::path& file);

    // The text encoding is UTF-8 (1 in the header).
    bool Utf8() const { return encoding_ == 1; }

    // Calls visit for every entry of the index b-tree whose root is page root, in tree order, with
    // the entry's fields. False when a page on the way is not one of an index b-tree, is reached
    // twice, or holds a cell or record that does not parse, or when visit returns false; nothing
    // else is judged.
    using Visitor = std::function<bool(const std::vector<StoredValue>&)>;
    bool Walk(std::uint32_t root, const Visitor& visit);

private:
    bool ReadPage(std::uint32_t pgno, std::vector<unsigned char>& into);
    bool Node(std::uint32_t pgno, int depth, const Visitor& visit);
    bool Entry(const unsigned char* cell, std::size_t room, const Visitor& visit);

    UniqueFd fd_;
    std::uint32_t pageSize_ = 0, usable_ = 0, encoding_ = 0;
    std::uint64_t pageCount_ = 0;
    std::vector<unsigned char> seen_;
    std::vector<std::vector<unsigned char>> levels_;  // a page buffer for each depth
    std::vector<unsigned char> overflow_, payload_;
    std::vector<StoredValue> fields_;
};

}  // namespace qwyn::db::detail
