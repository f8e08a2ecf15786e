// The journaled way to start, stop or clone a profile: submission, the worker, and the client's
// cancellation.
#include <mutex>
#include <string>
#include <utility>

#include "core/ids.h"
#include "core/operation_stage.h"
#include "core/operations.h"
#include "core/profiles.h"
#include "core/records.h"
#include "core/store.h"
#include "runtime/manager.h"
#include "runtime/task_group.h"

namespace halvestra {

Result<Operation> Manager::submitOperation(const std::string& kind, const std::string& profileId,
                                           const std::string& requestKey) {
  std::unique_lock lock(mu);
  if (closing) return fail(conflict("Agent 正在关闭"));
  auto created = createOperation(store, kind, profileId, requestKey);
  if (!created) return fail(created.error());
  // A reused key answers the row it made; it never gets a second worker.
  if (!created->created) return created->operation;

  Operation op = created->operation;
  // The operation outlives the request that posted it: its token derives from nothing. Its
  // worker is registered under the operation's id, so that a cancel request finds it.
  auto started = operationTasks->startLocked(
      TaskStart{.name = op.id, .run = [this, op](const Context& ctx) { executeOperation(ctx, op); }},
      Error::fromApi(conflict("Agent 正在关闭")));
  // Without a worker the row would stay queued until the next start; it is ended here.
  if (!started) (void)cancelQueuedOperation(store, op.id);
  return op;
}

void Manager::executeOperation(const Context& ctx, const Operation& op) {
  auto began = beginOperation(store, op.id);
  if (began && *began) {
    const Context opCtx = withJournaledOperation(ctx, store, op.id);
    std::string resultProfileId;
    std::optional<Error> err;
    bool finished = false;
    if (op.kind == "stop") {
      operationStage(opCtx, "stopping");
      auto stopped = stop(op.profileId);
      if (stopped) {
        resultProfileId = stopped->id;
      } else {
        err = stopped.error();
      }
    } else if (op.kind == "clone") {
      operationStage(opCtx, "cloning");
      if (opCtx.done()) {
        err = Error::fromApi(requestCancelled());
      } else if (auto copy = cloneProfileForOperation(store, op.profileId, op.id); copy) {
        // The clone's transaction already marked the row succeeded.
        finished = true;
      } else {
        err = copy.error();
      }
    } else if (op.kind == "start") {
      auto started = start(opCtx, op.profileId);
      if (started) {
        resultProfileId = started->id;
      } else {
        err = started.error();
      }
    } else {
      err = Error::fromApi(bad("任务类型无效"));
    }
    if (!finished) (void)finishOperation(store, op.id, resultProfileId, err);
  }
}

Result<Operation> Manager::cancelOperation(const std::string& operationId) {
  std::lock_guard lock(mu);
  auto op = getOperation(store, operationId);
  if (!op) return fail(op.error());
  if (op->state == "queued") {
    auto cancelled = cancelQueuedOperation(store, op->id);
    if (!cancelled) return fail(cancelled.error());
    if (*cancelled) {
      (void)operationTasks->cancelLocked(op->id);
      return getOperation(store, op->id);
    }
    // The worker began meanwhile: judge the row as it is now.
    op = getOperation(store, op->id);
    if (!op) return fail(op.error());
  }
  if (op->state == "running" && op->kind == "start" && op->stage != "committed") {
    if (operationTasks->cancelLocked(op->id)) return getOperation(store, op->id);
  }
  return fail(conflict("任务已提交或结束，无法取消；请查询结果后执行下一步"));
}

}  // namespace halvestra
