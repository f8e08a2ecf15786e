/*
 * Links stored batch recovery rows to the work running for them. Arming a queued row yields a
 * context bounded by its ExpiresAt and a finish function; cancelling commits the row's new state
 * first and then ends the armed context. Preparations are filed by operation id in a map, paired
 * with a task group registration that carries their cancel function. Functions ending in Locked
 * expect the caller to hold the manager's mu. Both route functions run inside a route operation
 * and return a refusal on every path.
 */
#include "cookiebatch/recovery/batch_recovery_service.h"

#include "cookiebatch/recovery/batch_recovery_api.h"
#include "cookiebatch/sources/batch_task_rows.h"
#include "core/ids.h"
#include "internal/base/json.h"
#include "runtime/manager.h"

namespace halvestra {

BatchRecoveryService::BatchRecoveryService(Manager& manager)
    : manager_(manager),
      armed_(manager, {.name = "batch cookie tasks", .cancelAt = ShutdownPhase::cancel, .waitAtShutdown = true}),
      preparing_(manager, {.name = "batch cookie tasks", .waitAtShutdown = true}),
      routes_(manager, {.countInOperations = false}) {}

Result<batchRecoveryArmedTask> BatchRecoveryService::registerBatchRecoveryTaskLocked(const Context& parent,
                                                                                     const std::string& taskId) {
  Manager& m = manager_;
  // Checked before the store is read. An id still in armed_ is refused, so one task cannot have
  // two live contexts at once.
  if (parent.done() || m.closing || armed_.runningLocked(taskId)) return fail(batchRecoveryTaskError());
  auto task = getBatchRecoveryTask(m.store, taskId);
  if (!task) return fail(task.error());
  // Wipes the opened envelope on every return. What leaves this function, armed.metadata included,
  // must therefore be a copy and not a reference into the task.
  struct Clear {
    batchRecoveryTask& t;
    ~Clear() { t.clear(); }
  } clear{*task};
  const auto& env = task->envelope;
  auto expires = stampTime(env.Metadata.ExpiresAt);
  // An unreadable stamp leaves expires empty, so this test has to stand before the dereferences
  // below.
  if (!expires || env.Root != m.root || env.Scope != batchRecoveryTaskScope || env.Metadata.State != "queued" ||
      env.CancelRequested)
    return fail(batchRecoveryTaskError());
  const auto wallNow = currentTime();
  // The comparison is strict: a task armed exactly at ExpiresAt takes the expired path.
  if (wallNow < *expires) {
    // The remaining wall-clock time is carried over to the steady clock, so a later wall-clock
    // change does not move the deadline. A task armed 15 seconds into its 120-second window gets
    // 105 seconds.
    auto [ctx, cancel] = withDeadline(parent, std::chrono::steady_clock::now() + (*expires - wallNow));
    auto entered = armed_.enterLocked(cancel, batchRecoveryTaskError(), taskId);
    if (!entered) {
      cancel();
      return fail(entered.error());
    }
    batchRecoveryArmedTask armed{ctx, nullptr, env.Metadata};
    armed.metadata.GateResolution.reset();
    // std::function needs a copyable callable, so the registration sits behind a shared_ptr and
    // every copy of finish releases the same one. The context is cancelled before the registration
    // is dropped.
    armed.finish = [cancel, task = std::make_shared<GroupTask>(std::move(*entered))] {
      cancel();
      task->release();
    };
    return armed;
  }
  // Expired before it could run.
  auto changed = changeBatchRecoveryTask(m.store, taskId, "cookies_batch_original_recovery_expired",
                                         [](batchRecoveryTaskEnvelope& e) -> Result<void> {
                                           // Tested again because the row was read in an earlier
                                           // store call, outside this transaction.
                                           if (e.Metadata.State != "queued" || e.CancelRequested)
                                             return fail(batchRecoveryTaskError());
                                           e.CancelRequested = true;
                                           e.Metadata.State = "cancelled";
                                           e.Metadata.ErrorCode = "request_cancelled";
                                           e.Metadata.FinishedAt = laterStamp(now(), e.Metadata.UpdatedAt);
                                           return {};
                                         });
  if (!changed) return fail(batchRecoveryTaskError());
  // Even a successful expiry write ends in an error, since the caller gets no context to run on.
  return fail(requestCancelled());
}

Result<batchRecoveryTaskMetadata> BatchRecoveryService::cancelBatchRecoveryTaskLocked(const std::string& taskId) {
  Manager& m = manager_;
  auto task = getBatchRecoveryTask(m.store, taskId);
  if (!task) return fail(task.error());
  const std::string state = task->envelope.Metadata.State;
  // Copied before clear() empties the envelope; this copy is the answer when nothing needs to
  // change.
  batchRecoveryTaskMetadata stored = task->envelope.Metadata;
  stored.GateResolution.reset();
  task->clear();
  // A task whose work has stopped or never stops by a cancel keeps its row as it is.
  if (state != "queued" && state != "running") return stored;
  // The row is committed before the armed context is ended, so a failed write leaves the worker
  // running and the row unchanged.
  auto changed = changeBatchRecoveryTask(m.store, taskId, "cookies_batch_original_recovery_cancel",
                                         [](batchRecoveryTaskEnvelope& e) -> Result<void> {
                                           auto& md = e.Metadata;
                                           e.CancelRequested = true;
                                           if (md.State == "queued") {
                                             md.State = "cancelled";
                                             md.ErrorCode = "request_cancelled";
                                             md.FinishedAt = laterStamp(now(), md.UpdatedAt);
                                           } else if (md.State == "running") {
                                             // No error code or finish time is set here: the
                                             // worker still has to stop and record how it ended.
                                             md.State = "cancelling";
                                           } else {
                                             return fail(batchRecoveryTaskError());
                                           }
                                           return {};
                                         });
  if (!changed) return fail(changed.error());
  (void)armed_.cancelLocked(taskId);
  return changed;
}

namespace {

// One route operation: a context derived from the request's, registered with the service's
// routes so that the service's close ends it; released when the route returns.
struct routeOperation {
  Context ctx;
  CancelFunc cancel;
  GroupTask task;
  // The body runs before the members are destroyed, so the context is cancelled before task gives
  // up its registration.
  ~routeOperation() {
    if (cancel) cancel();
  }
};

Result<std::unique_ptr<routeOperation>> beginRoute(TaskGroup& routes, const Context& requestCtx) {
  if (requestCtx.done()) return fail(batchRecoveryTaskRouteError());
  auto op = std::make_unique<routeOperation>();
  std::tie(op->ctx, op->cancel) = withCancel(requestCtx);
  auto entered = routes.enter(op->cancel, batchRecoveryTaskRouteError());
  if (!entered) return fail(entered.error());
  op->task = std::move(*entered);
  return op;
}

}  // namespace

Result<void> BatchRecoveryService::read(const Context& requestCtx, const std::string& taskId) {
  auto begun = beginRoute(routes_, requestCtx);
  if (!begun) return fail(begun.error());
  const Context& ctx = (*begun)->ctx;
  // The id is checked by writing it into a query and passing that through the query parser.
  const batchRecoveryTaskQueryWire query{"halvestra.cookie-batch-original-recovery-task-query", 1, taskId};
  auto parsed = parseBatchRecoveryTaskQuery(json::write(json::toValue(query)));
  if (!parsed || ctx.done()) return fail(batchRecoveryTaskRouteError());
  // No task of this run is held by these routes.
  return fail(batchRecoveryTaskRouteError());
}

Result<void> BatchRecoveryService::cancelTask(const Context& requestCtx, const std::string& taskId, std::string_view) {
  auto begun = beginRoute(routes_, requestCtx);
  if (!begun) return fail(begun.error());
  const Context& ctx = (*begun)->ctx;
  if (ctx.done() || !isID(taskId)) return fail(batchRecoveryTaskRouteError());
  // No task of this run is held by these routes, so nothing is cancelled or written.
  return fail(batchRecoveryTaskRouteError());
}

void BatchRecoveryService::close() { routes_.close(); }

// ---- The filed preparations -----------------------------------------------------------------------

Result<void> BatchRecoveryService::filePreparationLocked(batchRecoveryPreparation& p) {
  Manager& m = manager_;
  const std::string& op = p.request.OperationID;
  // The operation id must be free both among the manager's registered tasks and among the filed
  // preparations.
  if (m.closing || p.ctx.done() || m.taskRegisteredLocked(op) || preparations_.contains(op))
    return fail(batchRecoveryIntentError());
  auto entered = preparing_.enterLocked(p.cancel, batchRecoveryIntentError(), op);
  if (!entered) return fail(entered.error());
  // The map holds a plain pointer and owns nothing, so p must keep its address until it is
  // unfiled. The entry is made only after registration succeeded, which leaves nothing to undo on
  // refusal.
  preparations_[op] = &p;
  p.registration = std::move(*entered);
  return {};
}

const batchRecoveryPreparation* BatchRecoveryService::filedPreparationLocked(const std::string& operationId) const {
  auto it = preparations_.find(operationId);
  return it == preparations_.end() ? nullptr : it->second;
}

bool BatchRecoveryService::unfilePreparationLocked(const batchRecoveryPreparation& p) {
  auto it = preparations_.find(p.request.OperationID);
  // Compares addresses, not just ids, so a preparation that was never filed cannot remove the
  // entry of the one holding its id.
  if (it == preparations_.end() || it->second != &p) return false;
  preparations_.erase(it);
  return true;
}

}  // namespace halvestra
