/*
 * Runs a gate task from its stored row to its end. The creator inserts the row and registers a
 * lease in one hold of the manager's mu; a worker then moves the row to running, calls the
 * resolution, records the outcome and releases the lease. The lease is the right to run: it ends
 * by deadline, by cancel or by shutdown, and a watch turns its end into a cancel of the row. The
 * map of leases and the lease flags are guarded by mu, while the task's lasting state lives in the
 * row. When memory and row disagree about a resolution, the row decides.
 */
#include "cookiebatch/gates/batch_gate_service.h"

#include <utility>

#include "cookiebatch/gates/batch_gate_pair.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "core/audit.h"
#include "core/ids.h"
#include "core/startup_events.h"
#include "core/store.h"
#include "internal/base/fault_point.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

namespace {

// Carries a wall-clock second over to the steady clock by its distance from now: a time 120
// seconds ahead becomes a point 120 seconds ahead. A time already past gives a point in the past,
// so a context with that deadline has ended from the start.
std::chrono::steady_clock::time_point steadyAt(int64_t unix) {
  const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(unix));
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(wall - std::chrono::system_clock::now());
}

}  // namespace

// The view for callers outside: ids, states, times and flags, without the request or the parent
// records that the binding holds. Both flags of a target repeat GatesResolved, since the targets
// of a batch are resolved together.
batchGateTaskSummary batchGateTaskProject(const batchGateTaskEnvelope& env) {
  const auto& m = env.Metadata;
  batchGateTaskSummary s{m.ID, m.State, m.CreatedAt, m.UpdatedAt, m.ExpiresAt, m.FinishedAt, m.ErrorCode,
                         m.IntentRecorded, m.GatesResolved, m.ResourcesRetired, batchGateTaskActive(m.State), {}};
  for (const auto& c : env.Binding.Current) {
    s.Targets.push_back({c.current.Sequence, c.current.ProfileID, m.GatesResolved, m.GatesResolved, s.Active});
  }
  return s;
}

// Tells the resolution whether its run right still stands. It takes mu, so it must not be called
// with mu held. The context must be the one runBatchGateTask made, because it has to carry this
// very lease, and the lease must still be the registered one.
bool batchGateTaskLease::valid(const Context& runCtx, Manager& manager) {
  if (self != this || m != &manager || runCtx.done()) return false;
  const auto* carried = runCtx.valueAs<batchGateTaskLease*>(&batchGateTaskContextKey);
  if (!carried || *carried != this) return false;
  {
    std::lock_guard lock(manager.mu);
    auto it = service->batchRecoveryGateTaskLeases.find(id);
    if (manager.closing || retired || !running || it == service->batchRecoveryGateTaskLeases.end() ||
        it->second.get() != this)
      return false;
  }
  // Two clocks are asked: the context's steady deadline and the wall clock. At the second of
  // Expires itself the right is already gone.
  return !ctx.done() && batchUnixNow() < binding.Expires;
}

// Ends the lease once; a second call returns at the retired flag, so the worker, its escape
// handler and a cancel may each call it.
void batchGateTaskLease::release() {
  std::shared_ptr<Latch> signal;
  {
    std::lock_guard lock(m->mu);
    if (retired) return;
    retired = true;
    auto it = service->batchRecoveryGateTaskLeases.find(id);
    // Erases the entry only if it is still this lease, so another one under the same id would
    // stay.
    if (it != service->batchRecoveryGateTaskLeases.end() && it->second.get() == this)
      service->batchRecoveryGateTaskLeases.erase(it);
    // The watch is stopped before the context is cancelled. In the other order the watch would
    // take this normal end for a lost run right.
    if (stop) stop();
    if (cancel) cancel();
    binding.clear();
    self = nullptr;
    signal = done;
    task.releaseLocked();
  }
  // Triggered after mu is dropped, so a waiter that wakes up can take mu at once. runGate in the
  // browser tests waits on this latch and then locks mu.
  if (signal) signal->trigger();
}

