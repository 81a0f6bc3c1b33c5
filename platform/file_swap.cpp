#include "platform/file_swap.hpp"

#include "platform/atomic_file.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qwyn::swap {

namespace fs = std::filesystem;

namespace {

constexpr const char* kJournal = ".qwyn-restore.journal";
constexpr const char* kMagic = "QWYN-SWAP 4";
// Journals of the version before kept the replaced files in the work folder's "old"; one cut short
// by that version is finished all the same.
constexpr const char* kMagicWorkOld = "QWYN-SWAP 3";
// A journal names a dozen files; anything much larger is not ours.
constexpr off_t kMaxJournalBytes = 64 * 1024;
constexpr std::size_t kMaxReplacements = 256;
void (*stepHook)(const std::string&) = nullptr;

void Step(const std::string& name) {
    if (stepHook) stepHook(name);
}

void Rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw std::runtime_error("The file " + from.string() + " cannot be moved to " + to.string() + ": " +
                                 std::strerror(errno));
}

void Link(const fs::path& from, const fs::path& to) {
    if (::link(from.c_str(), to.c_str()) != 0)
        throw std::runtime_error("The file " + from.string() + " cannot be linked as " + to.string() + ": " +
                                 std::strerror(errno));
}

bool Exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Two names of one file.
bool SameFile(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The replaced files and the kept folder being given up lie in the data folder itself, beside the
// kept folder, so that each is renamed within one folder: one change, which a power cut keeps
// whole or not at all. A rename between two folders is two changes, and a cut may keep the
// removal of the old name without the new one.
fs::path OldFolder(const fs::path& dir) { return dir / ".qwyn-restore-old"; }
fs::path DiscardFolder(const fs::path& dir) { return dir / ".qwyn-restore-discard"; }
// The name a new file takes in the data folder before it is renamed over its live name.
fs::path LinkName(const fs::path& dir) { return dir / ".qwyn-restore-link"; }
fs::path WorkOldFolder(const fs::path& dir) { return WorkFolder(dir) / "old"; }

// A bare name of a file directly in a folder: no separator, no "." or "..", no control character.
bool IsBareName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

// Our own folders must be folders, never links that would lead the renames elsewhere.
void RequireRealFolders(const fs::path& dir) {
    for (const fs::path& p : {WorkFolder(dir), OldFolder(dir), WorkOldFolder(dir), WorkFolder(dir) / "new",
                              DiscardFolder(dir), KeptFolder(dir)}) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (!S_ISDIR(st.st_mode))
            throw std::runtime_error("The data directory cannot be recovered: " + p.string() +
                                     " is not a folder of this program. Remove it and try again.");
    }
}

// A plan as a journal holds it.
struct JournalPlan : Plan {
    bool oldInWork = false;  // written by the version that kept the replaced files in the work folder
};

JournalPlan ReadJournal(const fs::path& file, const NameCheck& allowed) {
    const auto refused = [&](const std::string& why) {
        return std::runtime_error("The restore journal " + file.string() + " is not followed: " + why +
                                  ". No table was changed. Remove the file if it is not this program's.");
    };
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) throw refused(errno == ELOOP ? "it is a link" : std::string("it cannot be read (") + std::strerror(errno) + ")");
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) throw refused("it is not a plain file");
    if (::geteuid() != 0 && st.st_uid != ::geteuid()) throw refused("it belongs to another user");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) throw refused("other users may write it");
    if (st.st_size > kMaxJournalBytes) throw refused("it is too large");
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.Get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw refused("it cannot be read");
        got += static_cast<std::size_t>(n);
    }

    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || (line != kMagic && line != kMagicWorkOld))
        throw refused("it is damaged or of another version");
    JournalPlan plan;
    plan.oldInWork = line == kMagicWorkOld;
    if (!std::getline(in, line) || line.rfind("FROM ", 0) != 0) throw refused("it is damaged");
    plan.source = line.substr(5);
    if (plan.source != kFreshSource && plan.source != kKeptSource) throw refused("it names a folder that is not its own");
    if (!std::getline(in, line) || (line != "KEEP 1" && line != "KEEP 0")) throw refused("it is damaged");
    plan.keepReplaced = line == "KEEP 1";
    bool ended = false;
    std::set<std::string> lives, news;
    while (std::getline(in, line)) {
        if (line == "END") {
            ended = true;
            break;
        }
        const auto tab = line.find('\t');
        if (tab == std::string::npos) throw refused("it is damaged");
        Replacement r{line.substr(0, tab), line.substr(tab + 1)};
        for (const std::string* name : {&r.liveName, &r.newName})
            if (!IsBareName(*name) || !allowed(*name)) throw refused("it names a file that is not a table");
        if (!lives.insert(r.liveName).second || !news.insert(r.newName).second) throw refused("it names a file twice");
        if (plan.replacements.size() >= kMaxReplacements) throw refused("it is too large");
        plan.replacements.push_back(std::move(r));
    }
    if (!ended || std::getline(in, line)) throw refused("it is damaged");
    return plan;
}

