// The browser cache family: the inventory of a closed profile's caches, the encrypted backups of
// selected categories and their reconstruction. Each runs under the profile's data-task gate and
// an entry of the manager's opCancels; the inventories are also counted in cacheInventoryWG,
// which shutdown waits for at its place among the families.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "runtime/manager.h"

namespace halvestra {

struct profileCacheInventory;
struct cacheBackupRequest;
struct cacheBackupFacts;
struct cacheReconstructionState;

class CacheService {
 public:
  explicit CacheService(Manager& manager)
      : manager(manager),
        store(manager.store),
        root(manager.root),
        closeStep(manager.onShutdown(ShutdownStep::waitCaches, [this] { cacheInventoryWG.wait(); })) {}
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
  // caller that holds the profile's data-task gate and an opCancels entry under opKey. The facts
  // are filled on every path; a failure leaves whatever it built.
  Result<void> createCacheBackupReserved(const Context& ctx, const cacheBackupRequest& request,
                                         const Profile& reserved,
                                         const std::optional<ProfileRuntimeVersion>& runtime,
                                         const std::string& opKey, cacheBackupFacts& facts);
  // Extracts the committed backup of the operation into an isolated reconstruction, proves it
  // twice and commits it under the state's reconstruction id, for a caller that holds the
  // profile's data-task gate and an opCancels entry under that id. The state's facts are filled
  // on every path; a failure leaves the pending directory as it is.
  Result<void> reconstructCacheBackupReserved(const Context& ctx, const std::string& profileId,
                                              const std::string& backupOperationId,
                                              const std::optional<ProfileRuntimeVersion>& runtime,
                                              cacheReconstructionState& state);

  Manager& manager;
  Store& store;
  const std::string& root;
  // Inventories in flight; shutdown waits for them.
  WaitGroup cacheInventoryWG;
  // profile id -> operation id of the automatic cleanup in flight; read and written under mu.
  std::map<std::string, std::string> cacheAutoCleanupInFlight;

 private:
  ShutdownRegistration closeStep;
};

}  // namespace halvestra
