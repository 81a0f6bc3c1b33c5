#pragma once
// Table files damaged as disks, tools and people damage them, for holding our integrity check to
// SQLite's own verdict: page-level damage (bytes flipped, cell pointers, cells, child pointers and
// pages swapped or copied) on index and table pages, and indexes made to disagree with their
// table in ways SQL hardly shows (equal keys out of order, a field more than the definition, a REAL
// value at 2^53, NULL against '', an integer against a real against text of one value).

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

namespace qwyn::test {

// The tables a case starts from: a detail table as the program keeps it, one under other
// collations and directions with values of every kind and records that spill to overflow pages,
// and the detail table on small pages (deep trees).
enum class BaseTable { Detail, Mixed, SmallPages };
inline constexpr BaseTable kBaseTables[] = {BaseTable::Detail, BaseTable::Mixed, BaseTable::SmallPages};

// The table's name inside the file.
std::string BaseTableName(BaseTable base);

// Writes the intact table file (which must not exist), its rows drawn from seed.
void MakeBaseTable(const std::filesystem::path& file, BaseTable base, std::uint32_t seed);

// Damages file once or twice, as rng draws it; says what was done ("" when no damage applied,
// as when the file offers no place for the kind drawn).
std::string DamageTable(const std::filesystem::path& file, BaseTable base, std::mt19937& rng);

// SQLite's own verdict: PRAGMA integrity_check (or quick_check) says "ok" (a file SQLite cannot
// open or read is not).
bool SqliteAccepts(const std::filesystem::path& file, bool quick = false);

}  // namespace qwyn::test
