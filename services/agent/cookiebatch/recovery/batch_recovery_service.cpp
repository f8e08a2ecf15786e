#include "cookiebatch/recovery/batch_recovery_service.h"

#include "cookiebatch/recovery/cookie_batch_recovery_api.h"
#include "cookiebatch/sources/batch_task_rows.h"
#include "core/ids.h"
#include "internal/base/json.h"
#include "runtime/manager.h"

namespace halvestra {

BatchRecoveryService::BatchRecoveryService(Manager* manager) : manager_(manager) {
  std::tie(ctx_, cancel_) = withCancel(Context::background());
  if (manager_ == nullptr) return;
  cancelStep_ = manager_->onShutdown({ShutdownPhase::cancel, "batch cookie tasks", [this] {
    for (auto& [id, cancel] : batchRecoveryTaskCancels) cancel();
  }});
  waitStep_ =
      manager_->onShutdown({ShutdownPhase::wait, "batch cookie tasks", [this] { batchCookieRecoveryWG.wait(); }});
}

Result<batchRecoveryArmedTask> BatchRecoveryService::registerBatchRecoveryTaskLocked(const Context& parent,
                                                                                     const std::string& taskId) {
  Manager& m = *manager_;
  if (parent.done() || m.closing || batchRecoveryTaskCancels.contains(taskId)) return fail(batchRecoveryTaskError());
  auto task = getBatchRecoveryTask(m.store, taskId);
  if (!task) return fail(task.error());
  struct Clear {
    batchRecoveryTask& t;
    ~Clear() { t.clear(); }
  } clear{*task};
  const auto& env = task->envelope;
  auto expires = stampTime(env.Metadata.ExpiresAt);
  if (!expires || env.Root != m.root || env.Scope != batchRecoveryTaskScope || env.Metadata.State != "queued" ||
      env.CancelRequested)
    return fail(batchRecoveryTaskError());
  const auto wallNow = currentTime();
  if (wallNow < *expires) {
    auto [ctx, cancel] = withDeadline(parent, std::chrono::steady_clock::now() + (*expires - wallNow));
    batchRecoveryTaskCancels[taskId] = cancel;
    m.opWG.add();
    batchCookieRecoveryWG.add();
    batchRecoveryArmedTask armed{ctx, nullptr, env.Metadata};
    armed.metadata.GateResolution.reset();
    armed.finish = [this, taskId, cancel] {
      cancel();
      {
        std::lock_guard lock(manager_->mu);
        batchRecoveryTaskCancels.erase(taskId);
      }
      manager_->opWG.done();
      batchCookieRecoveryWG.done();
    };
    return armed;
  }
  // Expired before it could run.
  auto changed = changeBatchRecoveryTask(m.store, taskId, "cookies_batch_original_recovery_expired",
                                         [](batchRecoveryTaskEnvelope& e) -> Result<void> {
                                           if (e.Metadata.State != "queued" || e.CancelRequested)
                                             return fail(batchRecoveryTaskError());
                                           e.CancelRequested = true;
                                           e.Metadata.State = "cancelled";
                                           e.Metadata.ErrorCode = "request_cancelled";
                                           e.Metadata.FinishedAt = laterStamp(now(), e.Metadata.UpdatedAt);
                                           return {};
                                         });
  if (!changed) return fail(batchRecoveryTaskError());
  return fail(requestCancelled());
}

Result<batchRecoveryTaskMetadata> BatchRecoveryService::cancelBatchRecoveryTaskLocked(const std::string& taskId) {
  Manager& m = *manager_;
  auto task = getBatchRecoveryTask(m.store, taskId);
  if (!task) return fail(task.error());
  const std::string state = task->envelope.Metadata.State;
  batchRecoveryTaskMetadata stored = task->envelope.Metadata;
  stored.GateResolution.reset();
  task->clear();
  // A task whose work has stopped or never stops by a cancel keeps its row as it is.
  if (state != "queued" && state != "running") return stored;
  auto changed = changeBatchRecoveryTask(m.store, taskId, "cookies_batch_original_recovery_cancel",
                                         [](batchRecoveryTaskEnvelope& e) -> Result<void> {
                                           auto& md = e.Metadata;
                                           e.CancelRequested = true;
                                           if (md.State == "queued") {
                                             md.State = "cancelled";
                                             md.ErrorCode = "request_cancelled";
                                             md.FinishedAt = laterStamp(now(), md.UpdatedAt);
                                           } else if (md.State == "running") {
                                             md.State = "cancelling";
                                           } else {
                                             return fail(batchRecoveryTaskError());
                                           }
                                           return {};
                                         });
  if (!changed) return fail(changed.error());
  if (auto it = batchRecoveryTaskCancels.find(taskId); it != batchRecoveryTaskCancels.end()) it->second();
  return changed;
}

Result<std::pair<Context, CancelFunc>> BatchRecoveryService::begin(const Context& requestCtx) {
  std::lock_guard lock(mu_);
  if (closed_ || requestCtx.done() || manager_ == nullptr) return fail(batchRecoveryTaskRouteError());
  ops_.add();
  auto [ctx, cancel] = withCancel(requestCtx);
  // The operation also ends with the service; the link goes when the operation finishes.
  auto unlink = afterFunc(ctx_, cancel);
  CancelFunc finish = [this, cancel, unlink] {
    unlink();
    cancel();
    ops_.done();
  };
  return std::pair<Context, CancelFunc>{ctx, finish};
}

Result<void> BatchRecoveryService::read(const Context& requestCtx, const std::string& taskId) {
  auto begun = begin(requestCtx);
  if (!begun) return fail(begun.error());
  auto [ctx, finish] = std::move(*begun);
  struct Finish {
    CancelFunc& f;
    ~Finish() { f(); }
  } finished{finish};
  const batchRecoveryTaskQueryWire query{"halvestra.cookie-batch-original-recovery-task-query", 1, taskId};
  auto parsed = parseBatchRecoveryTaskQuery(json::write(json::toValue(query)));
  if (!parsed || ctx.done()) return fail(batchRecoveryTaskRouteError());
  // No task of this run is held by these routes.
  return fail(batchRecoveryTaskRouteError());
}

Result<void> BatchRecoveryService::cancelTask(const Context& requestCtx, const std::string& taskId, std::string_view) {
  auto begun = begin(requestCtx);
  if (!begun) return fail(begun.error());
  auto [ctx, finish] = std::move(*begun);
  struct Finish {
    CancelFunc& f;
    ~Finish() { f(); }
  } finished{finish};
  if (ctx.done() || !isID(taskId)) return fail(batchRecoveryTaskRouteError());
  // No task of this run is held by these routes, so nothing is cancelled or written.
  return fail(batchRecoveryTaskRouteError());
}

void BatchRecoveryService::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cancel_();
  }
  ops_.wait();
}

}  // namespace halvestra
