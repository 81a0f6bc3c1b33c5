#pragma once
// Our integrity check against SQLite's own verdict, case by case, on damaged table files: on the
// restore's two paths, a copy defined as the live table (used in place) and a copy defined
// otherwise (its rows read into a new file).

#include "integrity/damaged_tables.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qwyn::test {

struct DifferentialTally {
    int cases = 0;             // damaged files judged (a damage that found no place is not counted)
    int sqliteRejects = 0;     // of them, rejected by PRAGMA integrity_check
    int indexOnly = 0;         // of those, passed by its quick check: what our own reads must not miss
    int oursRejects = 0;       // rejected by ours on the path of the same definition
    int byReads = 0;           // judged without SQLite's full check
    int intactByReads = 0;     // intact files accepted without SQLite's full check
    int intact = 0;            // intact files judged
    std::vector<std::string> failures;  // "seed N: ..." where ours and SQLite's part in a way that matters
};

// Judges count damaged files drawn from seed, seed + 1, ... in work (emptied as it goes), and the
// intact file each starts from. A failure is a file ours accepts and SQLite rejects, on either
// path, or an intact file ours rejects.
DifferentialTally RunDifferential(const std::filesystem::path& work, std::uint32_t seed, int count);

}  // namespace qwyn::test
