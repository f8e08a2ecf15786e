// Snapshot jobs: a manual snapshot or a restore that the client submits with a request key, the
// agent records in snapshot_jobs and runs once on a worker of its own; the client polls the row.
// A job left queued or running by an earlier process is marked "interrupted" at the next start
// and never run again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace halvestra {

class Store;

struct SnapshotJob {
  std::string id;
  std::string requestKey;
  std::string kind;
  std::string profileId;
  std::string targetSnapshotId;
  std::string state;
  std::string stage;
  std::string createdAt;
  std::string updatedAt;
  std::optional<std::string> finishedAt;
  std::string resultSnapshotId;
  std::string beforeSnapshotId;
  std::string errorCode;
  std::string errorMessage;

  template <class F>
  void fields(F&& f) {
    f("id", id);
    f("requestKey", requestKey);
    f("kind", kind);
    f("profileId", profileId);
    f("targetSnapshotId", targetSnapshotId);
    f("state", state);
    f("stage", stage);
    f("createdAt", createdAt);
    f("updatedAt", updatedAt);
    f("finishedAt", finishedAt);
    f("resultSnapshotId", resultSnapshotId);
    f("beforeSnapshotId", beforeSnapshotId);
    f("errorCode", errorCode);
    f("errorMessage", errorMessage);
  }
};

// The body of POST /local/v1/snapshot-jobs.
struct SnapshotJobRequest {
  std::string kind;
  std::string profileId;
  std::string targetSnapshotId;
  std::string requestKey;

  template <class F>
  void fields(F&& f) {
    f("kind", kind);
    f("profileId", profileId);
    f("targetSnapshotId", targetSnapshotId);
    f("requestKey", requestKey);
  }
};

// Validation, the request key's earlier job, the profile checks, the one-active-job rule and the
// insert, in one transaction. created is false when the key's earlier job is answered.
Result<std::pair<bool, SnapshotJob>> createSnapshotJob(Store& store, const std::string& kind,
                                                       const std::string& profileId,
                                                       const std::string& targetSnapshotId,
                                                       const std::string& requestKey);
// queued -> running/validating; false when the job was not queued.
Result<bool> beginSnapshotJob(Store& store, const std::string& id);
Result<void> stageSnapshotJob(Store& store, const std::string& id, const std::string& stage);
// running -> succeeded or failed, with its audit row, in one transaction.
Result<void> finishSnapshotJob(Store& store, const std::string& id, const std::string& kind,
                               const std::string& profileId, const std::string& resultSnapshotId,
                               const std::string& beforeSnapshotId, const std::optional<Error>& failure);
Result<SnapshotJob> getSnapshotJob(Store& store, const std::string& id);
// Newest first by the time each creation stamp names, ties by id descending; limit 1..200, any
// other value 100; an empty profile id lists every profile's jobs.
Result<std::vector<SnapshotJob>> listSnapshotJobs(Store& store, const std::string& profileId, int64_t limit);
// Start-up: every queued or running job becomes "interrupted" ("agent_restarted"). A job's own
// ".pending-<job id>" snapshot directory is removed, and a snapshot it completed under its id
// is named in the job (the snapshot made, or a restore's before-restore snapshot).
Result<void> recoverSnapshotJobs(Store& store, const std::string& root);

}  // namespace halvestra
