// What a clear's preparation leaves when it fails or is cut before the clear wrote anything.
//
// The preparation builds the backup, the reconstruction and the security copy each under a
// ".pending-" name and moves each to its final name once it is complete; the clear creates its
// operation directory and record only after all three are in place, and deletes nothing before
// them. A ".pending-" folder that no clear of the profile names is therefore the unfinished work
// of a preparation that stopped, and the cache never depended on it. Left in place it would refuse
// every later clear of the profile (and every start with the automatic cleanup on): each family
// takes only complete folders named by an id. Complete folders and clear records always stay.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

// The ".pending-" folders one preparation made and did not complete, by the family's id.
struct cachePreparationPending {
  std::string profileId;
  std::string operationId;       // names the backup's and the security copy's folders
  std::string reconstructionId;  // names the reconstruction's folder
  bool backup = false;
  bool reconstruction = false;
  bool security = false;
};

// Removes the folders the failed preparation made, unless an operation directory of that clear
// exists under cache-clear-v1 (its record would name them). The first failure is returned; the
// folders not yet removed then stay.
Result<void> removeFailedCachePreparation(const std::string& root, const cachePreparationPending& made);

// At start-up, before any task runs: for every profile, removes the ".pending-" folders of
// cache-v1, cache-security-v1 and cache-reconstruction-v1 whose id no clear of the profile names
// (an operation directory's name, a record's reconstruction id). A profile whose clear
// directories cannot all be listed and loaded keeps every folder, as does a family directory that
// cannot be listed. Only the context's end is an error; a folder that cannot be removed stays
// and goes on refusing the profile's clears as before.
Result<void> removeUnrecordedCachePreparations(const Context& ctx, const std::string& root);

}  // namespace halvestra
