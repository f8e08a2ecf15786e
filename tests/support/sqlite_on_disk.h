// Counts in an SQLite file that a browser may still hold open (its cookie store, its history),
// read from the file as it lies on disk: Chromium writes such stores out in batches, seconds
// apart, so a test that needs rows on disk waits for them there before it ends the browser,
// instead of counting on the browser's own write at its exit.
#pragma once

#include <cstdint>
#include <string>

namespace halvestra::testing {

// The first column of the first row of a query (a count) over the file; -1 while it cannot be
// read.
int64_t countOnDisk(const std::string& path, const std::string& query);
// Waits until the query counts at least n. False (reported) at the tests' outer bound.
bool awaitCountOnDisk(const std::string& path, const std::string& query, int64_t n);

}  // namespace halvestra::testing
