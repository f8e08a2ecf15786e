// What the reconstruction's tests share: the holdings of the security-backup preparation, under
// which it builds the backup and the reconstruction.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cache/cache_backup.h"
#include "cache/cache_reconstruction.h"
#include "cache/cache_service.h"
#include "core/ids.h"
#include "runtime/data_gate.h"
#include "runtime/manager.h"

namespace halvestra {
namespace cachetest {

// What the security-backup preparation holds while it builds its evidence, and how it calls the
// build and the reconstruction: the profile's data-task gate taken with no candidate task, with
// its task (the cancel function) registered in the cache family's group, and the reconstruction
// id. Everything is released by the destructor.
struct Preparation {
  Manager* manager = nullptr;
  // Shared so that a test can keep the service (and its shutdown step) alive across a shutdown
  // that runs while the preparation is let go on another thread.
  std::shared_ptr<CacheService> cache;
  std::optional<DataReservation> gate;
  std::string id = newID();
  std::string backupId = newID();
  Context ctx;
  CancelFunc cancel;
  cacheReconstructionState state;

  static std::unique_ptr<Preparation> hold(Manager& manager, const std::string& profileId) {
    auto [ctx, cancel] = withCancel(Context::background());
    auto cache = std::make_unique<CacheService>(manager);
    std::lock_guard lock(manager.mu);
    auto reserved = manager.reserveSnapshotDataForCandidateTaskLocked(profileId, "", DataTask{&cache->tasks, cancel});
    if (!reserved) {
      cancel();
      return nullptr;
    }
    auto p = std::make_unique<Preparation>();
    p->manager = &manager;
    p->cache = std::move(cache);
    p->ctx = ctx;
    p->cancel = cancel;
    p->gate.emplace(std::move(*reserved));
    p->state.profile = p->gate->profile;
    p->state.reconstructionId = p->id;
    return p;
  }
  ~Preparation() {
    gate->release();
    cancel();
  }

  std::string backupDir() const {
    return manager->root + "/backups/cache-v1/" + state.profile.id + "/" + backupId;
  }
  // The build under backupId; it counts only when completed and not cleanup-pending.
  Result<void> backup(const cacheSelection& selection) {
    cacheBackupRequest request;
    request.format = std::string(kCacheBackupRequestFormat);
    request.version = 1;
    request.profileId = state.profile.id;
    request.operationId = backupId;
    request.categories = selection;
    request.strategy = std::string(kCacheBackupStrategy);
    request.confirmEncryptedBackup = true;
    cacheBackupFacts facts;
    auto built = cache->createCacheBackupReserved(ctx, request, gate->profile, gate->runtimeVersion, *gate, facts);
    if (!built) return built;
    if (!facts.Completed || facts.CleanupPending) return fail("the build did not complete");
    return {};
  }
  Result<void> reconstruct() {
    return cache->reconstructCacheBackupReserved(ctx, state.profile.id, backupId, gate->runtimeVersion, *gate, state);
  }
};

}  // namespace cachetest
}  // namespace halvestra