BatchGateService::BatchGateService(Manager& m)
    : manager(m), tasks_(m, {.name = "batch cookie tasks", .waitAtShutdown = true}) {
  batchCookieRecoveryGateOwner = &m;
  // The run calls the resolution through this member instead of directly, which leaves one place
  // to put another function in.
  resolve_ = [this](const Context& ctx, std::string_view request, const batchGateStageObserver& observer) {
    return resolveBatchCookieRecoveryGatesChecked(ctx, request, observer);
  };
}

BatchGateService::~BatchGateService() = default;

// Stores a queued task inside the caller's transaction and leaves the commit to the caller. An
// error must therefore lead to a rollback there.
Result<void> BatchGateService::insertBatchGateTaskTx(const Context& ctx, Database& tx, const std::vector<uint8_t>& sealed,
                                                     const batchGateTaskEnvelope& env) {
  if (ctx.done()) return fail(batchGateTaskError());
  const auto& b = env.Binding;
  // The parent rows are read again in this transaction and compared byte for byte with the
  // binding, because they may have moved since the preparation. A task bound to older bytes is
  // refused.
  auto pair = readBatchRecoveryGatePair(tx, b.Request.PublicationTaskID, b.Request.RecoveryTaskID);
  if (!pair) return fail(pair.error());
  const bool same = pair->publication == b.PublicationRecord && pair->recoveryRecord == b.RecoveryRecord;
  // Cleared before the verdict is used, so the record bytes are dropped on both paths.
  pair->clear();
  if (!same) return fail(batchGateTaskError());
  // Each target is checked for a gate already pending, and one hit refuses the whole batch.
  for (const auto& c : b.Current) {
    if (!ensureNoPendingRecoveryGateTx(tx, c.current.ProfileID, "")) return fail(batchGateTaskError());
  }
  const auto& m = env.Metadata;
  auto inserted = tx.execute(
      "INSERT INTO cookie_batch_recovery_gate_jobs(id,request_key,profile_id,state,created_at,updated_at,receipt,scope) "
      "VALUES(?,?,?,?,?,?,?,?)",
      std::vector<SqlValue>{m.ID, m.RequestKey, m.ProfileID, m.State, m.CreatedAt, m.UpdatedAt, sealed, env.Scope});
  if (!inserted) return fail(inserted.error());
  // Written in the same transaction as the row, so neither is stored without the other.
  return auditTx(tx, "cookies_batch_recovery_gate_task_created", "operation", m.ID,
                 "完整来源与双记录绑定；只创建排队任务，不执行门禁处置");
}

// Builds the lease without registering it; until registerBatchGateTaskLocked accepts it, it gives
// no right to run.
std::shared_ptr<batchGateTaskLease> BatchGateService::newBatchGateTaskLease(const Context& parent,
                                                                           const batchGateTaskEnvelope& env,
                                                                           std::shared_ptr<Latch> done) {
  auto lease = std::make_shared<batchGateTaskLease>();
  lease->m = &manager;
  lease->service = this;
  lease->id = env.Metadata.ID;
  // The context ends with its parent or at the binding's expiry, whichever comes first.
  auto [ctx, cancel] = withDeadline(parent, steadyAt(env.Binding.Expires));
  lease->ctx = ctx;
  lease->cancel = cancel;
  lease->binding = env.Binding;
  lease->done = std::move(done);
  // The address is kept so that a copied lease can be told from the real one: a copy's self still
  // points to the original. release sets it to null.
  lease->self = lease.get();
  return lease;
}

