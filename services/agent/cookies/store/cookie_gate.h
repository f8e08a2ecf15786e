// How every cookie operation at rest holds its profile: the data-task gate for the whole run and
// an entry in the runtime's opCancels and opWG, so that shutdown cancels the work's context and
// waits for it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <tuple>

#include "core/data_root.h"
#include "core/ids.h"
#include "internal/base/context.h"
#include "runtime/data_gate.h"
#include "runtime/manager.h"

namespace halvestra {

// Runs work(ctx, userDataDir) under the gate; the gate's refusal is returned unchanged.
template <class T>
Result<T> underCookieGate(Manager& manager, const Context& ctx, const std::string& profileId,
                          const std::function<Result<T>(const Context&, const std::string&)>& work) {
  auto gate = manager.reserveSnapshotData(profileId);
  if (!gate) return fail(gate.error());
  const std::string key = "cookie-store:" + newID();
  Context opCtx;
  CancelFunc cancel;
  bool closing = false;
  {
    std::lock_guard lock(manager.mu);
    // Shutdown may have begun since the gate was taken; it waits only for work registered
    // before it, so none is registered after.
    closing = manager.closing;
    if (!closing) {
      std::tie(opCtx, cancel) = withCancel(ctx);
      manager.opCancels[key] = cancel;
      manager.opWG.add();
    }
  }
  if (closing) {
    gate->release();
    return fail(conflict("Agent 正在关闭"));
  }
  Result<T> out = [&]() -> Result<T> {
    auto userData = profileDataPath(manager.root, profileId);
    if (!userData) return fail(userData.error());
    return work(opCtx, *userData);
  }();
  gate->release();
  cancel();
  {
    std::lock_guard lock(manager.mu);
    manager.opCancels.erase(key);
  }
  manager.opWG.done();
  return out;
}

}  // namespace halvestra
