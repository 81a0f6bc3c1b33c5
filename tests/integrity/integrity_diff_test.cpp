#include "integrity/differential.hpp"

#include "platform/db.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace qwyn::test {
namespace {

namespace fs = std::filesystem;

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// A seeded few hundred damaged files: no file that SQLite's full check rejects gets past ours, on
// either path, and the intact ones pass without it. The long run is fuzz/integrity-long.
TEST(IntegrityDifferential, NothingSqliteRejectsGetsThrough) {
    TempDir temp;
    const DifferentialTally t = RunDifferential(temp.Path(), 20261213, 360);
    EXPECT_TRUE(t.failures.empty()) << Joined(t.failures);
    // The damage is real and varied: SQLite rejects much of it, and some only by its full check.
    EXPECT_GT(t.cases, 300);
    EXPECT_GT(t.sqliteRejects, t.cases / 3);
    EXPECT_LT(t.sqliteRejects, t.cases);
    EXPECT_GT(t.indexOnly, t.cases / 5);
    // Intact files need SQLite's full check only where a REAL value lies at 2^53 (one base in four).
    EXPECT_GT(t.intactByReads, t.intact / 2) << t.intactByReads << " of " << t.intact;
}

// The kinds of disagreement between an index and its table that SQL hardly shows, each on its own.
TEST(IntegrityDifferential, HandMadeDisagreementsAreRefused) {
    TempDir temp;
    struct Case {
        std::string name, sql;
    };
    const std::vector<Case> cases = {
        {"REAL at 2^53", "UPDATE T SET r = 9007199254740993 WHERE rowid = 1"},
        {"NULL against ''", "UPDATE T SET t = '' WHERE rowid = 2"},
        {"integer against text", "UPDATE T SET n = '5' WHERE rowid = 3"},
        {"another value", "UPDATE T SET t = 'zz' WHERE rowid = 4"},
    };
    for (const Case& c : cases) {
        const fs::path file = temp / "t.adt";
        fs::remove(file);
        {
            sqlite::Database db(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
            db.Exec("CREATE TABLE T (id INTEGER PRIMARY KEY, r REAL, t TEXT, n)");
            db.Exec("INSERT INTO T VALUES (1, 9007199254740992.0, 'a', 1), (2, 1, NULL, 2), (3, 2, 'b', 5), (4, 3, 'c', 4)");
            db.Exec("CREATE INDEX Ir ON T (r); CREATE INDEX It ON T (t); CREATE INDEX Ix ON T (n)");
        }
        const auto setSchema = [&](const std::string& table, const std::string& ir, const std::string& it, const std::string& ix) {
            sqlite::Database db(file, SQLITE_OPEN_READWRITE);
            sqlite3_db_config(db.Handle(), SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
            db.Exec("PRAGMA writable_schema = ON");
            db.Exec("UPDATE sqlite_master SET sql = '" + table + "' WHERE name = 'T'");
            db.Exec("UPDATE sqlite_master SET sql = '" + ir + "' WHERE name = 'Ir'");
            db.Exec("UPDATE sqlite_master SET sql = '" + it + "' WHERE name = 'It'");
            db.Exec("UPDATE sqlite_master SET sql = '" + ix + "' WHERE name = 'Ix'");
        };
        // The indexes pointed elsewhere and r typeless while the row changes, then put back.
        setSchema("CREATE TABLE T (id INTEGER PRIMARY KEY, r, t TEXT, n)", "CREATE INDEX Ir ON T (id)",
                  "CREATE INDEX It ON T (id)", "CREATE INDEX Ix ON T (id)");
        sqlite::Database(file, SQLITE_OPEN_READWRITE).Exec(c.sql);
        setSchema("CREATE TABLE T (id INTEGER PRIMARY KEY, r REAL, t TEXT, n)", "CREATE INDEX Ir ON T (r)",
                  "CREATE INDEX It ON T (t)", "CREATE INDEX Ix ON T (n)");
        ASSERT_FALSE(SqliteAccepts(file)) << c.name;
        db::IntactRoute route{};
        EXPECT_FALSE(db::TableFileIntact(file, "T", &route)) << c.name;
        EXPECT_EQ(db::IntactRoute::FullCheck, route) << c.name << ": the reads should leave it to SQLite";
    }
}

}  // namespace
}  // namespace qwyn::test
