/*
 * Picks the candidate that needs the fewest single-character edits to match a word, and accepts it
 * only within a small slip limit. Distance counts the edits, and NearestWord folds case and
 * applies the limit.
 */
#include "shared/nearest.hpp"

#include "platform/ascii.hpp"

#include <algorithm>

namespace qwyn {

namespace {

std::size_t Distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Only one row of the edit table is kept; diag holds the previous row's value at j-1,
        // which prices a substitution.
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

}  // namespace

std::optional<std::string> NearestWord(const std::string& word, const std::vector<std::string>& candidates,
                                       bool ignoreCase) {
    const auto fold = [ignoreCase](const std::string& s) { return ignoreCase ? ascii::Lower(s) : s; };
    std::optional<std::string> best;
    std::size_t bestDistance = 0;
    for (const std::string& c : candidates) {
        const std::size_t d = Distance(fold(word), fold(c));
        // Strict < keeps the first of equally near candidates; with no candidates the result is
        // nullopt.
        if (!best || d < bestDistance) {
            best = c;
            bestDistance = d;
        }
    }
    // For "colr" against "color", the distance is 1 and a four-letter word allows 1, so "color" is
    // returned.
    if (best && bestDistance <= (word.size() > 4 ? 2u : 1u)) return best;
    return std::nullopt;
}

}  // namespace qwyn
