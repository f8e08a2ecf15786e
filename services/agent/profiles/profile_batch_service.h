// The workers of profile creation batches and profile change batches: at most one per batch,
// each counted in the manager's operations, cancelled by shutdown at its place for the profile
// batches.
#pragma once

#include <map>
#include <string>

#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "runtime/manager.h"
#include "runtime/task_group.h"

namespace halvestra {

class ProfileBatchService {
 public:
  explicit ProfileBatchService(Manager& manager)
      : manager(manager),
        store(manager.store),
        creationWorkers(manager, {.name = "profile batches", .cancelAt = ShutdownPhase::cancel}),
        changeWorkers(manager, {.name = "profile batches", .cancelAt = ShutdownPhase::cancel}) {}
  ProfileBatchService(const ProfileBatchService&) = delete;
  ProfileBatchService& operator=(const ProfileBatchService&) = delete;

  // Starts the worker of a stored creation batch unless one is registered for it already; 409
  // while the manager is closing. Defined beside the creation batches, in
  // profiles/creation_batches.cpp. The service must outlive the worker.
  Result<void> launchProfileBatch(const std::string& id);
  // The same for a change batch; defined beside the change batches.
  Result<void> launchProfileChangeBatch(const std::string& id);

  Manager& manager;
  Store& store;
  // The workers, named by batch id; shutdown cancels the creation batches' before the change
  // batches'.
  TaskGroup creationWorkers;
  TaskGroup changeWorkers;
};

}  // namespace halvestra
