#include "profiles/batch_worker.h"

#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "core/ids.h"
#include "runtime/manager.h"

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
  if (hook) hook(id);
}
#else
void runLeaveHook(const std::string&) {}
#endif

void workerMain(Manager& manager, BatchCancelTable& table, const std::string& id, const Context& ctx,
                const CancelFunc& cancel, const BatchWorker& worker) {
  for (;;) {
    worker.run(ctx);
    runLeaveHook(id);
    std::lock_guard lock(manager.mu);
    if (!ctx.done() && !manager.closing && worker.requeuedLocked()) continue;
    table.erase(id);
    break;
  }
  cancel();
  manager.opWG.done();
}

}  // namespace

#ifdef HALVESTRA_TEST_HOOKS
void setBatchWorkerLeaveHookForTesting(std::function<void(const std::string& id)> hook) {
  std::lock_guard lock(hookMu);
  leaveHook = std::move(hook);
}
#endif

Result<void> launchBatchWorker(Manager& manager, BatchCancelTable& table, const std::string& id,
                               std::string_view closingMessage, BatchWorker worker) {
  std::unique_lock lock(manager.mu);
  if (manager.closing) return fail(conflict(std::string(closingMessage)));
  if (table.contains(id)) return {};
  auto [ctx, cancel] = withCancel(Context::background());
  table.emplace(id, cancel);
  manager.opWG.add();
  lock.unlock();
  try {
    // Counted in opWG from here until its last step, so shutdown waits for it.
    std::thread([&manager, &table, id, ctx = std::move(ctx), cancel = cancel,
                 worker = std::move(worker)] { workerMain(manager, table, id, ctx, cancel, worker); })
        .detach();
  } catch (const std::exception& e) {
    lock.lock();
    table.erase(id);
    lock.unlock();
    cancel();
    manager.opWG.done();
    return fail(std::string("batch worker could not start: ") + e.what());
  }
  return {};
}

}  // namespace halvestra
