#pragma once
// The library's one pseudo-random generator. It is never seeded, so every process starts the same
// sequence afresh; each draw advances it for every user.

namespace qwyn {

// 0 .. range-1; 0 when range is 0 or less. Not thread-safe: user-interface thread only.
int LibraryRandom(int range);

}  // namespace qwyn
