/*
 * Maps table names to files in a data directory. The constructor requires that the directory
 * exists. TableFile refuses any name that could reach outside the directory, then looks for an
 * entry whose lowercased name matches the name plus .adt. When nothing matches, it returns the
 * path built from the name as given.
 */
#include "platform/db.hpp"
#include "platform/db_internal.hpp"

#include "platform/ascii.hpp"

#include <system_error>

namespace qwyn::db {

namespace fs = std::filesystem;

using ascii::EqualsNoCase;
using ascii::Lower;

Connection::Connection(fs::path dataDir) : dataDir_(std::move(dataDir)) {
    std::error_code ec;
    if (!fs::is_directory(dataDir_, ec))
        throw DbError("The data directory " + dataDir_.string() + " does not exist or is not a directory");
}

std::string Connection::BaseName(std::string_view tableName) {
    std::string name(tableName);
    // Example: "Orders.ADT" becomes "Orders", while ".adt" alone is kept as it is.
    if (name.size() > 4 && EqualsNoCase(name.substr(name.size() - 4), ".adt")) name.resize(name.size() - 4);
    return name;
}

fs::path Connection::TableFile(std::string_view tableName) const {
    // A table is a file of the data directory, never a path leading elsewhere.
    if (tableName.empty() || tableName.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
        tableName == "." || tableName == "..")
        throw DbError("'" + std::string(tableName) + "' is not a table name");
    const std::string wanted = Lower(BaseName(tableName) + ".adt");
    std::error_code ec;
    // An iteration error leaves the loop empty, and the fallback path is returned.
    for (const auto& entry : fs::directory_iterator(dataDir_, ec)) {
        if (Lower(entry.path().filename().string()) == wanted) return entry.path();
    }
    return dataDir_ / (BaseName(tableName) + ".adt");
}

}  // namespace qwyn::db
