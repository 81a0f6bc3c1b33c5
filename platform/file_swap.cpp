#include "platform/file_swap.hpp"

#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qwyn::swap {

namespace fs = std::filesystem;

namespace {

constexpr const char* kJournal = ".qwyn-restore.journal";
constexpr const char* kMagic = "QWYN-SWAP 2";
void (*stepHook)(const std::string&) = nullptr;

void Step(const std::string& name) {
    if (stepHook) stepHook(name);
}

void Rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw std::runtime_error("The file " + from.string() + " cannot be moved to " + to.string() + ": " +
                                 std::strerror(errno));
}

bool Exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

Plan ReadJournal(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const auto damaged = [&] { return std::runtime_error("The file " + file.string() + " is damaged"); };
    std::string line;
    if (!std::getline(in, line) || line != kMagic) throw damaged();
    Plan plan;
    if (!std::getline(in, line) || line.rfind("FROM ", 0) != 0) throw damaged();
    plan.source = line.substr(5);
    if (!std::getline(in, line) || (line != "KEEP 1" && line != "KEEP 0")) throw damaged();
    plan.keepReplaced = line == "KEEP 1";
    bool ended = false;
    while (std::getline(in, line)) {
        if (line == "END") {
            ended = true;
            break;
        }
        const auto tab = line.find('\t');
        if (tab == std::string::npos) throw damaged();
        plan.replacements.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    if (!ended) throw damaged();
    return plan;
}

// Each step can be repeated: which file is where tells how far it came.
void Apply(const fs::path& dir, const Plan& plan) {
    const fs::path work = WorkFolder(dir);
    fs::create_directories(work / "old");
    for (const Replacement& r : plan.replacements) {
        const fs::path fresh = dir / plan.source / r.newName;
        const fs::path live = dir / r.liveName;
        const fs::path old = work / "old" / r.liveName;
        if (!Exists(fresh)) continue;  // already in place
        if (Exists(live) && !Exists(old)) {
            Step("old:" + r.liveName);
            Rename(live, old);
        }
        Step("new:" + r.liveName);
        Rename(fresh, live);
    }
    SyncFolder(dir);
    if (plan.keepReplaced && Exists(work / "old")) {
        // The replaced files take the kept folder's place; the one before goes.
        std::error_code ec;
        Step("keep");
        fs::remove_all(KeptFolder(dir), ec);
        Rename(work / "old", KeptFolder(dir));
    }
    SyncFolder(dir);
}

void RemoveJournalAndWork(const fs::path& dir) {
    std::error_code ec;
    fs::remove(dir / kJournal, ec);
    SyncFolder(dir);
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

void SyncFolder(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.Get());
}

void Commit(const fs::path& dir, const Plan& plan) {
    const fs::path work = WorkFolder(dir);
    for (const Replacement& r : plan.replacements) SyncFile(dir / plan.source / r.newName);
    SyncFolder(dir / plan.source);
    std::error_code ec;
    fs::remove_all(work / "old", ec);
    fs::create_directories(work / "old");
    SyncFolder(work);

    const fs::path temp = dir / (std::string(kJournal) + ".tmp");
    {
        std::ostringstream text;
        text << kMagic << '\n' << "FROM " << plan.source << '\n' << "KEEP " << (plan.keepReplaced ? 1 : 0) << '\n';
        for (const Replacement& r : plan.replacements) text << r.liveName << '\t' << r.newName << '\n';
        text << "END\n";
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text.str();
        out.close();
        if (!out) throw std::runtime_error("The file " + temp.string() + " cannot be written");
    }
    SyncFile(temp);
    Step("journal");
    Rename(temp, dir / kJournal);
    SyncFolder(dir);
    // Decided: from here the replacement is finished, now or at the next opening.
    Apply(dir, plan);
    RemoveJournalAndWork(dir);
}

bool Recover(const fs::path& dir) {
    const fs::path journal = dir / kJournal;
    const fs::path work = WorkFolder(dir);
    std::error_code ec;
    const bool pending = Exists(journal) || Exists(journal.string() + ".tmp") || Exists(work);
    if (!pending) return false;
    std::unique_ptr<FolderLock> lock;
    try {
        lock = std::make_unique<FolderLock>(dir);
    } catch (const std::exception&) {
        return false;  // a replacement is running in another process
    }
    fs::remove(journal.string() + ".tmp", ec);
    // With a journal the replacement was decided: finish it. Without one it never began: the live
    // files are untouched and the work folder goes.
    if (Exists(journal)) Apply(dir, ReadJournal(journal));
    RemoveJournalAndWork(dir);
    return true;
}

}  // namespace qwyn::swap
