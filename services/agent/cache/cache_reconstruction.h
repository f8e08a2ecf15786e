// The isolated reconstruction of a cache backup: the backup extracted into a directory outside
// the profile, laid out like a user-data directory, and proven entry for entry against the
// backup's manifest by the same scan and capture that made the backup. It is what a later restore
// re-creates removed cache files from, so nothing is committed under its final name before the
// tree was verified twice and flushed to the disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

struct cacheBackupManifest;

// 422 "cache_reconstruction_unverified": every shape or ownership failure of a reconstruction.
Error cacheReconstructionError();

// What one extraction did, for its caller. The reconstruction counts as usable only when
// Completed is set, CleanupPending is clear and no error was returned.
struct cacheReconstructionFacts {
  bool DirectoryCreated = false;  // the pending directory was created by this attempt
  bool Completed = false;         // verified twice and moved to its final name
  bool CleanupPending = false;    // pending material was left behind
};

// What the caller of an extraction holds: the profile record read under the data-task gate,
// the reconstruction id (its cancel function registered in the manager's opCancels, the profile
// marked data-busy) and the facts the extraction fills.
struct cacheReconstructionState {
  Profile profile;
  std::string reconstructionId;
  cacheReconstructionFacts facts;
};

// <data root>/backups/cache-reconstruction-v1/<profileId>: each folder of the chain created
// (0700) when missing and examined link-free; the folder may hold at most three reconstructions,
// each a directory named by a 32-character lowercase hexadecimal id. Anything else in it, a
// leftover pending directory included, refuses.
Result<std::string> cacheReconstructionBase(const std::string& dataRoot, const std::string& profileId);

// The bytes a reconstruction may take: the files' content and a block of 4 KiB for each entry.
// -1 when the sum overflows.
int64_t cacheReconstructionRoomBytes(int64_t entries, int64_t logicalBytes);

// The path of a backup entry below a root laid out like a user-data directory: a reconstruction,
// pending or final, or the profile's user-data directory itself.
Result<std::string> cacheReconstructionPath(const std::string& root, std::string_view name);

// No error exactly when the tree under the root is, entry for entry, the tree the manifest
// describes: nothing missing, nothing extra, the same kinds, sizes, times and contents.
Result<void> verifyCacheReconstruction(const Context& ctx, const std::string& root,
                                       const cacheBackupManifest& manifest);

}  // namespace halvestra
