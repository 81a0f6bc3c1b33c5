#pragma once
// Replacing several files of one folder all at once, across a crash. New files are prepared in a
// folder inside it (same file system, so renames are atomic); a journal written under a temporary
// name and renamed into place is the commit point. Until the journal exists nothing of the folder
// has changed; once it exists the replacement is decided, and whoever opens the folder next
// finishes it. The files replaced get a second name in a folder "old" beside the live files before
// any live name changes, and "old" becomes, when asked, the keep folder that takes the place of
// the one before.
//
// Every step can be repeated after a crash or a power cut at any point: which file is where tells
// how far it came, and "old" exists from before the journal until the moment it becomes the keep
// folder, so its absence means the swaps are over. A power cut may keep any of the folder changes
// made since that folder was last synced, or none; so no file loses a name before another of its
// names is durable, and files move between folders by a link and a rename, never by a rename alone.
//
// A journal found in a folder is outside input: it is followed only when its owner and mode are
// sound, it names one of our own source folders, and every name in it passes the caller's check
// of bare file names. Nothing outside the folder is ever touched.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qwyn::swap {

struct Replacement {
    std::string liveName;  // file of the folder that is replaced (it may be missing)
    std::string newName;   // file of the plan's source folder that takes its place
};

// The work folder of a folder: "<dir>/.qwyn-restore".
std::filesystem::path WorkFolder(const std::filesystem::path& dir);
// The journal whose presence means a replacement was decided: "<dir>/.qwyn-restore.journal".
std::filesystem::path JournalFile(const std::filesystem::path& dir);
// Where the files replaced by the last replacement are kept: "<dir>/.qwyn-undo".
std::filesystem::path KeptFolder(const std::filesystem::path& dir);

// The two source folders a plan may name, relative to the folder.
inline constexpr const char* kFreshSource = ".qwyn-restore/new";
inline constexpr const char* kKeptSource = ".qwyn-undo";

struct Plan {
    std::string source;         // kFreshSource or kKeptSource
    bool keepReplaced = false;  // the replaced files become the kept folder (the old one goes)
    std::vector<Replacement> replacements;
};

// Which bare file names a journal may name (live and new alike).
using NameCheck = std::function<bool(const std::string& name)>;

// Holds the folder against a second replacement and against recovery by other processes: a lock
// on the folder itself, seen by every process of every user that opens it.
class FolderLock {
public:
    // Throws std::runtime_error when another process holds it.
    explicit FolderLock(const std::filesystem::path& dir);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

// Flushes a file's data to disk.
void SyncFile(const std::filesystem::path& file);
// Starts writing a file's data to disk and returns at once, so that a later SyncFile finds little
// left to do. Best effort: a failure shows in SyncFile.
void StartSync(const std::filesystem::path& file);
void SyncFolder(const std::filesystem::path& dir);

// Writes the journal (the commit point), links every live file into "old" and puts every new file
// in its place, keeps the replaced files if asked, then deletes the journal and the work folders.
// The caller holds the FolderLock. Throws before the journal exists: nothing changed. Throws
// after it: the next Recover finishes the replacement.
void Commit(const std::filesystem::path& dir, const Plan& plan);

// Finishes a replacement whose journal exists, or removes a work folder that never reached its
// journal. Does nothing while another process holds the folder. True when it changed anything.
// Throws std::runtime_error, changing nothing, for a journal it will not follow: not a plain file,
// owned by another user (unless the caller is root), writable by others, damaged, or naming a
// source folder or a file name that allowed() refuses; or for work folders that are links.
bool Recover(const std::filesystem::path& dir, const NameCheck& allowed);

// Test seam: called with a step name before each change of Commit and Recover ("journal",
// "old:<name>", "new:<name>", "discard", "keep", "unjournal", "clean"); a test may throw or end
// the process there.
void SetStepHook(void (*hook)(const std::string& step));

}  // namespace qwyn::swap
