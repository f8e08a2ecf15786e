// The browser cache family: the inventory of a closed profile's caches, the encrypted backups of
// selected categories and their reconstruction, the security preparation that builds every
// piece of evidence of a clear, and the clear itself. Each runs under the profile's data-task gate
// with its task registered in the family's group (tasks), which shutdown cancels with the
// runtime's own work and waits for at its place among the families; the automatic cleanup before
// a start is a task of its own group, which shutdown does not wait for at that place.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache_clear.h"
#include "cache/cache_clear_policy.h"
#include "cache/cache_clear_record.h"
#include "cache/cache_restore.h"
#include "cache/cache_security.h"

#include "core/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "profiledata/pending_work.h"
#include "runtime/manager.h"
#include "runtime/task_group.h"

namespace halvestra {

struct profileCacheInventory;
struct cacheBackupRequest;
struct cacheBackupFacts;
struct cacheReconstructionState;

// The two 409 answers of the automatic cleanup before a start.
Error cacheAutoCleanupBusyError();
Error cacheAutoCleanupUnverifiedError();

struct cacheCleanupPlanRequest {
  std::string format;
  int64_t version = 0;
  std::string profileId;
  std::string operationId;
  std::vector<std::string> categories;
  std::string strategy;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("profileId", profileId);
    f("operationId", operationId);
    f("categories", categories);
    f("strategy", strategy);
  }
};

// The plan of an automatic cleanup, in memory only; the cleanup reads only fileCount.
struct cacheCleanupPlan {
  std::string format;
  int64_t version = 0;
  std::string profileId;
  std::string operationId;
  int64_t checkedUnix = 0;
  bool profileDataPresent = false;
  int64_t fileCount = 0;
  int64_t logicalBytes = 0;
  std::vector<cacheCategoryInventory> categories;
};

// The strict six-member plan request; every flaw is 422 "cache_cleanup_plan_unverified".
Result<cacheCleanupPlanRequest> parseCacheCleanupPlanRequest(std::span<const uint8_t> body);
// Whether a completed clear of exactly this selection, not restored, finished less than a day
// before now (up to 300 seconds after it counts as recent); a pending clear, an evidence failure
// or a later finish is 409 "cache_auto_cleanup_unverified".
Result<bool> cacheAutoCleanupRecentlyCompleted(const Context& ctx, const std::string& root,
                                               const std::string& profileId, const std::vector<std::string>& selection,
                                               int64_t now);

class CacheService {
 public:
  // damagedAtStartup: the profiles whose clear, restore or terminal evidence this start-up found
  // damaged (checkCacheClearStartup). While the service lives, the pending-clear test that every
  // start and data task asks refuses them as well (pendingCacheClearOrDamaged).
  explicit CacheService(Manager& manager, std::set<std::string> damagedAtStartup = {})
      : manager(manager),
        store(manager.store),
        root(manager.root),
        tasks(manager, {.name = "caches", .waitAtShutdown = true}),
        autoCleanups(manager, {}) {
    manager.steps.beforeStart = [this](Manager&, const Context& ctx, const std::string& profileId) {
      return beforeProfileStartCacheCleanupWithPolicy(ctx, profileId, cacheDiskPolicyClearCheck);
    };
    if (!damagedAtStartup.empty()) {
      replacedClearTest = installPendingClearTest(
          [damaged = std::make_shared<const std::set<std::string>>(std::move(damagedAtStartup))](
              const std::string& root, const std::string& profileId) {
            return pendingCacheClearOrDamaged(*damaged, root, profileId);
          });
    }
  }
  ~CacheService() {
    manager.steps.beforeStart = nullptr;
    if (replacedClearTest) installPendingClearTest(std::move(*replacedClearTest));
  }
  CacheService(const CacheService&) = delete;
  CacheService& operator=(const CacheService&) = delete;

  // The full inventory of a closed profile's caches, all or nothing, within 10 seconds.
  Result<profileCacheInventory> inspectProfileCache(const Context& ctx, const std::string& profileId);
  // The inventory of the selected categories only; an invalid selection touches nothing.
  Result<profileCacheInventory> inspectSelectedProfileCache(const Context& ctx, const std::string& profileId,
                                                            const std::vector<std::string>& selection);
  Result<profileCacheInventory> inspectProfileCacheRequest(const Context& ctx, const std::string& profileId,
                                                           const std::optional<std::vector<std::string>>& selection);
  // Whether the selection is supported for the profile's browser and, where it needs the GPU
  // runtime rule, for the runtime version record read again now, which must equal the given
  // one (the record the data-task gate returned). A read error is returned.
  Result<bool> cacheSelectionSupportedForCurrentRuntime(const Context& ctx, const std::vector<std::string>& selection,
                                                        const std::optional<ProfileRuntimeVersion>& runtime,
                                                        const Profile& profile);
  // Builds, verifies twice and commits the encrypted backup of the request's categories, for a
  // caller that holds the profile's data-task gate with its task registered (held). The facts
  // are filled on every path; a failure leaves whatever it built.
  Result<void> createCacheBackupReserved(const Context& ctx, const cacheBackupRequest& request,
                                         const Profile& reserved,
                                         const std::optional<ProfileRuntimeVersion>& runtime,
                                         const DataReservation& held, cacheBackupFacts& facts);
  // Extracts the committed backup of the operation into an isolated reconstruction, proves it
  // twice and commits it under the state's reconstruction id, for a caller that holds the
  // profile's data-task gate with its task registered (held). The state's facts are filled on
  // every path; a failure leaves the pending directory as it is.
  Result<void> reconstructCacheBackupReserved(const Context& ctx, const std::string& profileId,
                                              const std::string& backupOperationId,
                                              const std::optional<ProfileRuntimeVersion>& runtime,
                                              const DataReservation& held, cacheReconstructionState& state);

