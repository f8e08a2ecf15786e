// The one outer bound of the tests' waits for an event of the agent, a browser or a helper
// process. Every such wait ends on the event itself, or on the end of the process that would have
// made it; the bound only ends a wait for an event that never comes. It lies far beyond what one
// step takes on a machine several times slower than a developer's and kept busy, and below the
// per-test limits of tests/schedule.cmake, so that a test that waits in vain says what for
// instead of being cut off by ctest.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace halvestra::testing {

inline constexpr std::chrono::milliseconds kEventBound = std::chrono::minutes(3);

// One line on standard error: the wait gave up, and what it waited for.
inline void reportBoundReached(const std::string& what, std::chrono::milliseconds bound = kEventBound) {
  std::fprintf(stderr, "gave up after %lld s waiting for %s\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(bound).count()), what.c_str());
}

}  // namespace halvestra::testing