// Finishes the swaps from wherever they stand; every step may be repeated. A power cut keeps of
// the folder changes since a folder's last sync any few or none, so no name is given up before
// another name of the same file is on disk, and each step below says which sync makes what durable.
void Apply(const fs::path& dir, const JournalPlan& plan) {
    const fs::path old = plan.oldInWork ? WorkOldFolder(dir) : OldFolder(dir);
    // "old" is on disk from before the journal until it becomes the kept folder (or goes with the
    // journal): without it, every swap is done.
    if (!Exists(old)) return;
    const fs::path source = dir / plan.source;
    // 1. Every file about to be replaced gets its name in "old" as well, a hard link, so that no
    //    later step can leave it nameless. Skipped where it is there already, or where the live
    //    name holds the new file (the swap below was done: then its link in "old" is on disk).
    for (const Replacement& r : plan.replacements) {
        const fs::path fresh = source / r.newName;
        const fs::path live = dir / r.liveName;
        if (!Exists(fresh) || !Exists(live) || Exists(old / r.liveName) || SameFile(fresh, live)) continue;
        Step("old:" + r.liveName);
        Link(live, old / r.liveName);
    }
    // Syncing "old" makes those names durable before any live name changes.
    SyncFolder(old);

    // 2. Each new file takes its live name. It is first linked into the data folder and then
    //    renamed there over the live name: a rename within one folder is one change, so after a cut
    //    the live name holds the old file or the new one, and the new file keeps its name in the
    //    source folder until the end. Where both names hold one file, the swap is done.
    const fs::path link = LinkName(dir);
    for (const Replacement& r : plan.replacements) {
        const fs::path fresh = source / r.newName;
        const fs::path live = dir / r.liveName;
        if (!Exists(fresh) || SameFile(fresh, live)) continue;
        Step("new:" + r.liveName);
        ::unlink(link.c_str());  // one that a cut left between link and rename
        Link(fresh, link);
        Rename(link, live);
    }
    // Syncing the data folder makes every live name's new file durable (and the link name's
    // removal). Only then may the source names go, with the source folder or the kept folder.
    SyncFolder(dir);
    if (!plan.keepReplaced) return;

    // 3. "old" becomes the kept folder, which the one before leaves first: two renames within the
    //    data folder. A cut may keep the second without the first, which loses only the folder
    //    before, given up anyway: its files are live now (undo) or discarded (restore).
    const fs::path kept = KeptFolder(dir);
    if (Exists(kept)) {
        std::error_code ec;
        fs::remove_all(DiscardFolder(dir), ec);
        Step("discard");
        Rename(kept, DiscardFolder(dir));
    }
    Step("keep");
    Rename(old, kept);
    // Syncing the data folder makes the kept folder durable before the journal goes; until then a
    // cut leaves "old" or the kept folder, and the journal with it.
    SyncFolder(dir);
}

void RemoveJournalAndWork(const fs::path& dir) {
    std::error_code ec;
    Step("unjournal");
    fs::remove(dir / kJournal, ec);
    // The journal's removal is durable before the files it relied on go; a journal brought back by a
    // cut after that would find its folders gone and its swaps done, which changes nothing either.
    SyncFolder(dir);
    Step("clean");
    ::unlink(LinkName(dir).c_str());
    fs::remove_all(OldFolder(dir), ec);
    fs::remove_all(DiscardFolder(dir), ec);
    fs::remove_all(WorkFolder(dir), ec);
}

}  // namespace

fs::path WorkFolder(const fs::path& dir) { return dir / ".qwyn-restore"; }
fs::path KeptFolder(const fs::path& dir) { return dir / ".qwyn-undo"; }
fs::path JournalFile(const fs::path& dir) { return dir / kJournal; }

