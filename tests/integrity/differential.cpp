/*
 * Builds an intact base table for each seed, damages a copy, and compares SQLite's integrity_check
 * with our verdict on both restore paths. Ours takes the route from TableFileIntact, then runs
 * CheckTableSchema against the wanted definition and against it with its first index dropped.
 */
#include "integrity/differential.hpp"

#include "platform/db.hpp"

#include <random>

namespace qwyn::test {

namespace fs = std::filesystem;

namespace {

// same and other are the verdicts on the two paths; route stays QuickCheck unless TableFileIntact
// sets it.
struct Verdicts {
    bool same = false, other = false;
    db::IntactRoute route = db::IntactRoute::QuickCheck;
};

// What the restore's check says of file as a copy of the live table defined by want, and as one of
// a table defined otherwise (want without one of its indexes).
Verdicts Ours(const fs::path& file, const std::string& table, const db::TableSchema& want) {
    // TableFileIntact's result is discarded and any exception it throws is swallowed; only the
    // route it reports is kept.
    Verdicts v;
    try {
        (void)db::TableFileIntact(file, table, &v.route);
    } catch (const std::exception&) {
    }
    const db::SchemaCheck same = db::CheckTableSchema(file, table, want);
    v.same = same.verdict == db::SchemaVerdict::Matches;
    db::TableSchema otherwise = want;
    otherwise.indexSql.erase(otherwise.indexSql.begin());
    const db::SchemaCheck other = db::CheckTableSchema(file, table, otherwise);
    // On the other path, a differing definition still counts as accepted, since the rows would be
    // read into a new file.
    v.other = other.verdict == db::SchemaVerdict::Matches || other.verdict == db::SchemaVerdict::OtherDefinition;
    return v;
}

}  // namespace

DifferentialTally RunDifferential(const fs::path& work, std::uint32_t seed, int count) {
    DifferentialTally tally;
    fs::create_directories(work);
    for (int i = 0; i < count; ++i) {
        const std::uint32_t s = seed + static_cast<std::uint32_t>(i);
        // The base cycles with the seed: s = 7 gives 7 % 3 = 1, the Mixed table.
        const BaseTable base = kBaseTables[s % std::size(kBaseTables)];
        const std::string table = BaseTableName(base);
        const fs::path intact = work / "intact.adt", file = work / "damaged.adt";
        // MakeBaseTable requires the file not to exist, so the previous case's copy goes first.
        fs::remove(intact);
        MakeBaseTable(intact, base, s);
        const db::TableSchema want = db::ReadTableSchema(intact, table);
        const std::string where = "seed " + std::to_string(s) + " (" + table + "): ";
        // The file each case starts from must pass both, and ours should need no full check for it.
        if (i % 8 == 0) {
            const Verdicts v = Ours(intact, table, want);
            ++tally.intact;
            if (v.route == db::IntactRoute::Reads) ++tally.intactByReads;
            if (!v.same || !v.other || !SqliteAccepts(intact)) tally.failures.push_back(where + "the intact file is refused");
        }
        // Seeded by s alone, so one seed always reproduces the same damage.
        std::mt19937 rng(s);
        fs::copy_file(intact, file, fs::copy_options::overwrite_existing);
        const std::string what = DamageTable(file, base, rng);
        if (what.empty()) continue;
        ++tally.cases;
        const bool sqlite = SqliteAccepts(file);
        const Verdicts v = Ours(file, table, want);
        if (!sqlite) ++tally.sqliteRejects;
        // Only SQLite's full check finds this damage, as when an index disagrees with its table.
        if (!sqlite && SqliteAccepts(file, true)) ++tally.indexOnly;
        if (!v.same) ++tally.oursRejects;
        if (v.route == db::IntactRoute::Reads) ++tally.byReads;
        if (!sqlite && v.same) tally.failures.push_back(where + what + ": accepted as defined, SQLite rejects it");
        if (!sqlite && v.other) tally.failures.push_back(where + what + ": accepted as defined otherwise, SQLite rejects it");
    }
    return tally;
}

}  // namespace qwyn::test
