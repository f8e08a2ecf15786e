// Where the agent's database lives and how a missing one comes into being.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvestra {

// metadata.sqlite, directly inside the data root.
inline constexpr std::string_view databaseFileName = "metadata.sqlite";
// The prefix of the name a new database is built under before it is published.
inline constexpr std::string_view initializingPrefix = ".metadata-initializing-";

// Succeeds only when `path`, resolved as the data root's path functions resolve (absolute, the
// existing part with its links resolved, the missing rest appended), lies within the resolved
// data root. Resolution errors are returned as they are; a path outside gives the plain error
// "database path outside data root".
Result<void> ensureDatabasePath(const std::string& root, const std::string& path);

// Builds a complete new database under a fresh temporary name in the data root and publishes it
// at finalPath as a hard link, which never replaces an existing file. The temporary name is gone
// when it returns, whatever the outcome. Every failure is a StartupError.
Result<void> initializeDatabase(const std::string& root, const std::string& finalPath);

}  // namespace halvestra