void SetStepHook(void (*hook)(const std::string&)) { stepHook = hook; }

FolderLock::FolderLock(const fs::path& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("The folder " + dir.string() + " cannot be opened: " + std::strerror(errno));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("The data in " + dir.string() + " is being restored by another program.");
    }
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

void SyncFile(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fsync(fd.Get()) != 0)
        throw std::runtime_error("The file " + file.string() + " cannot be written to disk: " + std::strerror(errno));
}

void StartSync(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) (void)::sync_file_range(fd.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void SyncFolder(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.Get());
}

void Commit(const fs::path& dir, const Plan& plan) {
    RequireRealFolders(dir);
    // The new files' data, then their names in the source folder, are durable before the journal
    // relies on them; the work folder and the data folder below make the source folder's own name so.
    for (const Replacement& r : plan.replacements) SyncFile(dir / plan.source / r.newName);
    SyncFolder(dir / plan.source);
    const fs::path work = WorkFolder(dir);
    std::error_code ec;
    fs::create_directories(work, ec);
    ::unlink(LinkName(dir).c_str());
    fs::remove_all(OldFolder(dir), ec);
    fs::remove_all(DiscardFolder(dir), ec);
    if (::mkdir(OldFolder(dir).c_str(), 0700) != 0)
        throw std::runtime_error("The folder " + OldFolder(dir).string() + " cannot be made: " + std::strerror(errno));
    SyncFolder(work);
    // "old" is durable before the journal: after the journal, its absence means the swaps are over.
    SyncFolder(dir);

    std::ostringstream text;
    text << kMagic << '\n' << "FROM " << plan.source << '\n' << "KEEP " << (plan.keepReplaced ? 1 : 0) << '\n';
    for (const Replacement& r : plan.replacements) text << r.liveName << '\t' << r.newName << '\n';
    text << "END\n";
    // Under a fixed name, which Recover knows to remove when a run dies before the rename.
    const fs::path temp = dir / (std::string(kJournal) + ".tmp");
    const auto failed = [&](const std::system_error& e, const char* what) {
        return std::runtime_error("The file " + temp.string() + " cannot be " + what + ": " +
                                  std::strerror(e.code().value()));
    };
    std::optional<platform::AtomicFile> journal;
    try {
        platform::AtomicFile::Options options([&] { return temp.filename().string(); }, 0600);
        options.fixedName = true;
        journal.emplace(dir, std::move(options));
        journal->Write(text.str());
    } catch (const std::system_error& e) {
        throw failed(e, "written");
    }
    try {
        journal->Sync();
    } catch (const std::system_error& e) {
        throw failed(e, "written to disk");
    }
    Step("journal");
    try {
        journal->Replace(dir / kJournal);
    } catch (const std::system_error& e) {
        throw std::runtime_error("The file " + temp.string() + " cannot be moved to " + (dir / kJournal).string() +
                                 ": " + std::strerror(e.code().value()));
    }
    // Decided: from here the replacement is finished, now or at the next opening.
    Apply(dir, {plan, false});
    RemoveJournalAndWork(dir);
}

bool Recover(const fs::path& dir, const NameCheck& allowed) {
    const fs::path journal = dir / kJournal;
    const fs::path work = WorkFolder(dir);
    const bool pending = Exists(journal) || Exists(journal.string() + ".tmp") || Exists(work) ||
                         Exists(OldFolder(dir)) || Exists(DiscardFolder(dir)) || Exists(LinkName(dir));
    if (!pending) return false;
    std::unique_ptr<FolderLock> lock;
    try {
        lock = std::make_unique<FolderLock>(dir);
    } catch (const std::exception&) {
        return false;  // a replacement is running in another process
    }
    RequireRealFolders(dir);
    // Everything is checked before anything is changed.
    const bool decided = Exists(journal);
    JournalPlan plan;
    if (decided) plan = ReadJournal(journal, allowed);
    std::error_code ec;
    fs::remove(journal.string() + ".tmp", ec);
    // With a journal the replacement was decided: finish it. Without one it never began: the live
    // files are untouched and the work folder goes.
    if (decided) Apply(dir, plan);
    RemoveJournalAndWork(dir);
    return true;
}

}  // namespace qwyn::swap
