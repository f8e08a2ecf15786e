/*
 * Moves a recovery task into its running state and later out of it. Both functions go through
 * changeBatchRecoveryTask with a callback that edits the stored envelope or returns an error. The
 * finish step needs the envelope obtained at the start, to prove that the result belongs to the
 * stored task, then merges the result's facts and picks the closing state.
 */
#include "cookiebatch/recovery/cookie_batch_recovery_worker.h"

#include "core/ids.h"
#include "core/store.h"

namespace halvestra {

Result<batchRecoveryTaskMetadata> startBatchRecoveryTask(Store& store, const std::string& id) {
  return changeBatchRecoveryTask(store, id, "cookies_batch_original_recovery_started",
                                 [](batchRecoveryTaskEnvelope& env) -> Result<void> {
                                   // A task starts from "queued" alone, so a second start finds
                                   // "running" and is refused, as is one cancelled while it
                                   // waited.
                                   if (env.Metadata.State != "queued" || env.CancelRequested)
                                     return fail(batchRecoveryTaskError());
                                   env.Metadata.State = "running";
                                   return {};
                                 });
}

Result<batchRecoveryTaskMetadata> finishBatchRecoveryTask(Store& store, const batchRecoveryTaskEnvelope& started,
                                                          const batchOriginalRecoveryResult& result,
                                                          bool handoffSucceeded, bool contextEnded) {
  return changeBatchRecoveryTask(
      store, started.Metadata.ID, "cookies_batch_original_recovery_finished",
      [&](batchRecoveryTaskEnvelope& env) -> Result<void> {
        // The stored record and request must still equal those the work started from; otherwise
        // the result would be merged into a different task.
        if (env.PublicationRecord != started.PublicationRecord || !(env.Request == started.Request))
          return fail(batchRecoveryTaskError());
        auto& m = env.Metadata;
        bool blocking = false;
        for (size_t i = 0; i < m.Targets.size(); ++i) {
          auto& f = m.Targets[i];
          // Reads the stored flags before the bounds test below, so targets without a result count
          // too: with three targets and one result, a stage attempted for the third still blocks.
          blocking = blocking || f.StageCreationAttempted || f.RestoreIntentRecorded;
          if (i >= result.Targets.size()) continue;
          const batchOriginalRecoveryFact& r = result.Targets[i];
          // Facts are merged with "or": one stored as true stays true even if this result reports
          // false.
          f.RestorationAttempted = f.RestorationAttempted || r.RestorationAttempted;
          f.RestorationCommitted = f.RestorationCommitted || r.RestorationCommitted;
          f.OriginalTreeVerified = f.OriginalTreeVerified || r.OriginalTreeVerified;
          f.PublicationFactRecorded = f.PublicationFactRecorded || r.FactRecorded;
          f.CleanupPending = f.CleanupPending || r.StageCleanupPending;
        }
        m.FinishedAt = laterStamp(now(), m.UpdatedAt);
        m.Completed = handoffSucceeded && result.Completed;
        // Tested before cancellation, so a cancelled run that may have left a stage or restore
        // intent behind ends as "cleanup_pending", not "cancelled".
        if (blocking || result.PreflightRecorded) {
          m.State = "cleanup_pending";
          m.ErrorCode = "cookie_batch_recovery_cleanup_pending";
        } else if (contextEnded || env.CancelRequested) {
          // An ended context is recorded as a cancel request too, so the flag agrees with the
          // state.
          env.CancelRequested = true;
          m.State = "cancelled";
          m.ErrorCode = "request_cancelled";
        } else {
          m.State = "failed";
          m.ErrorCode = "cookie_batch_recovery_task_invalid";
        }
        return {};
      });
}

}  // namespace halvestra
