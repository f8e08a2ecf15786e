// Restore of a snapshot into a profile's user-data: proven twice, preceded by a snapshot of the
// current data, extracted beside user-data and exchanged into place by the crash-safe
// publication.
#pragma once

#include <optional>
#include <string>

#include "core/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

struct SnapshotRestoreOutcome {
  std::string profileId;
  std::string snapshotId;
  // The "before_restore" snapshot; set whenever it was made, on failure too.
  std::string beforeSnapshotId;
  std::optional<Error> error;
};

// The restore with the profile's data gate already held by the caller. The before-restore
// snapshot is taken under beforeSnapshotId (empty: a fresh id).
SnapshotRestoreOutcome restoreSnapshotCore(const Context& ctx, const std::string& root,
                                           const std::optional<ProfileRuntimeVersion>& runtime,
                                           const std::string& snapshotId, const Profile& profile,
                                           const std::string& beforeSnapshotId = "");

}  // namespace halvestra
