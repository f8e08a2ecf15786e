// A closed profile's Chromium cookie database at rest: where it is, whether it is quiet, and
// what it holds. Nothing here takes a gate or writes anything; callers hold the profile's
// data-task gate or own the directory they pass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvestra {

class Database;

// The two places a user-data directory keeps its cookie database, with "/" separators: the
// current layout, searched first, and the legacy one.
inline constexpr std::string_view kCookieLocationNetwork = "Default/Network/Cookies";
inline constexpr std::string_view kCookieLocationLegacy = "Default/Cookies";

// The state of the cookie database at rest. Two records are equal only when all four members
// are, which is how callers prove that nothing changed between two inspections.
struct cookieClearPreview {
  int64_t count = 0;
  int64_t sizeBytes = 0;
  std::string sha256;
  std::string location;

  template <class F>
  void fields(F&& f) {
    f("count", count);
    f("sizeBytes", sizeBytes);
    f("sha256", sha256);
    f("location", location);
  }
  bool operator==(const cookieClearPreview&) const = default;
};

// Count, size and digest of one SQLite cookie file, wherever it lies.
struct cookieDatabaseState {
  int64_t count = 0;
  int64_t sizeBytes = 0;
  std::string sha256;
  bool operator==(const cookieDatabaseState&) const = default;
};

// What the inspection found: the record and the database path (the directory joined with the
// location, the same text cookieLocationPath gives for it).
struct cookieClearInspection {
  cookieClearPreview preview;
  std::string path;
};

// Finds the database ("Default/Network/Cookies" first, else "Default/Cookies"), refuses when
// both exist, when a companion holds a transaction or when the file changes while it is read, counts
// its rows and hashes it.
Result<cookieClearInspection> inspectCookieClearFile(const std::string& userDataDir);

// Refuses (409) while the "-wal", "-shm" or "-journal" companion of the database path is
// anything but absent or an empty regular file, except a "-journal" that holds no transaction
// (its first byte 0, as a browser that ended without closing the store leaves it). A journal
// that holds one is a cut write, refused with the advice to start and close the profile once.
// The database itself need not exist.
Result<void> ensureCookieSidecarsEmpty(const std::string& databasePath);

// Counts the rows of `cookies` and hashes the file through one descriptor: the count reads it
// through a read-only immutable SQLite open of that descriptor, the digest streams from it,
// and the file must be the same one (device, inode, size, modification and change times)
// before and after. A missing file fails with the FileNotFound payload.
Result<cookieDatabaseState> readCookieDatabaseState(const std::string& path);

// The database path of a location ("Default/Network/Cookies" or "Default/Cookies", exactly)
// below a user-data directory, checked for links; nothing needs to exist.
Result<std::string> cookieLocationPath(const std::string& userDataDir, std::string_view location);

// Opens the file the descriptor holds read-only and immutable (no locks, no change detection)
// in a handle of one connection.
Result<std::unique_ptr<Database>> openImmutableCookieDatabase(int fd);

// For tests: runs with the path between the count and the digest of readCookieDatabaseState
// (an empty function removes it). Not thread-safe against reads in flight.
void setCookieStateProbeForTesting(std::function<void(const std::string&)> probe);

}  // namespace halvestra
