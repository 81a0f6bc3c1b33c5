#pragma once
// Puts a file in place whole: a temporary file in the target's folder, synced, renamed into place,
// the folder synced, so that a crash leaves the old file or the new one and never a mix.
// Failures throw std::system_error holding errno; callers word the message for their file.

#include "platform/unique_fd.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qwyn::platform {

class AtomicFile {
public:
    struct Options {
        explicit Options(std::function<std::string()> names, std::optional<mode_t> fileMode = std::nullopt)
            : tempName(std::move(names)), mode(fileMode) {}
        // A fresh candidate name for the temporary file on each call (no folder part).
        std::function<std::string()> tempName;
        // The finished file's mode; none: 0666 less the umask, as a plain new file gets.
        std::optional<mode_t> mode;
        // The file the new one replaces: its mode wins over `mode`, and its owner too with keepOwner.
        std::optional<struct stat> replaces;
        bool keepOwner = false;
        // Start unnamed (O_TMPFILE) where the file system can, so a crash leaves nothing behind;
        // only for callers that write through Fd().
        bool unnamed = false;
        // The candidate name is always the same: a file left there by a killed run is removed first.
        bool fixedName = false;
    };

    // Creates the temporary file in dir, owner-only until it is finished, locked for as long as it
    // exists (see RemoveStaleTemporaries).
    AtomicFile(const std::filesystem::path& dir, Options options);
    // Removes the temporary file unless it was put in place.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    int Fd() const { return fd_.Get(); }
    // The temporary file's name; empty while it is unnamed (see Name).
    const std::filesystem::path& Path() const { return temp_; }
    // False when the replaced file's owner or mode could not be given to the new one: putting it in
    // place would change them.
    bool KeepsOld() const { return keepsOld_; }

    // Writes bytes from the start of the file.
    void Write(std::string_view bytes);
    // Flushes the data to disk. A writer that wrote a new file under Path() (libzip does) is fine:
    // that file is flushed and given the mode asked for.
    void Sync();
    // Gives an unnamed temporary a name; false, with errno set, when the folder takes none.
    bool Name();
    // Syncs and renames it over target (in the same folder), then syncs the folder.
    void Replace(const std::filesystem::path& target);
    // The same, but never over an existing file: false, with nothing changed, when target exists.
    bool Publish(const std::filesystem::path& target);

private:
    // The finished file's mode (and owner where asked), given while the file is still ours alone.
    void GiveMode();
    void Placed();

    std::filesystem::path dir_;
    Options options_;
    UniqueFd fd_;
    std::filesystem::path temp_;
    mode_t mode_ = 0600;
    bool keepsOld_ = true;
    bool synced_ = false;
};

// `length` letters and digits (lower-case only when asked), freshly drawn.
std::string RandomAlnum(std::size_t length, bool lowerOnly = false);
// "." + fileName + "." + RandomAlnum(length, lowerOnly).
std::string RandomTempName(std::string_view fileName, std::size_t length = 6, bool lowerOnly = false);

// Replaces target's contents with bytes by way of an AtomicFile, keeping the old file's mode and
// owner. Written in place instead (space claimed first, then written, cut to length and synced)
// where a new file cannot keep what the old one had: it has other links, it belongs to another
// user we cannot hand the new file to, or its folder takes no new file.
void ReplaceContents(const std::filesystem::path& target, std::string_view bytes,
                     const std::function<std::string()>& tempName);

// Removes temporary files in dir that `ours` recognises and that no writer holds locked: they were
// left by a run that was killed.
void RemoveStaleTemporaries(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& ours);

// Removes files in dir that another writer made beside one of our temporary files, under a name
// ownerOf derives from it (libzip writes its output that way), when no writer holds that
// temporary locked any more: it is gone, or its lock is free. ownerOf gives the temporary's name
// for such a file, nothing for other files.
void RemoveStaleCompanions(const std::filesystem::path& dir,
                           const std::function<std::optional<std::string>(std::string_view)>& ownerOf);

// fsync of a folder, so that renames in it last; a failure leaves correct files all the same.
void SyncFolder(const std::filesystem::path& dir);

}  // namespace qwyn::platform
