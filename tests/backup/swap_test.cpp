// The all-or-nothing replacement of the twelve tables, killed at each of its steps and at each
// step of the recovery that follows; and journals planted by someone else.

#include "platform/db.hpp"
#include "platform/file_swap.hpp"
#include "shared/backup_tables.hpp"
#include "shared/data_dir.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

namespace qwyn {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;  // file name -> content

Files Read(const fs::path& dir) {
    Files out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file() && it->path().filename().string().rfind(".qwyn-", 0) != 0)
            out[it->path().filename().string()] = test::ReadFile(it->path());
    return out;
}

Files Tagged(const std::string& tag) {
    Files out;
    for (const char* t : BackupTables) out[std::string(t) + ".adt"] = tag + t;
    return out;
}

void Write(const fs::path& dir, const Files& files) {
    fs::create_directories(dir);
    for (const auto& [name, content] : files) test::WriteFile(dir / name, content);
}

enum class Kind { Restore, Undo };

// A data directory as a restore or an undo finds it just before its commit: live tables "live:",
// the tables kept from the restore before "kept:", and for a restore the new ones "new:".
swap::Plan Prepare(const fs::path& dir, Kind kind) {
    fs::remove_all(dir);
    Write(dir, Tagged("live:"));
    Write(swap::KeptFolder(dir), Tagged("kept:"));
    swap::Plan plan{kind == Kind::Restore ? swap::kFreshSource : swap::kKeptSource, true, {}};
    if (kind == Kind::Restore) Write(swap::WorkFolder(dir) / "new", Tagged("new:"));
    for (const char* t : BackupTables) plan.replacements.push_back({std::string(t) + ".adt", std::string(t) + ".adt"});
    return plan;
}

int stopAt = 0;
int stepsSeen = 0;
std::vector<std::string>* recorded = nullptr;

void KillAtStep(const std::string& step) {
    if (recorded) recorded->push_back(step);
    if (++stepsSeen == stopAt) ::_exit(9);  // dies like a killed process: nothing after runs
}

// Runs work in a child that dies at its n-th step (0: never); true when it died there.
template <class Work>
bool RunKilledAt(int n, Work work) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        stopAt = n;
        stepsSeen = 0;
        swap::SetStepHook(KillAtStep);
        try {
            work();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 9;
}

// Every step of a restore's and an undo's commit, and after each every step of the recovery that
// follows: the next opening leaves either the state before (the journal was not in place yet) or
// the state after, never a mix, and never loses the tables kept for undo.
TEST(SwapKilled, AtEveryStepOfCommitAndRecoveryNothingIsLost) {
    test::TempDir temp;
    const fs::path dir = temp / "data";
    for (const Kind kind : {Kind::Restore, Kind::Undo}) {
        const std::string name = kind == Kind::Restore ? "restore" : "undo";
        std::vector<std::string> steps;
        {
            const swap::Plan plan = Prepare(dir, kind);
            recorded = &steps;
            stopAt = 0;
            stepsSeen = 0;
            swap::SetStepHook(KillAtStep);
            swap::Commit(dir, plan);
            swap::SetStepHook(nullptr);
            recorded = nullptr;
        }
        const Files before = Tagged("live:");
        const Files beforeKept = Tagged("kept:");
        const Files after = kind == Kind::Restore ? Tagged("new:") : Tagged("kept:");
        const Files afterKept = Tagged("live:");
        const auto journalStep = std::find(steps.begin(), steps.end(), "journal") - steps.begin();
        ASSERT_GT(steps.size(), 26u) << name;

        for (int k = 1; k <= static_cast<int>(steps.size()); ++k) {
            const bool decided = k - 1 > journalStep;
            for (int j = 1;; ++j) {
                const swap::Plan plan = Prepare(dir, kind);
                ASSERT_TRUE(RunKilledAt(k, [&] { swap::Commit(dir, plan); })) << name << " " << steps[k - 1];
                const bool recoveryKilled = RunKilledAt(j, [&] { RecoverDataDir(dir); });
                RecoverDataDir(dir);
                const std::string where = name + " killed at " + steps[k - 1] + ", recovery at step " + std::to_string(j);
                EXPECT_EQ(decided ? after : before, Read(dir)) << where;
                EXPECT_EQ(decided ? afterKept : beforeKept, Read(swap::KeptFolder(dir))) << where;
                EXPECT_FALSE(fs::exists(swap::WorkFolder(dir))) << where;
                EXPECT_FALSE(fs::exists(swap::JournalFile(dir))) << where;
                if (!recoveryKilled || HasFailure()) break;
            }
            if (HasFailure()) return;
        }
    }
}

