#include "shared/progress.hpp"

#include "platform/cp1252.hpp"

namespace qwyn {

void StreamProgress::Step(const std::string& text) {
    lastTenth_ = -1;
    if (text.empty()) return;
    std::fprintf(out_, "%s\n", cp1252::ToUtf8(text).c_str());
    std::fflush(out_);
}

void StreamProgress::Count(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return;
    if (done > total) done = total;
    const int tenth = static_cast<int>(done * 10 / total);
    if (tenth == lastTenth_) return;
    lastTenth_ = tenth;
    std::fprintf(out_, "  %d%%\n", tenth * 10);
    std::fflush(out_);
}

}  // namespace qwyn
