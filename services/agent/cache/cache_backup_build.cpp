// The build and commit of a cache backup directory under the caller's data-task gate.
#include "cache/cache_backup.h"
#include "runtime/manager.h"

namespace halvestra {

Result<void> Manager::createCacheBackupReserved(const Context&, const cacheBackupRequest& request, const Profile&,
                                                const std::optional<ProfileRuntimeVersion>&, const std::string&,
                                                cacheBackupFacts& facts) {
  facts.ProfileID = request.profileId;
  facts.OperationID = request.operationId;
  return fail(cacheBackupError());
}

}  // namespace halvestra