// The caller holds mu. The order is task registration, map entry, watch, worker, and the worker
// comes last because it relies on the other three.
Result<void> BatchGateService::registerBatchGateTaskLocked(const std::shared_ptr<batchGateTaskLease>& lease,
                                                           std::shared_ptr<Latch> start, bool creatorWatches) {
  // A second lease for the same id is refused, whether the id is known to this map or to the
  // manager's own registrations.
  if (!lease || lease->self != lease.get() || lease->m != &manager || manager.closing || !ownerOK() ||
      batchRecoveryGateTaskLeases.contains(lease->id) || manager.taskRegisteredLocked(lease->id))
    return fail(batchGateTaskError());
  // Shutdown calls this under mu: the watch is stopped first so that it never runs there.
  auto entered = tasks_.enterLocked(
      [l = lease.get()] {
        if (l->stop) l->stop();
        if (l->cancel) l->cancel();
      },
      batchGateTaskError(), lease->id);
  if (!entered) return fail(entered.error());
  lease->task = std::move(*entered);
  batchRecoveryGateTaskLeases[lease->id] = lease;
  // A lease whose watch or worker cannot be started is refused whole: its run right ends here.
  auto undo = [&] {
    // Stopping first makes a watch that has already started return without cancelling the row when
    // the context ends on the next line.
    if (lease->stop) lease->stop();
    if (lease->cancel) lease->cancel();
    batchRecoveryGateTaskLeases.erase(lease->id);
    lease->task.releaseLocked();
    return fail(batchGateTaskError());
  };
  // With creatorWatches set, the creator looks after the end of the run right and no watch is
  // started here.
  if (!creatorWatches && !startWatchLocked(lease)) return undo();
  if (!startWorkerLocked(lease, std::move(start))) return undo();
  return {};
}

Result<void> BatchGateService::startWatchLocked(const std::shared_ptr<batchGateTaskLease>& lease) {
  // The run right ending by its deadline (or its creator's end) cancels the task, on a task of
  // its own: whoever ended the context may hold mu. The watch's context ends with the lease's.
  lease->watching = true;
  // Returns true for the call that really stopped the watch and false for later ones. It changes a
  // flag guarded by mu, so the caller holds mu.
  lease->stop = [l = lease.get()] { return std::exchange(l->watching, false); };
  return tasks_.startLocked(TaskStart{.parent = lease->ctx,
                                      .run =
                                          [this, lease](const Context& watched) {
                                            watched.wait();
                                            {
                                              std::lock_guard lock(manager.mu);
                                              // A flag already cleared means that the lease was
                                              // released or cancelled on purpose. If it is still
                                              // set, the context ended by itself, for example at
                                              // the deadline, and the row has to be told. The
                                              // lock's block closes before the cancel below, which
                                              // takes mu itself.
                                              if (!lease->watching) return;
                                            }
                                            (void)cancelBatchGateTask(lease->id);
                                          }},
                            batchGateTaskError());
}

Result<void> BatchGateService::startWorkerLocked(const std::shared_ptr<batchGateTaskLease>& lease,
                                                 std::shared_ptr<Latch> start) {
  lease->worker = true;
  // Counted by the lease's registration until its release, which is the worker's last act.
  auto started = tasks_.startLocked(
      TaskStart{.run =
                    [this, lease, start](const Context&) {
                      // Holds the run back until the creator has finished its own steps.
                      if (start) start->wait();
                      // Started on a background context; the run's limit is the lease's context,
                      // which runBatchGateTask uses for the resolution.
                      auto run = runBatchGateTask(Context::background(), lease->id, lease);
                      if (!run) {
                        auto row = getBatchGateTask(Context::background(), manager.store, lease->id);
                        // A run that ended in cancelled is an ordinary end and is not reported.
                        // Any other state after a failed run, or a row that cannot be read, is.
                        if (!row || row->Metadata.State != "cancelled")
                          reportStartup("batch_recovery_gate_worker_pending",
                                        "门禁处置worker未完成；受保护真实部分事实与全部目标门禁保持");
                        if (row) {
                          batchGateTask held;
                          held.env = std::move(*row);
                        }
                      }
                      lease->release();
                    },
                .escaped = [lease](std::exception_ptr) { lease->release(); }},
      batchGateTaskError());
  // Without a worker nobody would finish the row, so the flag is taken back; cancelBatchGateTask
  // uses it to decide who ends the task.
  if (!started) lease->worker = false;
  return started;
}

