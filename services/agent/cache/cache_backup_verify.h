// The full verification of a cache backup directory, each time it is relied on: exactly the two
// files, a sealed manifest that opens for the current user, is well formed, canonical and
// belongs to the given profile, operation and user-data directory, and an archive that decrypts
// to exactly the listed entries with their sizes and digests and nothing more.
#pragma once

#include <string>
#include <string_view>

#include "cache/cache_backup.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

// Whether the name may stand in a cache backup: a clean tar name without "\", and nothing below
// shader_cache's PersistentCache (any letter case).
bool cacheBackupEntryAllowed(std::string_view name);

// Whether the manifest is well formed and self-consistent (ids, root, digests, limits, the
// entry tree and the category lines recomputed from it).
bool validCacheBackupManifest(const cacheBackupManifest& manifest);

// Verifies the backup directory (final or ".pending-" form). On success the manifest holds the
// decoded manifest and its key, which the caller wipes when done; on failure it is the all-zero
// manifest and the error is 422 "cache_backup_unverified".
Result<void> verifyCacheBackup(const Context& ctx, const std::string& backupDir, const std::string& userData,
                               const std::string& profileId, const std::string& operationId,
                               cacheBackupManifest& manifest);

}  // namespace halvestra
