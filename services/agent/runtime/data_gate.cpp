/*
 * Puts marks on a profile in the manager's tables while data work uses its user-data, and takes
 * them off again. The gate's calls and markProfileLocked run their refusals first and both end in
 * setDataMarkLocked, which hands back a DataReservation; its release goes through
 * clearDataMarkLocked. The tables are guarded by the manager's mu, and the tests and the marking
 * happen under one hold of it, so no launch or other task can slip in between. Each mark has its
 * own number, so an owner can take off only what it put on.
 */
#include "runtime/data_gate.h"

#include <algorithm>
#include <cassert>
#include <mutex>

#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "runtime/manager.h"

namespace halvestra {

DataReservation::DataReservation(Manager& manager, std::string profileId, uint64_t mark,
                                 GroupTask task)
    : manager_(&manager), mark_(mark), task_(std::move(task)) {
  profile.id = std::move(profileId);
}

// The source is left with a null manager, so its destructor returns at once instead of clearing
// the mark that now belongs here.
DataReservation::DataReservation(DataReservation&& o) noexcept
    : profile(std::move(o.profile)),
      runtimeVersion(std::move(o.runtimeVersion)),
      manager_(std::exchange(o.manager_, nullptr)),
      mark_(std::exchange(o.mark_, 0)),
      task_(std::move(o.task_)) {}

DataReservation& DataReservation::operator=(DataReservation&& o) noexcept {
  if (this != &o) {
    // The mark held so far is given up before its number is overwritten, or nothing could clear it
    // later. This takes mu, so a live reservation must not be assigned over while mu is held.
    release();
    profile = std::move(o.profile);
    runtimeVersion = std::move(o.runtimeVersion);
    manager_ = std::exchange(o.manager_, nullptr);
    mark_ = std::exchange(o.mark_, 0);
    task_ = std::move(o.task_);
  }
  return *this;
}

void DataReservation::release() {
  // Tested before locking, so a reservation already emptied by releaseLocked, keepLocked or a move
  // can be destroyed even under mu.
  if (manager_ == nullptr) return;
  std::lock_guard lock(manager_->mu);
  releaseLocked();
}

void DataReservation::releaseLocked() {
  if (manager_ == nullptr) return;
  assert(manager_->mu.heldByCurrentThread());
  // The mark is looked up by profile.id, which is a public field: a caller that changes it leaves
  // the mark in the tables.
  manager_->clearDataMarkLocked(profile.id, mark_);
  task_.releaseLocked();
  manager_ = nullptr;
  mark_ = 0;
}

std::function<void()> DataReservation::releaser() const {
  // Copies are captured rather than this, so the closure may outlive the reservation, but not the
  // manager. Once it has run, heldLocked returns false.
  return [manager = manager_, id = profile.id, mark = mark_] {
    if (manager == nullptr) return;
    std::lock_guard lock(manager->mu);
    manager->clearDataMarkLocked(id, mark);
  };
}

bool DataReservation::heldLocked() const {
  if (manager_ == nullptr) return false;
  assert(manager_->mu.heldByCurrentThread());
  auto owners = manager_->dataBusyOwners.find(profile.id);
  if (owners == manager_->dataBusyOwners.end() ||
      std::find(owners->second.begin(), owners->second.end(), mark_) == owners->second.end()) {
    return false;
  }
  // A reservation without a task is held by its mark alone.
  return !task_ || task_.activeLocked();
}

void DataReservation::keepLocked() {
  if (manager_ == nullptr) return;
  assert(manager_->mu.heldByCurrentThread());
  task_.releaseLocked();
  // Forgetting the manager without clearing the mark turns the later release and the destructor
  // into no-ops.
  manager_ = nullptr;
  mark_ = 0;
}

// ---- The marks ----------------------------------------------------------------------------------

void Manager::clearDataMarkLocked(const std::string& profileId, uint64_t mark) {
  auto owners = dataBusyOwners.find(profileId);
  if (owners == dataBusyOwners.end()) return;
  auto& marks = owners->second;
  auto it = std::find(marks.begin(), marks.end(), mark);
  if (it == marks.end()) return;
  marks.erase(it);
  // dataBusy stays set until the last owner leaves: with marks 7 and 9, clearing 7 keeps the
  // profile busy and clearing 9 erases both entries.
  if (!marks.empty()) return;
  dataBusyOwners.erase(owners);
  dataBusy.erase(profileId);
}

Result<DataReservation> Manager::setDataMarkLocked(const std::string& profileId,
                                                   const DataTask& task) {
  GroupTask registered;
  // The task enters its group before the tables change, so a refusal here leaves no mark to undo.
  if (task.group != nullptr) {
    const Error refusal = task.refusal ? *task.refusal : Error::fromApi(conflict("Agent 正在关闭"));
    auto entered = task.group->enterLocked(task.cancel, refusal, task.name);
    if (!entered) return fail(entered.error());
    registered = std::move(*entered);
  }
  const uint64_t mark = nextDataMark++;
  dataBusy[profileId] = true;
  dataBusyOwners[profileId].push_back(mark);
  return DataReservation(*this, profileId, mark, std::move(registered));
}

Result<void> Manager::testProfileLocked(const std::string& profileId,
                                        const std::vector<ProfileRefusal>& tests,
                                        bool settleMarks) {
  for (const ProfileRefusal& t : tests) {
    bool holds = false;
    switch (t.test) {
      case ProfileTest::closing:
        holds = closing;
        break;
      case ProfileTest::dataWork:
        // Settled just before the tables are read, so a mark that can be lifted by now does not
        // refuse the caller.
        if (settleMarks && steps.settleDataMarksLocked)
          steps.settleDataMarksLocked(*this, profileId);
        holds = dataBusyLocked(profileId) || dataBusyOwners.contains(profileId);
        break;
      case ProfileTest::running:
        holds = runs.contains(profileId);
        break;
      case ProfileTest::starting:
        holds = starting.contains(profileId);
        break;
      case ProfileTest::awaitingRecovery:
        holds = recovery.contains(profileId);
        break;
      case ProfileTest::liveProcessHold:
        holds = liveProcessHoldLocked(profileId);
        break;
    }
    if (holds) return fail(t.refusal);
  }
  return {};
}

Result<DataReservation> Manager::markProfileLocked(const ProfileMarkRequest& request) {
  assert(mu.heldByCurrentThread());
  if (auto r = testProfileLocked(request.profileId, request.tests, request.settleMarks); !r)
    return fail(r.error());
  // When the tests leave out dataWork, the new mark joins those already on the profile instead of
  // replacing them.
  return setDataMarkLocked(request.profileId, request.task);
}

// ---- The gate -----------------------------------------------------------------------------------

Result<DataReservation> Manager::reserveSnapshotData(const std::string& profileId,
                                                     const DataTask& task) {
  std::lock_guard lock(mu);
  return reserveSnapshotDataForCandidateTaskLocked(profileId, "", task);
}

Result<DataReservation> Manager::reserveSnapshotDataForCandidateTaskLocked(
    const std::string& profileId, const std::string& taskId, const DataTask& task) {
  assert(mu.heldByCurrentThread());
  // An empty task id, as reserveSnapshotData passes, skips the ownership test; for a named task
  // one hook's claim is enough.
  if (!taskId.empty()) {
    bool registered = false;
    for (const auto& owns : steps.dataTaskRegisteredLocked)
      registered = registered || (owns && owns(*this, taskId));
    if (!registered) return fail("批量受管候选任务归属无效");
  }
  if (!steps.guards(GuardPlace::dataGateTask).empty()) {
    auto guarded = store.withConnection([&](Database& db) -> Result<void> {
      return steps.checkTaskLocked(*this, db, profileId, taskId);
    });
    if (!guarded) return fail(guarded.error());
  }
  return reserveSnapshotDataResourcesForTaskGateLocked(profileId, false, task);
}

Result<DataReservation> Manager::reserveSnapshotDataResourcesForTaskGateLocked(
    const std::string& profileId, bool tolerateDataWork, const DataTask& task) {
  assert(mu.heldByCurrentThread());
  // The gate's own tests, in its order; written out rather than through testProfileLocked so that
  // no refusal is built unless it is given.
  if (closing) return fail(conflict("Agent 正在关闭"));
  if (steps.settleDataMarksLocked) steps.settleDataMarksLocked(*this, profileId);
  if (dataBusyLocked(profileId) || dataBusyOwners.contains(profileId)) {
    return fail(conflict("环境浏览数据任务正在执行"));
  }
  if (runs.contains(profileId)) return fail(conflict("请先关闭环境再备份或恢复浏览数据"));
  if (starting.contains(profileId)) return fail(conflict("环境正在启动，请等待或取消"));
  // With tolerateDataWork a hold with pid 0 passes, while one with pid 4120 still refuses; without
  // it both refuse.
  if (auto held = recovery.find(profileId);
      held != recovery.end() && !(tolerateDataWork && held->second.pid == 0)) {
    return fail(conflict("环境运行状态待核对，不能操作浏览数据"));
  }
  if (auto r = steps.checkLocked(GuardPlace::dataGate, *this, profileId); !r)
    return fail(r.error());
  auto profile = halvestra::getProfile(store, profileId);
  if (!profile) return fail(profile.error());
  if (profile->deletedAt) return fail(conflict("请先从回收站恢复环境"));
  auto runtime = profileRuntimeVersion(store, profileId);
  if (!runtime) return fail(runtime.error());
  // Marking comes after every check and read that can fail, so the early returns above have
  // nothing to undo.
  auto reserved = setDataMarkLocked(profileId, task);
  if (!reserved) return reserved;
  reserved->profile = std::move(*profile);
  reserved->runtimeVersion = std::move(*runtime);
  return reserved;
}

}  // namespace halvestra
