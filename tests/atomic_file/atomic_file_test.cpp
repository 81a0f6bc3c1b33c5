// The atomic file writer: modes kept or given, no temporary left by a failed write, links kept by
// writing in place, and a no-replace publish that leaves an existing name alone.

#include "platform/atomic_file.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace fs = std::filesystem;
using qwyn::platform::AtomicFile;
using qwyn::test::ReadFile;
using qwyn::test::TempDir;
using qwyn::test::WriteFile;

namespace {

mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::set<std::string> Listing(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

std::function<std::string()> TempNames(const std::string& name) {
    return [name] { return qwyn::platform::RandomTempName(name); };
}

void Replace(const fs::path& file, const std::string& bytes) {
    qwyn::platform::ReplaceContents(file, bytes, TempNames(file.filename().string()));
}

}  // namespace

// A replaced file keeps its mode; a new one gets what the caller asks for, or what a plain new file
// gets under the umask.
TEST(AtomicFile, ModesKeptOrGiven) {
    TempDir dir;
    const Umask mask(022);
    struct Case {
        const char* what;
        std::optional<mode_t> before;  // none: no file yet
        std::optional<mode_t> asked;
        mode_t after;
    };
    const std::vector<Case> cases{
        {"new, plain", {}, {}, 0644},
        {"new, private", {}, 0600, 0600},
        {"replaced, group-writable", 0664, {}, 0664},
        {"replaced, owner-only", 0600, 0644, 0600},
        {"replaced, readable by all", 0644, 0600, 0644},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const fs::path file = dir / ("f" + std::to_string(i));
        AtomicFile::Options options(TempNames(file.filename().string()), c.asked);
        if (c.before) {
            WriteFile(file, "old");
            ASSERT_EQ(::chmod(file.c_str(), *c.before), 0);
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            options.replaces = st;
        }
        AtomicFile f(dir.Path(), options);
        f.Write("new");
        f.Replace(file);
        EXPECT_EQ(ReadFile(file), "new");
        EXPECT_EQ(ModeOf(file), c.after);
    }
    Replace(dir / "f2", "again");
    EXPECT_EQ(ModeOf(dir / "f2"), 0664u);
    EXPECT_EQ(Listing(dir.Path()).size(), cases.size());
}

// Private files stay private when nothing is masked, also while they are written.
TEST(AtomicFile, OwnerOnlyUnderUmask000) {
    TempDir dir;
    const Umask mask(0);
    AtomicFile f(dir.Path(), AtomicFile::Options(TempNames("private"), 0600));
    EXPECT_EQ(ModeOf(f.Path()), 0600u);
    f.Write("secret");
    f.Replace(dir / "private");
    EXPECT_EQ(ModeOf(dir / "private"), 0600u);
    Replace(dir / "plain", "x");
    EXPECT_EQ(ModeOf(dir / "plain"), 0666u);
}

// A write that fails half-way leaves the old file as it was and no temporary beside it.
TEST(AtomicFile, FailedWriteLeavesOldFileAndNoTemporary) {
    TempDir dir;
    const fs::path file = dir / "settings.ini";
    WriteFile(file, "old contents");
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::error_code failure;
    try {
        Replace(file, std::string(1000, 'n'));
    } catch (const std::system_error& e) {
        failure = e.code();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ::signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(failure.value(), EFBIG);
    EXPECT_EQ(ReadFile(file), "old contents");
    EXPECT_EQ(Listing(dir.Path()), std::set<std::string>{"settings.ini"});

    // And a writer dropped before it put its file in place takes its temporary along.
    {
        AtomicFile f(dir.Path(), AtomicFile::Options(TempNames("settings.ini"), 0600));
        f.Write("never placed");
        EXPECT_EQ(Listing(dir.Path()).size(), 2u);
    }
    EXPECT_EQ(Listing(dir.Path()), std::set<std::string>{"settings.ini"});
}

// Hard links still share the file: it is written in place. A symbolic link stays a link when the
// caller writes its target.
TEST(AtomicFile, LinksKeptByWritingInPlace) {
    TempDir dir;
    const fs::path file = dir / "a.ini";
    const fs::path other = dir / "b.ini";
    WriteFile(file, "long old contents");
    fs::create_hard_link(file, other);
    Replace(file, "new");
    EXPECT_EQ(ReadFile(other), "new");
    EXPECT_EQ(fs::hard_link_count(file), 2u);
    EXPECT_EQ(Listing(dir.Path()), (std::set<std::string>{"a.ini", "b.ini"}));
}

// A publish never replaces: an existing name refuses it, and the temporary stays for another name.
TEST(AtomicFile, NoReplacePublishRefusesAnExistingName) {
    TempDir dir;
    WriteFile(dir / "taken", "someone else's");
    AtomicFile f(dir.Path(), AtomicFile::Options(TempNames("staging"), 0600));
    f.Write("mine");
    EXPECT_FALSE(f.Publish(dir / "taken"));
    EXPECT_EQ(ReadFile(dir / "taken"), "someone else's");
    EXPECT_TRUE(fs::exists(f.Path()));
    EXPECT_TRUE(f.Publish(dir / "free"));
    EXPECT_EQ(ReadFile(dir / "free"), "mine");
    EXPECT_EQ(Listing(dir.Path()), (std::set<std::string>{"free", "taken"}));
}

// A writer that writes by name (as libzip does) puts a new file under the temporary's name: that
// file is the one flushed, given the mode asked for and put in place.
TEST(AtomicFile, FileReplacedUnderTheTemporaryNameIsTheOnePlaced) {
    TempDir dir;
    const Umask mask(0);
    AtomicFile f(dir.Path(), AtomicFile::Options(TempNames("archive.zip"), 0600));
    const fs::path other = dir / "written-elsewhere";
    WriteFile(other, "by name");
    ::chmod(other.c_str(), 0666);
    fs::rename(other, f.Path());
    f.Replace(dir / "archive.zip");
    EXPECT_EQ(ReadFile(dir / "archive.zip"), "by name");
    EXPECT_EQ(ModeOf(dir / "archive.zip"), 0600u);
    EXPECT_EQ(Listing(dir.Path()), std::set<std::string>{"archive.zip"});
}