  using stageHook = std::function<Result<void>(std::string_view stage, const std::string& detail)>;
  using clearStep = std::function<Result<void>(const Context& ctx, const DataReservation& held,
                                               const std::optional<ProfileRuntimeVersion>& runtime,
                                               const std::string& reconstructionId, const Profile& profile,
                                               const cacheSecurityPreparationFacts& facts)>;

  // Reserves the profile's gate (mu taken briefly) with its task in the family's group, draws a
  // fresh reconstruction id, builds and proves the backup, the reconstruction and the sealed
  // security copy, commits the copy and runs the step while it still holds all of it; it first
  // refuses a disk without room for all three (requireRoomForCachePreparation). Every error is
  // 422 "cache_security_unverified". A failure before the step wrote the clear's operation
  // directory removes every folder the preparation made, pending or complete
  // (removeFailedCachePreparation); a clear's named evidence is never removed.
  Result<void> prepareCacheSecurityBackupOwned(const Context& ctx, std::span<const uint8_t> backupRequest,
                                               const stageHook& stage, const clearStep& step,
                                               cacheSecurityPreparationFacts& facts);

  // The whole clear within 120 seconds: 409 "cache_clear_policy_blocked" when the policy check
  // failed while the clear's context was alive, else 409 "cache_clear_pending" for any failure.
  Result<void> clearSelectedCacheWithPolicy(const Context& ctx, std::span<const uint8_t> body,
                                            const cachePolicyCheck& policy, cacheClearFacts& facts);

  // The readiness of a profile for a restore or a gate resolution, in one read-only
  // transaction: the profile (with its runtime version record) exists, is not in the recycle
  // bin, is set to chrome or edge, has no open run and no unfinished cookie task. Refusals are
  // 409 "cache_restore_pending"; the batch guards' own answers pass unchanged.
  Result<Profile> cacheRestoreSQL(const Context& ctx, const std::string& profileId);
  // Puts back every file the clear removed, within 120 seconds; a repeated request of an
  // unfinished restore resumes it. Every failure is 409 "cache_restore_pending".
  Result<cacheRestoreFacts> restoreSelectedCacheChecked(const Context& ctx, std::span<const uint8_t> body);
  // Accepts a completed restore and removes the clear's marker; a repeated request of an
  // acceptance whose marker is still in place finishes it. Every failure is 409
  // "cache_terminal_pending".
  Result<cacheTerminalFacts> resolveRestoredCacheGateChecked(const Context& ctx, std::span<const uint8_t> body);

  // The cleanup plan of a plan request: the inventory of its categories; 422 on any failure.
  Result<cacheCleanupPlan> inspectCacheCleanupPlan(const Context& ctx, std::span<const uint8_t> body);
  // The automatic cleanup a start runs first: nothing when the start may go on, else 409.
  Result<void> beforeProfileStartCacheCleanupWithPolicy(const Context& ctx, const std::string& profileId,
                                                        const cachePolicyCheck& policy);

  Manager& manager;
  Store& store;
  const std::string& root;
  // profile id -> operation id of the automatic cleanup in flight; read and written under mu.
  std::map<std::string, std::string> cacheAutoCleanupInFlight;

 private:
  struct clearRun;
  // The deletion phase, on the privileged thread, under the preparation's reservation.
  Result<void> clearCacheReserved(clearRun& run, const Context& ctx, const DataReservation& held,
                                  const std::optional<ProfileRuntimeVersion>& runtime,
                                  const std::string& reconstructionId, const Profile& profile,
                                  const cacheSecurityPreparationFacts& prepared);

  // The pending-clear test this service replaced with its own, put back when it ends.
  std::optional<PendingClearTest> replacedClearTest;

  // The restore's and the resolution's hold on the profile: refused (and cancelled) while
  // closing, or while the profile is data-busy, running, starting or held by a live process;
  // otherwise the profile is marked with the cancel function registered in tasks. Its release
  // undoes all of it.
  std::optional<DataReservation> reserveCacheRecovery(const std::string& profileId, const CancelFunc& cancel,
                                                      const Error& refusal);
  Result<void> restoreOwned(const Context& ctx, const cacheRestoreRequest& request, int64_t t0Unix,
                            const DataReservation& held, cacheRestoreFacts& facts);
  Result<void> resolveOwned(const Context& ctx, const cacheTerminalRequest& request, int64_t createdUnix,
                            int64_t expiresUnix, const DataReservation& hold, cacheTerminalFacts& facts);

 public:
  // The family's tasks: inventories, backups and clears under the gate, restores and
  // resolutions under their own hold. Declared last, so that closing them comes first.
  TaskGroup tasks;
  // The automatic cleanups before a start.
  TaskGroup autoCleanups;
};

}  // namespace halvestra
