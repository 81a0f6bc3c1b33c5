#pragma once
// What a long action (backup, restore, upload) tells its user while it runs. A screen shows it in
// its progress label and bar; the command line prints lines.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace qwyn {

class Progress {
public:
    virtual ~Progress() = default;
    // The step under way, as the user reads it ("Exporting Cat ..."); empty clears it.
    virtual void Step(const std::string& text) = 0;
    // How far the step has come, where that is known; total 0 means unknown.
    virtual void Count(std::uint64_t done, std::uint64_t total) = 0;
    // A text that itself tells how far the step has come ("65536 bytes transferred"), with the count;
    // unlike Step, it keeps the count showing.
    virtual void StepCount(const std::string& text, std::uint64_t done, std::uint64_t total) {
        Step(text);
        Count(done, total);
    }
};

// A file's size as its share of a count of bytes: at least 1, and 1 when it cannot be read.
inline std::uint64_t ProgressWeight(const std::filesystem::path& file) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    return ec || size == 0 ? 1 : static_cast<std::uint64_t>(size);
}

// The stages of one action shown as one sweep of the count: each stage's own counts fill its share
// of the whole, and a new step keeps the count where it is rather than starting again at 0.
class StagedProgress : public Progress {
public:
    // shares: each stage's part of the whole, in any unit.
    StagedProgress(Progress& out, std::vector<std::uint64_t> shares);
    // Stage k begins; its count starts at the end of the stages before.
    void Stage(std::size_t k);
    void Step(const std::string& text) override;
    void Count(std::uint64_t done, std::uint64_t total) override;
    void StepCount(const std::string& text, std::uint64_t done, std::uint64_t total) override;

private:
    Progress& out_;
    std::vector<std::uint64_t> shares_;
    std::uint64_t whole_ = 0, start_ = 0, share_ = 0, position_ = 0;
};

class NullProgress : public Progress {
public:
    void Step(const std::string&) override {}
    void Count(std::uint64_t, std::uint64_t) override {}
};

// One line per step text, and a percentage line each time another tenth is done. Texts are the
// system's Windows-1252 bytes; they are written as UTF-8.
class StreamProgress : public Progress {
public:
    explicit StreamProgress(std::FILE* out) : out_(out) {}
    void Step(const std::string& text) override;
    void Count(std::uint64_t done, std::uint64_t total) override;

private:
    std::FILE* out_;
    int lastTenth_ = -1;
};

// Carries reports from a worker thread to the thread that shows them: the worker reports here,
// the showing thread passes them on with Drain. Counts in a row collapse into the latest.
class ProgressRelay : public Progress {
public:
    void Step(const std::string& text) override;
    void Count(std::uint64_t done, std::uint64_t total) override;
    void StepCount(const std::string& text, std::uint64_t done, std::uint64_t total) override;
    // Passes what came in since the last call on to progress, in order.
    void Drain(Progress& progress);

private:
    struct Report {
        enum class Kind { Step, Count, StepCount } kind;
        std::string text;
        std::uint64_t done = 0, total = 0;
    };
    std::mutex mutex_;
    std::vector<Report> reports_;
};

}  // namespace qwyn
