// How every cookie operation at rest holds its profile: the data-task gate for the whole run,
// taken together with a task of the service's group, so that shutdown cancels the work's
// context and waits for it.
#pragma once

#include <functional>
#include <string>

#include "core/data_root.h"
#include "internal/base/context.h"
#include "runtime/data_gate.h"
#include "runtime/manager.h"
#include "runtime/task_group.h"

namespace halvestra {

// Runs work(ctx, userDataDir) under the gate; the gate's refusal is returned unchanged.
template <class T>
Result<T> underCookieGate(Manager& manager, TaskGroup& tasks, const Context& ctx, const std::string& profileId,
                          const std::function<Result<T>(const Context&, const std::string&)>& work) {
  auto [opCtx, cancel] = withCancel(ctx);
  auto gate = manager.reserveSnapshotData(profileId, DataTask{.group = &tasks, .cancel = cancel});
  if (!gate) {
    cancel();
    return fail(gate.error());
  }
  Result<T> out = [&]() -> Result<T> {
    auto userData = profileDataPath(manager.root, profileId);
    if (!userData) return fail(userData.error());
    return work(opCtx, *userData);
  }();
  cancel();
  gate->release();
  return out;
}

}  // namespace halvestra
