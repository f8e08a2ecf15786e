/*
 * Starts a background task for a batch unless one is registered under its id, and lets that task
 * run again when its batch is queued once more.
 */
#include "profiles/batch_worker.h"

#include <mutex>
#include <utility>

#include "core/ids.h"
#include "runtime/manager.h"
#include "runtime/task_group.h"

namespace halvestra {
namespace {

#ifdef HALVESTRA_TEST_HOOKS
std::mutex hookMu;
std::function<void(const std::string&)> leaveHook;

void runLeaveHook(const std::string& id) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(hookMu);
    hook = leaveHook;
  }
  // Called on a copy after hookMu is released, so a hook may itself replace or remove the hook
  // without deadlock.
  if (hook) hook(id);
}
#else
void runLeaveHook(const std::string&) {}
#endif

}  // namespace

#ifdef HALVESTRA_TEST_HOOKS
void setBatchWorkerLeaveHookForTesting(std::function<void(const std::string& id)> hook) {
  std::lock_guard lock(hookMu);
  leaveHook = std::move(hook);
}
#endif

Result<void> launchBatchWorker(Manager& manager, TaskGroup& workers, const std::string& id,
                               std::string_view closingMessage, BatchWorker worker) {
  // One lock spans the closing check, the lookup and the start, so two launches of one id cannot
  // both find it free.
  std::lock_guard lock(manager.mu);
  const Error closing = Error::fromApi(conflict(std::string(closingMessage)));
  if (manager.closingLocked()) return fail(closing);
  if (workers.runningLocked(id)) return {};
  auto started = workers.startLocked(
      TaskStart{.name = id,
                .run =
                    [run = worker.run, id](const Context& ctx) {
                      run(ctx);
                      runLeaveHook(id);
                    },
                .againLocked =
                    [&manager, requeued = worker.requeuedLocked](const Context& ctx) {
                      // requeued comes last: a cancelled context or a closing manager ends the
                      // worker without asking for the batch's state.
                      return !ctx.done() && !manager.closingLocked() && requeued();
                    }},
      closing);
  if (!started) return fail(wrap(started.error(), "batch worker could not start"));
  return {};
}

}  // namespace halvestra
