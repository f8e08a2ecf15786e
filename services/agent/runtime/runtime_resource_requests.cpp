// The manager's side of the start-up thresholds: route requests that shutdown can cancel and
// await, and the readings a launch takes.
#include <utility>

#include "core/ids.h"
#include "core/store.h"
#include "runtime/manager.h"
#include "runtime/runtime_resources.h"

namespace halvestra {

namespace {

// Leaves a wait group when the scope ends.
class Joined {
 public:
  // Does not add to the group: the caller must already have done so, under mu.
  explicit Joined(WaitGroup& wg) : wg_(wg) {}
  ~Joined() { wg_.done(); }
  Joined(const Joined&) = delete;
  Joined& operator=(const Joined&) = delete;

 private:
  WaitGroup& wg_;
};

}  // namespace

// Runs the work on the calling thread with a context that can also be cancelled through opCancels.
Result<void> Manager::withRuntimeResourceRequest(const Context& ctx,
                                                 const std::function<Result<void>(const Context&)>& work) {
  // A fresh id for each request keeps parallel ones from overwriting each other's cancel function.
  const std::string key = "runtime-resource:" + newID();
  Context requestCtx;
  CancelFunc cancel;
  {
    std::lock_guard lock(mu);
    // The check and the registration share one lock, so once closing is set under mu no further
    // request can join the groups.
    if (closing) return fail(conflict("本地服务正在关闭"));
    std::tie(requestCtx, cancel) = withCancel(ctx);
    opCancels[key] = cancel;
    opWG.add();
    runtimeResourceWG.add();
  }
  Result<void> result = work(requestCtx);
  // The result is already taken, so this only ends the derived context.
  cancel();
  {
    std::lock_guard lock(mu);
    opCancels.erase(key);
  }
  // The groups are left last, so whoever waits on them finds the cancel entry already erased.
  opWG.done();
  runtimeResourceWG.done();
  return result;
}

std::pair<runtimeResourceSnapshot, Result<void>> Manager::startupResourceSnapshot(const Context& ctx,
                                                                                  const std::string& profileId) {
  {
    std::lock_guard lock(mu);
    if (closing) {
      return {runtimeResourceSnapshot{},
              fail(apiError{408, "request_cancelled", "启动请求已取消，环境未继续启动"})};
    }
    runtimeResourceWG.add();
  }
  Joined joined(runtimeResourceWG);
  auto reading = store.withConnection([&](Database& db) { return runtimeResourceFromQuery(ctx, db); });
  if (!reading) return {runtimeResourceSnapshot{}, fail(reading.error())};
  Result<void> checked = checkRuntimeResources(ctx, root, profileId, reading->Policy);
  // The reading is returned even when the check refuses, so the caller can still show it.
  return {std::move(*reading), std::move(checked)};
}

}  // namespace halvestra
