// What a clear's preparation writes before the clear, and what it leaves when it fails or is cut.
//
// The preparation builds the backup, the reconstruction and the security copy each under a
// ".pending-" name and moves each to its final name once it is complete; the clear creates its
// operation directory and record only after all three are in place, and deletes nothing before
// them. A folder of these three families that no clear of the profile names, pending or complete,
// is therefore the work of a preparation that stopped: no clear can restore from it and the cache
// never depended on it. Left in place it would take its size from the disk, count toward the
// family's limit, keep its operation id from ever clearing again and, under a ".pending-" name,
// refuse every later clear of the profile (and every start with the automatic cleanup on).
// Every folder a clear names stays, as do clear records.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

struct cacheBackupCapture;

// 507 "insufficient_storage" unless the data root's volume has room for everything the
// preparation of this capture writes: the backup, the reconstruction and the security copy
// together, with the tenth and the reserve that every write of the agent leaves free. Checked
// before the preparation's first byte, so that a disk too full for the whole clear is refused
// with nothing written; each step checks its own room again when it comes to it.
Result<void> requireRoomForCachePreparation(const std::string& root, const cacheBackupCapture& capture);

// The folders one preparation created, by the family's id: each under its ".pending-" name, or
// since moved to its final name.
struct cachePreparationMade {
  std::string profileId;
  std::string operationId;       // names the backup's and the security copy's folders
  std::string reconstructionId;  // names the reconstruction's folder
  bool backup = false;
  bool reconstruction = false;
  bool security = false;
};

// Removes the folders the failed preparation made, pending or complete, unless an operation
// directory of that clear exists under cache-clear-v1 (its record would name them). The first
// failure is returned; the folders not yet removed then stay for the next start-up.
Result<void> removeFailedCachePreparation(const std::string& root, const cachePreparationMade& made);

// At start-up, before any task runs: for every profile, removes the folders of cache-v1,
// cache-security-v1 and cache-reconstruction-v1, pending or complete, whose id no clear of the
// profile names (an operation directory's name, a record's reconstruction id). A profile whose
// clear directories cannot all be listed and loaded keeps every folder, as does a family
// directory that cannot be listed. Only the context's end is an error; a folder that cannot be
// removed stays.
Result<void> removeUnrecordedCachePreparations(const Context& ctx, const std::string& root);

}  // namespace halvestra
