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

// Puts beside the SQLite file at path ("<path>-journal") the rollback journal that a committed
// write leaves in SQLite's persist mode, as a browser that ended without closing its store in
// exclusive mode leaves it: some kilobytes long, its header zeroed, so its first byte is 0. The
// journal comes from a write to a copy; the file itself is not changed. Throws on failure.
void leaveInertJournal(const std::string& path);
// The same journal with SQLite's journal magic back at its start: a write that was cut.
void leaveLiveJournal(const std::string& path);

}  // namespace halvestra::testing
