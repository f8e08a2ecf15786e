#include "runtime/data_gate.h"

#include <cassert>
#include <mutex>

#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "runtime/manager.h"

namespace halvestra {

DataReservation::DataReservation(Manager& manager, Profile p, std::optional<ProfileRuntimeVersion> runtime,
                                 std::shared_ptr<const int> token)
    : profile(std::move(p)), runtimeVersion(std::move(runtime)), manager_(&manager), token_(std::move(token)) {}

DataReservation& DataReservation::operator=(DataReservation&& o) noexcept {
  if (this != &o) {
    release();
    profile = std::move(o.profile);
    runtimeVersion = std::move(o.runtimeVersion);
    manager_ = o.manager_;
    token_ = std::move(o.token_);
    o.manager_ = nullptr;
  }
  return *this;
}

namespace {

void releaseGate(Manager* manager, const std::string& profileId, const std::shared_ptr<const int>& token) {
  if (!manager || !token) return;
  std::lock_guard lock(manager->mu);
  auto owner = manager->dataBusyOwners.find(profileId);
  if (owner == manager->dataBusyOwners.end() || owner->second != token) return;
  manager->dataBusyOwners.erase(owner);
  manager->dataBusy.erase(profileId);
}

}  // namespace

void DataReservation::release() {
  releaseGate(manager_, profile.id, token_);
  token_.reset();
}

std::function<void()> DataReservation::releaser() const {
  return [manager = manager_, id = profile.id, token = token_] { releaseGate(manager, id, token); };
}

Result<DataReservation> Manager::reserveSnapshotData(const std::string& profileId) {
  std::lock_guard lock(mu);
  return reserveSnapshotDataForCandidateTaskLocked(profileId, "");
}

Result<DataReservation> Manager::reserveSnapshotDataForCandidateTaskLocked(const std::string& profileId,
                                                                           const std::string& taskId) {
  assert(mu.heldByCurrentThread());
  if (!taskId.empty()) {
    bool registered = false;
    for (const auto& owns : steps.dataTaskRegisteredLocked) registered = registered || (owns && owns(*this, taskId));
    if (!registered) return fail("批量受管候选任务归属无效");
  }
  if (!steps.guards(GuardPlace::dataGateTask).empty()) {
    auto guarded = store.withConnection(
        [&](Database& db) -> Result<void> { return steps.checkTaskLocked(*this, db, profileId, taskId); });
    if (!guarded) return fail(guarded.error());
  }
  return reserveSnapshotDataResourcesForTaskGateLocked(profileId, false);
}

Result<DataReservation> Manager::reserveSnapshotDataResourcesForTaskGateLocked(const std::string& profileId,
                                                                               bool tolerateDataWork) {
  assert(mu.heldByCurrentThread());
  if (closing) return fail(conflict("Agent 正在关闭"));
  if (steps.settleDataMarksLocked) steps.settleDataMarksLocked(*this, profileId);
  if (dataBusyLocked(profileId) || dataBusyOwners.contains(profileId)) {
    return fail(conflict("环境浏览数据任务正在执行"));
  }
  if (runs.contains(profileId)) return fail(conflict("请先关闭环境再备份或恢复浏览数据"));
  if (starting.contains(profileId)) return fail(conflict("环境正在启动，请等待或取消"));
  if (auto held = recovery.find(profileId); held != recovery.end() && !(tolerateDataWork && held->second.pid == 0)) {
    return fail(conflict("环境运行状态待核对，不能操作浏览数据"));
  }
  if (auto r = steps.checkLocked(GuardPlace::dataGate, *this, profileId); !r) return fail(r.error());
  auto profile = halvestra::getProfile(store, profileId);
  if (!profile) return fail(profile.error());
  if (profile->deletedAt) return fail(conflict("请先从回收站恢复环境"));
  auto runtime = profileRuntimeVersion(store, profileId);
  if (!runtime) return fail(runtime.error());
  auto token = std::make_shared<const int>(0);
  dataBusy[profileId] = true;
  dataBusyOwners[profileId] = token;
  return DataReservation(*this, std::move(*profile), std::move(*runtime), std::move(token));
}

}  // namespace halvestra
