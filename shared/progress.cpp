/*
 * Three Progress implementations. StreamProgress prints texts and tenth-step percentages.
 * ProgressRelay queues reports from a worker under a mutex, for another thread to replay with
 * Drain. StagedProgress maps each stage's own counts onto one running position out of the sum of
 * all shares.
 */
#include "shared/progress.hpp"

#include <algorithm>

#include "platform/cp1252.hpp"

namespace qwyn {

void StreamProgress::Step(const std::string& text) {
    // A new step makes the next Count print even when its tenth is unchanged.
    lastTenth_ = -1;
    if (text.empty()) return;
    std::fprintf(out_, "%s\n", cp1252::ToUtf8(text).c_str());
    std::fflush(out_);
}

void StreamProgress::Count(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return;
    if (done > total) done = total;
    // Done 37 of 100 gives tenth 3, which prints as "  30%".
    const int tenth = static_cast<int>(done * 10 / total);
    if (tenth == lastTenth_) return;
    lastTenth_ = tenth;
    std::fprintf(out_, "  %d%%\n", tenth * 10);
    std::fflush(out_);
}

void ProgressRelay::Step(const std::string& text) {
    std::lock_guard lock(mutex_);
    reports_.push_back({Report::Kind::Step, text});
}

void ProgressRelay::Count(std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(mutex_);
    if (!reports_.empty() && reports_.back().kind == Report::Kind::Count)
        reports_.back().done = done, reports_.back().total = total;
    else
        reports_.push_back({Report::Kind::Count, {}, done, total});
}

void ProgressRelay::StepCount(const std::string& text, std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(mutex_);
    // A new StepCount replaces the previous one, text included; a Step between them keeps both.
    if (!reports_.empty() && reports_.back().kind == Report::Kind::StepCount)
        reports_.back() = {Report::Kind::StepCount, text, done, total};
    else
        reports_.push_back({Report::Kind::StepCount, text, done, total});
}

void ProgressRelay::Drain(Progress& progress) {
    std::vector<Report> reports;
    {
        std::lock_guard lock(mutex_);
        // The reports are replayed after the lock is released, so the worker is not held up while
        // they are shown.
        reports.swap(reports_);
    }
    for (const Report& r : reports) {
        switch (r.kind) {
            case Report::Kind::Step: progress.Step(r.text); break;
            case Report::Kind::Count: progress.Count(r.done, r.total); break;
            case Report::Kind::StepCount: progress.StepCount(r.text, r.done, r.total); break;
        }
    }
}

StagedProgress::StagedProgress(Progress& out, std::vector<std::uint64_t> shares) : out_(out), shares_(std::move(shares)) {
    for (const std::uint64_t share : shares_) whole_ += share;
    Stage(0);
}

void StagedProgress::Stage(std::size_t k) {
    start_ = 0;
    for (std::size_t i = 0; i < k && i < shares_.size(); ++i) start_ += shares_[i];
    share_ = k < shares_.size() ? shares_[k] : 0;
    position_ = std::max(position_, start_);
}

void StagedProgress::Step(const std::string& text) {
    out_.Step(text);
    // Sends the current position again, since a sink such as StreamProgress starts its count
    // afresh on a new step.
    if (!text.empty() && whole_ > 0) out_.Count(position_, whole_);
}

void StagedProgress::Count(std::uint64_t done, std::uint64_t total) {
    if (total == 0 || whole_ == 0) return;
    done = std::min(done, total);
    // With shares {10, 90} at Stage(1), Count(45, 90) gives within 45 and a position of 55 out of
    // 100. The long double keeps share times done from overflowing 64 bits.
    const auto within = static_cast<std::uint64_t>(static_cast<long double>(share_) * done / total);
    // Never back: a stage that counts again from 0 (a second pass) stays where it was.
    position_ = std::max(position_, start_ + within);
    out_.Count(position_, whole_);
}

void StagedProgress::StepCount(const std::string& text, std::uint64_t done, std::uint64_t total) {
    out_.Step(text);
    Count(done, total);
}

}  // namespace qwyn
