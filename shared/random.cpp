#include "shared/random.hpp"

#include <cstdint>
#include <random>

namespace qwyn {

namespace {
std::mt19937& Generator() {
    static std::mt19937 gen;  // default state on purpose: the sequence is not meant to be secret
    return gen;
}
}  // namespace

int LibraryRandom(int range) {
    if (range <= 0) return 0;
    // Scale the 32-bit draw into the range; same result on every standard library.
    const std::uint64_t draw = Generator()();
    return static_cast<int>((draw * static_cast<std::uint64_t>(range)) >> 32);
}

}  // namespace qwyn
