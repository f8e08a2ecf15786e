// The cache family's operations that run under the runtime's data-task gate: the security
// preparation that builds every piece of evidence of a clear, and the clear itself. The service
// keeps no state of its own; the gate, opCancels, the wait groups and the tables it checks are
// the manager's, taken under its mutex as each operation says.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cache/cache_clear.h"
#include "cache/cache_clear_policy.h"
#include "cache/cache_security.h"
#include "core/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

class Manager;

class CacheService {
 public:
  explicit CacheService(Manager& manager) : manager(manager) {}

  using stageHook = std::function<Result<void>(std::string_view stage, const std::string& detail)>;
  using clearStep = std::function<Result<void>(const Context& ctx, const std::optional<ProfileRuntimeVersion>& runtime,
                                               const std::string& reconstructionId, const Profile& profile,
                                               const cacheSecurityPreparationFacts& facts)>;

  // Reserves the profile's gate (mu taken briefly), registers a fresh reconstruction id in
  // opCancels, joins opWG and cacheInventoryWG, builds and proves the backup, the reconstruction
  // and the sealed security copy, commits the copy and runs the step while it still holds all of
  // it. Every error is 422 "cache_security_unverified"; no evidence is ever removed.
  Result<void> prepareCacheSecurityBackupOwned(const Context& ctx, std::span<const uint8_t> backupRequest,
                                               const stageHook& stage, const clearStep& step,
                                               cacheSecurityPreparationFacts& facts);

  // The whole clear within 120 seconds: 409 "cache_clear_policy_blocked" when the policy check
  // failed while the clear's context was alive, else 409 "cache_clear_pending" for any failure.
  Result<void> clearSelectedCacheWithPolicy(const Context& ctx, std::span<const uint8_t> body,
                                            const cachePolicyCheck& policy, cacheClearFacts& facts);

  Manager& manager;

 private:
  struct clearRun;
  // The deletion phase, on the privileged thread, under the preparation's reservation.
  Result<void> clearCacheReserved(clearRun& run, const Context& ctx, const std::optional<ProfileRuntimeVersion>& runtime,
                                  const std::string& reconstructionId, const Profile& profile,
                                  const cacheSecurityPreparationFacts& prepared);
};

}  // namespace halvestra
