// The names one directory holds, read in a single pass and sorted, for the rooms that look in a
// folder of the data root for their own leftovers, backups, snapshots or stages. The answer is a
// list of names only: what each name denotes is examined by the caller, and may have changed by
// then.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace halvestra::platform {

// The payload of the error sortedEntryNames returns when there is no directory to list: nothing
// has the name, or (notDirectory) the name or a component above it is not a directory.
struct DirectoryMissing {
  bool notDirectory = false;
};
inline const DirectoryMissing* directoryMissing(const Error& err) { return findPayload<DirectoryMissing>(err); }

// The names in dir but "." and "..", in byte order. dir is opened as the path names it (a link
// at its end is followed). A directory that cannot be opened or read fails with "list <dir>:
// <reason>"; a missing one carries a DirectoryMissing payload besides.
Result<std::vector<std::string>> sortedEntryNames(const std::string& dir);

}  // namespace halvestra::platform
