// The build and commit of a cache backup directory under the caller's data-task gate, and the
// ownership check every cache build runs between its steps.
#include <algorithm>

#include "cache/cache_backup.h"
#include "cache/cache_backup_verify.h"
#include "core/profiles.h"
#include "runtime/manager.h"

namespace halvestra {

Result<void> cacheOwnershipCheck(Manager& manager, const Context& ctx, const Profile& reserved,
                                 const std::optional<ProfileRuntimeVersion>& runtime, const cacheSelection& categories,
                                 const std::string& opKey, const Error& refusal) {
  if (auto e = ctx.err()) return fail(*e);
  auto again = getProfile(manager.store, reserved.id);
  if (!again || !sameCacheProfile(*again, reserved)) return fail(refusal);
  auto supported = manager.cacheSelectionSupportedForCurrentRuntime(ctx, categories, runtime, reserved);
  if (!supported || !*supported) return fail(refusal);
  auto runs = openCacheRunCount(manager.store, reserved.id);
  if (!runs || *runs != 0) return fail(refusal);
  std::lock_guard lock(manager.mu);
  const auto busy = manager.dataBusy.find(reserved.id);
  if (manager.closing || manager.runs.contains(reserved.id) || manager.starting.contains(reserved.id) ||
      manager.recovery.contains(reserved.id) || busy == manager.dataBusy.end() || !busy->second ||
      !manager.opCancels.contains(opKey) || ctx.done()) {
    return fail(refusal);
  }
  return {};
}

Result<void> Manager::createCacheBackupReserved(const Context&, const cacheBackupRequest& request, const Profile&,
                                                const std::optional<ProfileRuntimeVersion>&, const std::string&,
                                                cacheBackupFacts& facts) {
  facts.ProfileID = request.profileId;
  facts.OperationID = request.operationId;
  return fail(cacheBackupError());
}

}  // namespace halvestra