// A replacement cut short by the version that kept the replaced files in the work folder: some
// live files already moved there, one new file already in place. The next opening finishes it.
TEST(SwapJournal, OneCutShortByTheVersionBeforeIsFinished) {
    test::TempDir temp;
    const fs::path dir = temp / "data";
    Write(dir, Tagged("live:"));
    Write(swap::KeptFolder(dir), Tagged("kept:"));
    Write(swap::WorkFolder(dir) / "new", Tagged("new:"));
    fs::create_directories(swap::WorkFolder(dir) / "old");
    std::string text = "QWYN-SWAP 3\nFROM .qwyn-restore/new\nKEEP 1\n";
    for (const char* t : BackupTables) text += std::string(t) + ".adt\t" + t + ".adt\n";
    test::WriteFile(swap::JournalFile(dir), text + "END\n");
    ::chmod(swap::JournalFile(dir).c_str(), 0600);
    const std::string first = std::string(BackupTables[0]) + ".adt";
    const std::string second = std::string(BackupTables[1]) + ".adt";
    fs::rename(dir / first, swap::WorkFolder(dir) / "old" / first);
    fs::rename(swap::WorkFolder(dir) / "new" / first, dir / first);
    fs::rename(dir / second, swap::WorkFolder(dir) / "old" / second);

    RecoverDataDir(dir);
    EXPECT_EQ(Tagged("new:"), Read(dir));
    EXPECT_EQ(Tagged("live:"), Read(swap::KeptFolder(dir)));
    EXPECT_FALSE(fs::exists(swap::WorkFolder(dir)));
    EXPECT_FALSE(fs::exists(swap::JournalFile(dir)));
}

// A journal is outside input: one that is not plainly ours is refused, with nothing changed inside
// or outside the data directory.
TEST(SwapJournal, PlantedJournalsAreRefusedAndNothingOutsideIsTouched) {
    test::TempDir temp;
    const fs::path dir = temp / "data";
    const fs::path outside = temp / "outside";
    const fs::path journal = swap::JournalFile(dir);
    struct Case {
        const char* name;
        std::string text;
        std::function<void()> also;
    };
    const auto journalOf = [](const std::string& from, const std::string& live, const std::string& fresh) {
        return "QWYN-SWAP 4\nFROM " + from + "\nKEEP 1\n" + live + "\t" + fresh + "\nEND\n";
    };
    const std::vector<Case> cases = {
        {"a live name with a path", journalOf(".qwyn-restore/new", "../outside/file", "Cat.adt"), {}},
        {"a new name with a path", journalOf(".qwyn-restore/new", "Cat.adt", "../../outside/file"), {}},
        {"a source outside", journalOf("../outside", "file", "file"), {}},
        {"a source of another name", journalOf(".qwyn-restore/old", "Cat.adt", "Cat.adt"), {}},
        {"a file that is no table", journalOf(".qwyn-restore/new", "notes.txt", "Cat.adt"), {}},
        {"an absolute name", journalOf(".qwyn-restore/new", "/etc/passwd", "Cat.adt"), {}},
        {"a damaged journal", "QWYN-SWAP 4\nFROM .qwyn-restore/new\nKEEP 1\nCat.adt\tCat.adt\n", {}},
        {"a journal others may write", journalOf(".qwyn-restore/new", "Cat.adt", "Cat.adt"),
         [&] { ::chmod(journal.c_str(), 0666); }},
        {"a journal that is a link", "", [&] {
             test::WriteFile(temp / "planted", journalOf(".qwyn-restore/new", "Cat.adt", "Cat.adt"));
             fs::create_symlink(temp / "planted", journal);
         }},
        {"a work folder that is a link", journalOf(".qwyn-restore/new", "Cat.adt", "Cat.adt"), [&] {
             fs::remove_all(swap::WorkFolder(dir));
             fs::create_symlink(outside, swap::WorkFolder(dir));
         }},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir);
        fs::remove_all(outside);
        Write(dir, Tagged("live:"));
        Write(outside, {{"file", "sentinel"}, {"Cat.adt", "outside"}});
        Write(swap::WorkFolder(dir) / "new", Tagged("new:"));
        fs::create_directories(swap::WorkFolder(dir) / "old");
        if (!c.text.empty()) {
            test::WriteFile(journal, c.text);
            ::chmod(journal.c_str(), 0600);
        }
        if (c.also) c.also();
        try {
            RecoverDataDir(dir);
            ADD_FAILURE() << c.name << ": followed";
        } catch (const db::DbError& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find("not")) << c.name << ": " << e.what();
        }
        EXPECT_EQ(Tagged("live:"), Read(dir)) << c.name;
        EXPECT_EQ((Files{{"file", "sentinel"}, {"Cat.adt", "outside"}}), Read(outside)) << c.name;
    }

    // A journal of another user is refused too (root may follow it: it owns every file anyway).
    if (::geteuid() == 0) {
        fs::remove_all(dir);
        Write(dir, Tagged("live:"));
        Write(swap::WorkFolder(dir) / "new", Tagged("new:"));
        fs::create_directories(swap::WorkFolder(dir) / "old");
        test::WriteFile(journal, journalOf(".qwyn-restore/new", "Cat.adt", "Cat.adt"));
        ::chmod(journal.c_str(), 0644);
        for (const fs::path& p : {temp.Path(), dir, swap::WorkFolder(dir), swap::WorkFolder(dir) / "new",
                                  swap::WorkFolder(dir) / "old"})
            ::chmod(p.c_str(), 0777);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            try {
                RecoverDataDir(dir);
            } catch (const db::DbError&) {
                ::_exit(0);
            }
            ::_exit(1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a journal of another user was followed";
        EXPECT_EQ(Tagged("live:"), Read(dir));
    }
}

}  // namespace
}  // namespace qwyn
