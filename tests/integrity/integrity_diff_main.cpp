// The long run of the differential check: integrity_diff [CASES] [SEED] [WORK_DIR]. Prints the
// tally and every case where ours accepts what SQLite rejects; exits 1 when there is one.
#include "integrity/differential.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const int cases = argc > 1 ? std::atoi(argv[1]) : 20000;
    const auto seed = static_cast<std::uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1);
    const std::string work = argc > 3 ? argv[3] : "/tmp/qwyn-integrity-diff";
    const qwyn::test::DifferentialTally t = qwyn::test::RunDifferential(work, seed, cases);
    std::printf("damaged files: %d (SQLite rejects %d, %d of them past its quick check; ours rejects %d on the same "
                "definition)\n",
                t.cases, t.sqliteRejects, t.indexOnly, t.oursRejects);
    std::printf("judged without SQLite's full check: %d; intact files: %d, %d of them without it\n", t.byReads, t.intact,
                t.intactByReads);
    for (const std::string& f : t.failures) std::printf("FAIL %s\n", f.c_str());
    std::printf("%zu failures\n", t.failures.size());
    return t.failures.empty() ? 0 : 1;
}
