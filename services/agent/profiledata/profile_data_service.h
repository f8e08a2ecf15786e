// The profile data family's operations on a closed profile's user-data: snapshots, restores,
// snapshot jobs and the inventory of what the profile holds. Each takes the profile's data-task
// gate of the runtime manager for its whole run.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "runtime/manager.h"
#include "runtime/task_group.h"

namespace halvestra {

struct SnapshotInfo;
struct SnapshotPreview;
struct SnapshotJob;
struct SnapshotRestoreOutcome;
struct profileDataInventory;

class ProfileDataService {
 public:
  explicit ProfileDataService(Manager& manager)
      : manager(manager), store(manager.store), root(manager.root), jobs(manager, {}) {}
  ProfileDataService(const ProfileDataService&) = delete;
  ProfileDataService& operator=(const ProfileDataService&) = delete;

  // A "manual" snapshot under the gate; an empty id draws a fresh one.
  Result<SnapshotInfo> createProfileSnapshot(const Context& ctx, const std::string& profileId,
                                             const std::string& snapshotId = "");
  Result<SnapshotPreview> previewProfileSnapshot(const Context& ctx, const std::string& profileId,
                                                 const std::string& snapshotId);
  Result<std::vector<SnapshotInfo>> listProfileSnapshots(const std::string& profileId);
  // Replaces the profile's user-data with the snapshot's content, after a "before_restore"
  // snapshot under beforeSnapshotId (empty: a fresh id).
  SnapshotRestoreOutcome restoreProfileSnapshot(const Context& ctx, const std::string& profileId,
                                                const std::string& snapshotId,
                                                const std::string& beforeSnapshotId = "");
  // Records a snapshot or restore job and starts its worker, a task of jobs.
  Result<SnapshotJob> submitSnapshotJob(const std::string& kind, const std::string& profileId,
                                        const std::string& targetSnapshotId, const std::string& requestKey);
  // The worker body of one job. The job runs to its end whatever pauses says; only the tries
  // to record an end the store refused stop once pauses is done.
  void executeSnapshotJob(const SnapshotJob& job, const Context& pauses);
  // Which kinds of browser data the profile holds, by the presence of known locations.
  Result<profileDataInventory> inspectProfileData(const std::string& profileId);

  Manager& manager;
  Store& store;
  const std::string& root;
  // The snapshot job workers: cancelled with the runtime's own work and counted in its
  // operations, which shutdown awaits before the task passes.
  TaskGroup jobs;
};

// The data-task gate's pending-work guards: the gate refuses a profile with unfinished data work
// of any family.
void addProfileDataGateGuards(RuntimeSteps& steps);

}  // namespace halvestra