Result<batchGateTaskSummary> BatchGateService::runBatchGateTask(const Context& ctx, const std::string& id,
                                                                const std::shared_ptr<batchGateTaskLease>& lease) {
  if (ctx.done() || !ownerOK() || !lease) return fail(batchGateTaskError());
  {
    // mu stays held while the row moves from queued to running, so a cancel sees either a queued
    // task or one whose running flag is set, not a state between.
    std::unique_lock lock(manager.mu);
    auto it = batchRecoveryGateTaskLeases.find(id);
    if (lease->self != lease.get() || lease->m != &manager || lease->id != id || !lease->worker || lease->retired ||
        it == batchRecoveryGateTaskLeases.end() || it->second != lease)
      return fail(batchGateTaskError());
    const bool ready = !manager.closing && !lease->running && !lease->ctx.done();
    Result<void> moved = ready ? changeBatchGateTask(manager.store, id,
                                                     [](batchGateTaskEnvelope& e) -> Result<void> {
                                                       // A queued task that was cancelled stands at
                                                       // cancelling, so it fails here and the resolution is
                                                       // not called.
                                                       if (e.Metadata.State != "queued" || e.CancelRequested)
                                                         return fail(batchGateTaskError());
                                                       e.Metadata.State = "running";
                                                       return {};
                                                     })
                               : Result<void>(fail(batchGateTaskError()));
    if (!moved) {
      // The finish still has to close the row. For a task cancelled while queued, the lease's
      // context has ended, so the empty result leads to cancelled.
      lock.unlock();
      (void)finishBatchGateTask(lease, {});
      return fail(batchGateTaskError());
    }
    lease->running = true;
  }
  // Ties the caller's context to the lease: when the caller's ends, so does the run right. untie
  // removes the link once the run is over.
  auto untie = afterFunc(ctx, [cancel = lease->cancel] { cancel(); });
  // Puts the lease into the context, where batchGateTaskLease::valid looks for it.
  Context runCtx = withValue(lease->ctx, &batchGateTaskContextKey, lease.get());
  auto request = batchCanonicalText(json::toValue(lease->binding.Request));
  if (!request) {
    untie();
    (void)finishBatchGateTask(lease, {});
    return fail(batchGateTaskError());
  }
  const batchGateStageObserver observer = [&](std::string_view stage, int) -> Result<void> {
    // Other stages pass unchanged; this one comes directly before the resolution opens its
    // transaction.
    if (stage != "before_resolution_transaction") return {};
    auto r = changeBatchGateTask(manager.store, id, [&](batchGateTaskEnvelope& e) -> Result<void> {
      // The row is checked again here, because a cancel during the resolution's checks has set it
      // to cancelling. Failing now stops the resolution before it writes either parent.
      if (e.Metadata.State != "running" || e.CancelRequested || !(e.Binding == lease->binding))
        return fail(batchGateTaskError());
      // Stored in a change of its own ahead of the resolution's transaction. If the process or the
      // answer is lost in between, the finish finds the mark and asks the recovery row what
      // happened.
      e.Metadata.IntentRecorded = true;
      return {};
    });
    if (r) faultPoint("batch_gate_before_resolution_transaction");
    return r;
  };
  auto resolved = resolve_(runCtx, *request, observer);
  // The request text is overwritten on success and failure alike, before anything else can return.
  secureWipe(request->data(), request->size());
  faultPoint("batch_gate_before_finish");
  // A failed resolution passes an empty result. That does not mean nothing was committed: if the
  // intent is recorded, the finish settles the matter from the recovery row.
  auto finished = finishBatchGateTask(lease, resolved ? *resolved : batchRecoveryGateResolutionResult{});
  untie();
  // An error goes back even if the finish stored a final state, so the row and not this return
  // value tells how the task ended.
  if (!resolved || !finished) return fail(batchGateTaskError());
  return finished;
}

