// The two writes of a recovery worker around its restore: the start that moves a queued task to
// "running", and the finish that carries the restore's in-memory outcome into the row and settles
// it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cookiebatch/recovery/batch_recovery_tasks.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

class Store;
class BatchRecoveryService;
class batchRecoveryPreparation;

// One target of the restore's outcome, never written to any file.
struct batchOriginalRecoveryFact {
  int64_t Sequence = 0;
  std::string ProfileID;
  bool RestoreIntentRecorded = false, RestorationAttempted = false, RestorationCommitted = false,
       OriginalTreeVerified = false, FactRecorded = false, StageCleanupPending = false, CleanupPending = false;
};

// The restore's outcome as the worker reads it afterwards.
struct batchOriginalRecoveryResult {
  std::string OperationID;
  bool Completed = false, PreflightRecorded = false, WriteAuthority = false, ExecutionAuthority = false;
  std::vector<batchOriginalRecoveryFact> Targets;
};

// "queued" without a cancel request becomes "running", audited
// "cookies_batch_original_recovery_started"; anything else is the record error, nothing written.
Result<batchRecoveryTaskMetadata> startBatchRecoveryTask(Store& store, const std::string& id);

// The final write, audited "cookies_batch_original_recovery_finished". started is the record as
// the start read it: its parent record and request must still be the stored ones. The outcome's
// flags are set on the stored targets, never cleared; Completed only when the hand-off succeeded.
// A target with a stage attempted or a restore intent recorded, or a recorded preflight, leaves
// the task in "cleanup_pending"; else an ended context or a cancel request makes it "cancelled";
// else it failed.
Result<batchRecoveryTaskMetadata> finishBatchRecoveryTask(Store& store, const batchRecoveryTaskEnvelope& started,
                                                          const batchOriginalRecoveryResult& result,
                                                          bool handoffSucceeded, bool contextEnded);

// The manager's mu is held: the queued row of a registered preparation of this service, inside
// its window, inserted with "cookies_batch_original_recovery_created"; the preparation then names
// the task. The earlier recovery the preparation takes the place of, if any, is superseded in the
// same transaction.
Result<batchRecoveryTaskMetadata> persistBatchRecoveryTaskLocked(BatchRecoveryService& service,
                                                                 batchRecoveryPreparation& p,
                                                                 const std::string& requestKey,
                                                                 const std::string& taskId);

// The worker of one armed recovery task on its armed context, the manager's mu not held: the
// start, then on the handed-over preparation the dispatch (preflight of both rows), the take and
// the restore, then the finish. The row is the task's only outcome; a hand-off that failed
// answers the record error beside the finished Metadata.
Result<batchRecoveryTaskMetadata> runBatchRecoveryTaskPrepared(BatchRecoveryService& service, const Context& armed,
                                                               const std::string& taskId, batchRecoveryPreparation* p);

}  // namespace halvestra
