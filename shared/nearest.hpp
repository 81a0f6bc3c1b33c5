#pragma once
// The nearest of some known words to a word that is not one of them, for "did you mean ...?".

#include <optional>
#include <string>
#include <vector>

namespace qwyn {

// The candidate nearest to word by edit distance, when it is near enough to be a typing slip (two
// slips in a word of more than four letters, one in a shorter one). ignoreCase compares ASCII
// letters without regard to case, as ini keys are read.
std::optional<std::string> NearestWord(const std::string& word, const std::vector<std::string>& candidates,
                                       bool ignoreCase = false);

}  // namespace qwyn