Result<batchGateTaskSummary> BatchGateService::finishBatchGateTask(const std::shared_ptr<batchGateTaskLease>& lease,
                                                                   const batchRecoveryGateResolutionResult& result) {
  if (!lease) return fail(batchGateTaskError());
  // Read once before the transaction, so a deadline that passes during the change does not alter
  // which final state is chosen.
  const bool runRightEnded = lease->ctx.done();
  auto changed = manager.store.withConnection([&](Database& db) {
    return changeBatchGateTaskTx(db, lease->id, [&](batchGateTaskEnvelope& e, Database& tx) -> Result<void> {
      auto& m = e.Metadata;
      // What the resolution says is checked against the recovery row: a committed resolution is
      // recorded even when the resolution's own answer was lost, and a claimed one that the row
      // does not carry is never recorded.
      if (result.GatesResolved) m.IntentRecorded = m.IntentRecorded || result.IntentRecorded;
      if (m.IntentRecorded) {
        // An error here fails the whole change, so the row keeps its earlier state instead of
        // getting a guessed outcome.
        if (auto r = settleBatchGateIntent(e, tx); !r) return r;
        m.ResourcesRetired = true;
        return {};
      }
      // Without an intent the resolution was never let into its transaction, so the task can end
      // right away. Both ends carry the same error code; the state tells a cancel from a failure.
      m.ResourcesRetired = true;
      m.ErrorCode = std::string(batchGateTaskErrorCode);
      m.FinishedAt = now();
      if (runRightEnded) {
        m.State = "cancelled";
        e.CancelRequested = true;
      } else {
        m.State = "failed";
      }
      return {};
    });
  });
  if (!changed) return fail(batchGateTaskError());
  // Read on a background context, because the lease's own may have ended by now and the summary is
  // still wanted.
  return inspectBatchGateTask(Context::background(), lease->id);
}

Result<batchGateTaskSummary> BatchGateService::inspectBatchGateTask(const Context& ctx, const std::string& id) {
  if (!ownerOK()) return fail(batchGateTaskError());
  auto env = getBatchGateTask(ctx, manager.store, id);
  if (!env) return fail(batchGateTaskError());
  batchGateTask held;
  held.env = std::move(*env);
  return batchGateTaskProject(held.env);
}

// Ends the run right first and changes the row second. It takes mu, so it must be called without
// it, and a task without a live lease is refused.
Result<batchGateTaskSummary> BatchGateService::cancelBatchGateTask(const std::string& id) {
  if (!ownerOK()) return fail(batchGateTaskError());
  std::shared_ptr<batchGateTaskLease> lease;
  bool running = false, worker = false;
  {
    std::lock_guard lock(manager.mu);
    auto it = batchRecoveryGateTaskLeases.find(id);
    if (it == batchRecoveryGateTaskLeases.end() || it->second->self != it->second.get() ||
        it->second->m != &manager || it->second->retired)
      return fail(batchGateTaskError());
    lease = it->second;
    // Stopped before the cancel, so the watch does not cancel the same task a second time.
    if (lease->stop) lease->stop();
    lease->cancel();
    running = lease->running;
    worker = lease->worker;
  }
  auto changed = changeBatchGateTask(manager.store, id, [&](batchGateTaskEnvelope& e) -> Result<void> {
    auto& m = e.Metadata;
    if (m.State == "queued") {
      e.CancelRequested = true;
      // Without a worker nobody else will close the row, so it goes straight to cancelled. With
      // one, the row waits at cancelling until the worker's finish ends it.
      if (!worker) {
        m.State = "cancelled";
        m.FinishedAt = now();
        m.ResourcesRetired = true;
        m.ErrorCode = std::string(batchGateTaskErrorCode);
      } else {
        m.State = "cancelling";
      }
    } else if (m.State == "running") {
      // A running task is only marked. The mark makes the observer refuse the intent if it has not
      // been recorded yet; a recorded one is settled by the finish. Rows in other states are left
      // as they are, so a repeated cancel changes nothing.
      e.CancelRequested = true;
      m.State = "cancelling";
    }
    return {};
  });
  // The worker releases its own lease at the end. Without one it is done here, even if the row
  // change failed, so the registration does not stay behind.
  if (!running && !worker) lease->release();
  if (!changed) return fail(batchGateTaskError());
  return inspectBatchGateTask(Context::background(), id);
}

}  // namespace halvestra
