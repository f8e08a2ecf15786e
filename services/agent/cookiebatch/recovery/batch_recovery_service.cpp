#include "cookiebatch/recovery/batch_recovery_service.h"

#include "cookiebatch/recovery/cookie_batch_recovery_api.h"
#include "core/ids.h"
#include "internal/base/json.h"
#include "runtime/manager.h"

namespace halvestra {

BatchRecoveryService::BatchRecoveryService(Manager* manager) : manager_(manager) {
  std::tie(ctx_, cancel_) = withCancel(Context::background());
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
