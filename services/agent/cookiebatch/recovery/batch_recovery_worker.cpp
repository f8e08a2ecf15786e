/*
 * Runs one recovery task from its queued row to its final state. Under the manager's mutex the
 * worker checks the row and moves it to "running"; then, without the mutex, it sets up a tracking,
 * checks the preparation, dispatches, takes the hand-off and runs the restore. Once the task is
 * started, a failure in those steps still leads to the finishing write, which merges the in-memory
 * result into the row. The tracking's envelope has to follow each write to the row, or the finish
 * is refused.
 */
#include "cookiebatch/recovery/batch_recovery_worker.h"

#include <chrono>
#include <memory>
#include <optional>

#include "cookiebatch/recovery/batch_recovery_service.h"
#include "cookiebatch/recovery/batch_recovery_preparation.h"
#include "cookiebatch/recovery/batch_recovery_restore.h"
#include "cookiebatch/recovery/batch_recovery_tracking.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "core/ids.h"
#include "core/store.h"
#include "internal/base/json.h"
#include "runtime/manager.h"

namespace halvestra {

Result<batchRecoveryTaskMetadata> startBatchRecoveryTask(Store& store, const std::string& id) {
  return changeBatchRecoveryTask(store, id, "cookies_batch_original_recovery_started",
                                 [](batchRecoveryTaskEnvelope& env) -> Result<void> {
                                   // Both conditions are tested inside the store's change, on the
                                   // record being changed, so a second start finds "running" and
                                   // is refused.
                                   if (env.Metadata.State != "queued" || env.CancelRequested)
                                     return fail(batchRecoveryTaskError());
                                   env.Metadata.State = "running";
                                   return {};
                                 });
}

namespace {

// The finish's change of a stored record; started is the record as the start read it.
Result<void> finishChange(batchRecoveryTaskEnvelope& env, const batchRecoveryTaskEnvelope& started,
                          const batchOriginalRecoveryResult& result, bool handoffSucceeded, bool contextEnded) {
  // A finish is accepted only for the same parent record and request that the worker started with.
  if (env.PublicationRecord != started.PublicationRecord || !(env.Request == started.Request))
    return fail(batchRecoveryTaskError());
  auto& m = env.Metadata;
  bool blocking = false;
  for (size_t i = 0; i < m.Targets.size(); ++i) {
    auto& f = m.Targets[i];
    // Read from the stored row, so it counts even when the result has no entry for this target, as
    // after a refusal before the dispatch.
    blocking = blocking || f.StageCreationAttempted || f.RestoreIntentRecorded;
    if (i >= result.Targets.size()) continue;
    const batchOriginalRecoveryFact& r = result.Targets[i];
    f.RestorationAttempted = f.RestorationAttempted || r.RestorationAttempted;
    f.RestorationCommitted = f.RestorationCommitted || r.RestorationCommitted;
    f.OriginalTreeVerified = f.OriginalTreeVerified || r.OriginalTreeVerified;
    // Only a verified original's acceptance is a fact of the record (see the restore).
    f.PublicationFactRecorded = f.PublicationFactRecorded || (r.FactRecorded && f.OriginalTreeVerified);
    // Or-ed, so a pending cleanup already in the row survives a result that does not report one.
    f.CleanupPending = f.CleanupPending || r.StageCleanupPending;
  }
  m.FinishedAt = laterStamp(now(), m.UpdatedAt);
  // Completed is independent of State: a restore that completed after a recorded preflight is
  // stored as "cleanup_pending" with Completed true.
  m.Completed = handoffSucceeded && result.Completed;
  // Cleanup is tested before cancellation. A task cancelled after a stage was attempted therefore
  // ends in "cleanup_pending", not "cancelled", and its leftovers stay visible in the state.
  if (blocking || result.PreflightRecorded) {
    m.State = "cleanup_pending";
    m.ErrorCode = "cookie_batch_recovery_cleanup_pending";
  } else if (contextEnded || env.CancelRequested) {
    // An ended context may come without a cancel request in the row, so the request is set to
    // agree with the "cancelled" state.
    env.CancelRequested = true;
    m.State = "cancelled";
    m.ErrorCode = "request_cancelled";
  } else {
    m.State = "failed";
    m.ErrorCode = "cookie_batch_recovery_task_invalid";
  }
  return {};
}

template <class T>
std::string jsonText(const T& v) {
  // Gives two records a common text form, so that they can be compared by their serialized
  // content.
  return json::write(json::toValue(v));
}

// Clears the tracking on every exit of the worker, so that it is never used again.
struct Untrack {
  batchRecoveryTaskTracking& t;
  ~Untrack() {
    // A null self makes valid answer false, so a later change through this object is refused
    // before it reaches the store.
    t.self = nullptr;
    t.m = nullptr;
    // The envelope is moved into a task record because clear is a method of that type.
    batchRecoveryTask held;
    held.envelope = std::move(t.envelope);
    held.clear();
  }
};

// The preflight of both rows was written in one transaction by the dispatch; the tracked record
// takes the stored one when it is the tracked one with the preflight (and the stamp) moved, and
// otherwise records the preflight itself.
Result<void> trackPreflight(Store& store, batchRecoveryTaskTracking& tracking) {
  auto stored = getBatchRecoveryTask(store, tracking.id);
  if (!stored) return fail(batchRecoveryTaskError());
  struct Clear {
    batchRecoveryTask& t;
    ~Clear() { t.clear(); }
  } clear{*stored};
  const batchRecoveryTaskEnvelope& now = stored->envelope;
  // Without a preflight in the stored row there is nothing to adopt, and the flag goes through the
  // ordinary tracked change.
  if (!now.Metadata.PreflightRecorded) {
    return tracking.change("cookies_batch_original_recovery_preflight",
                           [](batchRecoveryTaskEnvelope& e) -> Result<void> {
                             e.Metadata.PreflightRecorded = true;
                             return {};
                           });
  }
  const batchRecoveryTaskEnvelope& was = tracking.envelope;
  batchRecoveryTaskMetadata expected = was.Metadata;
  expected.PreflightRecorded = true;
  expected.UpdatedAt = now.Metadata.UpdatedAt;
  // A cancel may have arrived between the last tracked write and this read. With "running" tracked
  // and a cancel request now stored, the expected state is "cancelling"; any further difference is
  // refused below.
  if (now.CancelRequested && !was.CancelRequested && expected.State == "running") expected.State = "cancelling";
  if (now.Root != was.Root || !(now.Request == was.Request) || now.PublicationRecord != was.PublicationRecord ||
      jsonText(now.Current) != jsonText(was.Current) || jsonText(now.Metadata) != jsonText(expected))
    return fail(batchRecoveryTaskError());
  // Adopts the stored values without writing. If envelope kept its old PreflightRecorded, the next
  // change would see a foreign edit and refuse it.
  tracking.envelope.Metadata = now.Metadata;
  tracking.envelope.CancelRequested = now.CancelRequested;
  return {};
}

}  // namespace

Result<batchRecoveryTaskMetadata> finishBatchRecoveryTask(Store& store, const batchRecoveryTaskEnvelope& started,
                                                          const batchOriginalRecoveryResult& result,
                                                          bool handoffSucceeded, bool contextEnded) {
  // Goes to the store directly, without the armed check and the tracked comparison that the
  // worker's own finish gets from tracking.change.
  return changeBatchRecoveryTask(store, started.Metadata.ID, "cookies_batch_original_recovery_finished",
                                 [&](batchRecoveryTaskEnvelope& env) {
                                   return finishChange(env, started, result, handoffSucceeded, contextEnded);
                                 });
}

Result<batchRecoveryTaskMetadata> persistBatchRecoveryTaskLocked(BatchRecoveryService& service,
                                                                 batchRecoveryPreparation& p,
                                                                 const std::string& requestKey,
                                                                 const std::string& taskId) {
  Manager* m = &service.manager();
  // The window is half open: the last accepted second is created + batchWindowSeconds - 1, and
  // created + batchWindowSeconds itself is refused.
  if (p.self != &p || p.m != m || p.svc != &service || p.ctx.done() || m->closing ||
      !isID(requestKey) || !isID(taskId) || batchUnixNow() >= p.created + batchWindowSeconds)
    return fail(batchRecoveryTaskError());
  // The preparation filed under the operation must be this very object; an equal copy does not
  // pass.
  if (service.filedPreparationLocked(p.request.OperationID) != &p) return fail(batchRecoveryTaskError());
  auto inserted = insertBatchRecoveryTaskLocked(*m, p.binding, requestKey, taskId, p.supersedesTaskID);
  if (!inserted) return fail(inserted.error());
  // Set only after the insert succeeded. runBatchRecoveryTaskPrepared compares it with its task id
  // before using the preparation.
  p.recoveryTaskID = taskId;
  return inserted;
}

Result<batchRecoveryTaskMetadata> runBatchRecoveryTaskPrepared(BatchRecoveryService& service, const Context& armed,
                                                               const std::string& taskId, batchRecoveryPreparation* p) {
  Manager& m = service.manager();
  batchRecoveryTask started;
  struct ClearStarted {
    batchRecoveryTask& t;
    ~ClearStarted() { t.clear(); }
  } clearStarted{started};
  int64_t created = 0;
  {
    // Held from the armed check to the start, so both happen under one lock. The block ends before
    // the tracking is used, because valid locks the same mutex.
    std::unique_lock lock(m.mu);
    if (!service.batchRecoveryTaskArmedLocked(taskId)) return fail(batchRecoveryTaskError());
    auto row = getBatchRecoveryTask(m.store, taskId);
    if (!row) return fail(row.error());
    started = std::move(*row);
    const auto& env = started.envelope;
    auto createdAt = stampTime(env.Metadata.CreatedAt);
    if (!createdAt || env.Root != m.root || env.Scope != batchRecoveryTaskScope) return fail(batchRecoveryTaskError());
    // Rounded down to whole seconds to be comparable with the preparation's created: a stamp
    // ending in 05.9 counts as second 05.
    created = std::chrono::floor<std::chrono::seconds>(createdAt->time_since_epoch()).count();
    const std::string& state = env.Metadata.State;
    // A task cancelled while still queued is answered as a cancelled request, not as an invalid
    // record.
    if (state == "cancelled" && env.CancelRequested) {
      return fail(requestCancelled());
    }
    if (state != "queued" || env.CancelRequested) return fail(batchRecoveryTaskError());
    // The context ended before the start, so the queued row is settled as cancelled here and never
    // enters "running".
    if (armed.done()) {
      auto cancelled = changeBatchRecoveryTask(m.store, taskId, "cookies_batch_original_recovery_cancel",
                                               [](batchRecoveryTaskEnvelope& e) -> Result<void> {
                                                 auto& md = e.Metadata;
                                                 // A row that has already left "queued" keeps its
                                                 // state and its finish stamp.
                                                 if (md.State != "queued") return {};
                                                 e.CancelRequested = true;
                                                 md.State = "cancelled";
                                                 md.ErrorCode = "request_cancelled";
                                                 md.FinishedAt = laterStamp(now(), md.UpdatedAt);
                                                 return {};
                                               });
      if (!cancelled) return fail(batchRecoveryTaskError());
      return fail(requestCancelled());
    }
    auto running = startBatchRecoveryTask(m.store, taskId);
    if (!running) return fail(running.error());
    // The row was read while "queued". Without the metadata returned by the start, the tracked
    // copy would differ from the stored one and the first change would be refused.
    started.envelope.Metadata = std::move(*running);
  }

  batchRecoveryTaskTracking tracking;
  tracking.m = &m;
  tracking.svc = &service;
  tracking.id = taskId;
  tracking.created = created;
  tracking.envelope = started.envelope;
  tracking.self = &tracking;
  // Declared after tracking, so its destructor runs first, while the tracking still exists.
  Untrack untrack{tracking};
  // The task's context carries its tracking under the recovery task marker.
  const Context task = withValue(armed, &batchRecoveryTaskContextKey, &tracking);
  // Lives outside the lambda because the finish reads it after a failed restore too.
  batchOriginalRecoveryResult result;
  std::optional<Error> handoff;

  // A lambda, so that each early return lands at the same finishing write below.
  const auto restore = [&]() -> Result<void> {
    if (auto e = task.err()) return fail(*e);
    // A null preparation is a failed hand-off like the other mismatches, and the already running
    // task is still finished.
    if (p == nullptr || p->self != p || p->m != &m || p->recoveryTaskID != taskId || p->created != created ||
        !(p->request == started.envelope.Request))
      return fail(batchRecoveryTaskError());
    // From here on the preparation works under the task's context, which carries the tracking.
    p->ctx = task;
    if (!p->check() || !p->restoreDispatchScope()) return fail(batchRecoveryTaskError());
    // The hand-off, on the preparation as the task row bound it.
    if (p->binding.Record != started.envelope.PublicationRecord ||
        jsonText(p->binding.Current) != jsonText(started.envelope.Current))
      return fail(batchRecoveryTaskError());
    result.OperationID = p->request.OperationID;
    // finishChange pairs these entries with the row's targets by index, so their order matters.
    for (const batchCookieBackupOwned& o : p->owned) {
      batchOriginalRecoveryFact f;
      f.Sequence = o.p.number;
      f.ProfileID = o.p.id;
      f.CleanupPending = true;
      result.Targets.push_back(std::move(f));
    }
    auto dispatched = p->registerOriginalRecoveryDispatch();
    result.PreflightRecorded = dispatched.preflightRecorded;
    // Handled before the dispatch's error, because a dispatch can report both. The row has then
    // moved, and the tracked copy must follow or the finish would be refused.
    if (dispatched.preflightRecorded) {
      if (auto t = trackPreflight(m.store, tracking); !t) return t;
    }
    if (dispatched.error) return fail(*dispatched.error);
    batchOriginalRecoveryDispatch* handoffPtr = dispatched.handoff.get();
    struct Discard {
      batchOriginalRecoveryDispatch* d;
      // Runs on each exit after the dispatch, whether or not the take succeeded, and before
      // dispatched releases the pointer.
      ~Discard() { batchOriginalRecoveryDispatch::discard(d); }
    } discard{handoffPtr};
    auto taken = takeForOriginalRestore(handoffPtr, p->ctx, &m);
    if (!taken) return fail(taken.error());
    // The preparation keeps the execution until its retirement wipes it.
    std::shared_ptr<batchRecoveryRestore> exec = std::move(*taken);
    // Both pointers refer to locals of the worker, so they are valid only for the duration of the
    // run.
    exec->out = &result;
    exec->tracking = &tracking;
    p->originalRestore = exec.get();
    p->originalRestoreCheck = [e = exec.get()](const Context& ctx) { return e->check(ctx, true, -1); };
    // This closure shares ownership of the execution, which keeps it alive for the raw pointers
    // held by originalRestore and the check above.
    p->originalRestoreRetire = [exec] {
      exec->wipe();
    };
    auto ran = exec->run();
    // The worker's records go with the worker; the execution keeps nothing that points at them.
    exec->out = nullptr;
    exec->tracking = nullptr;
    return ran;
  };
  if (auto r = restore(); !r) handoff = r.error();

  const bool handoffSucceeded = !handoff;
  batchRecoveryTaskMetadata finished;
  // The finish is a tracked change as well: it needs the task still armed and the row as last
  // tracked, save for a cancel.
  auto fin = tracking.change("cookies_batch_original_recovery_finished", [&](batchRecoveryTaskEnvelope& env) {
    return finishChange(env, started.envelope, result, handoffSucceeded, task.done());
  });
  if (!fin) return fail(batchRecoveryTaskError());
  // Copied out, because the Untrack destructor empties the envelope on return.
  finished = tracking.envelope.Metadata;
  // Dropped from the returned copy only; the row has already been written.
  finished.GateResolution.reset();
  if (!handoffSucceeded) return fail(batchRecoveryTaskError());
  return finished;
}

}  // namespace halvestra
