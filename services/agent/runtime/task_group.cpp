/*
 * Tracks a service's work so that it can be cancelled, waited for and refused once closing begins.
 * Registering under the manager's mu records an entry with its cancel function and raises a shared
 * count; the returned handle, or the thread that spawn starts, later removes the entry and then
 * leaves the count. Entries are guarded by the manager's mu and the count by its own mutex, so
 * waiting needs no manager lock. The entry must go before the count is left, because at zero a
 * waiting owner may destroy the group.
 */
#include "runtime/task_group.h"

#include <cassert>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/ids.h"
#include "runtime/manager.h"

namespace halvestra {

// Success means only that the detached thread was made. What fn throws goes to escaped or is
// dropped; escaped itself must not throw, as that would terminate the process.
Result<void> startThread(std::function<void()> fn,
                         std::function<void(std::exception_ptr)> escaped) {
  try {
    std::thread([fn = std::move(fn), escaped = std::move(escaped)]() mutable {
      try {
        fn();
      } catch (...) {
        if (escaped) escaped(std::current_exception());
      }
    }).detach();
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  return {};
}

// The group's count of registered tasks, shared with each task so that the last one leaving
// never touches a group that its closer has already let go.
struct GroupTask::Counts {
  Manager* manager = nullptr;
  bool operations = false;
  std::mutex mu;
  std::condition_variable cv;
  int64_t live = 0;
  // Made by the first closing; fired once live is 0 after it.
  std::shared_ptr<Latch> idle;

  void add() {
    if (operations) manager->opWG.add();
    std::lock_guard lock(mu);
    ++live;
  }
  void done() {
    // The manager is used before live drops, since a waiter that sees 0 may let it go.
    if (operations) manager->opWG.done();
    std::shared_ptr<Latch> fire;
    {
      std::lock_guard lock(mu);
      if (--live == 0) {
        cv.notify_all();
        fire = idle;
      }
    }
    if (fire) fire->trigger();
  }
  std::shared_ptr<Latch> closing() {
    std::shared_ptr<Latch> out;
    bool fire = false;
    {
      std::lock_guard lock(mu);
      if (!idle) idle = std::make_shared<Latch>();
      out = idle;
      // With nothing live, no later done() would fire the latch, so it is fired here.
      fire = live == 0;
    }
    if (fire) out->trigger();
    return out;
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return live == 0; });
  }
  bool waitFor(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return live == 0; });
  }
  bool empty() {
    std::lock_guard lock(mu);
    return live == 0;
  }
};

GroupTask::GroupTask(TaskGroup& group, uint64_t id, std::shared_ptr<Counts> counts)
    : group_(&group), id_(id), counts_(std::move(counts)) {}

GroupTask::GroupTask(GroupTask&& o) noexcept
    : group_(std::exchange(o.group_, nullptr)), id_(o.id_), counts_(std::move(o.counts_)) {}

GroupTask& GroupTask::operator=(GroupTask&& o) noexcept {
  if (this != &o) {
    // Takes the manager's mu if this handle still holds a registration, so a caller already under
    // mu uses releaseLocked first.
    release();
    group_ = std::exchange(o.group_, nullptr);
    id_ = o.id_;
    counts_ = std::move(o.counts_);
  }
  return *this;
}

bool GroupTask::activeLocked() const {
  if (group_ == nullptr) return false;
  assert(group_->manager_.mu.heldByCurrentThread());
  return group_->tasks_.contains(id_);
}

// Removes the entry but not the count, so waiters still wait for the task. Repeating it is
// harmless because eraseLocked ignores an unknown id.
void GroupTask::forgetLocked() {
  if (group_ == nullptr) return;
  assert(group_->manager_.mu.heldByCurrentThread());
  group_->eraseLocked(id_);
}

void GroupTask::leaveCounts() {
  group_ = nullptr;
  // Moving the pointer out makes done() run at most once and keeps the counts alive until it
  // returns, even if the group is gone by then.
  if (auto counts = std::move(counts_)) counts->done();
}

void GroupTask::release() {
  if (group_ == nullptr) return;
  {
    std::lock_guard lock(group_->manager_.mu);
    forgetLocked();
  }
  // Left after mu is unlocked: from here on the group and the manager that owns the lock may be
  // destroyed.
  leaveCounts();
}

void GroupTask::releaseLocked() {
  if (group_ == nullptr) return;
  forgetLocked();
  leaveCounts();
}

TaskGroup::TaskGroup(Manager& manager, TaskGroupPlaces places)
    : manager_(manager),
      places_(std::move(places)),
      counts_(std::make_shared<GroupTask::Counts>()) {
  // The cancel step calls closeLocked, which needs mu; the close and wait phases run without it.
  assert(!places_.cancelAt || (!places_.name.empty() && *places_.cancelAt != ShutdownPhase::close &&
                               *places_.cancelAt != ShutdownPhase::wait));
  counts_->manager = &manager_;
  counts_->operations = places_.countInOperations;
  if (places_.cancelAt) {
    cancelStep_ = std::make_unique<ShutdownRegistration>(
        manager_.onShutdown({*places_.cancelAt, places_.name, [this] { (void)closeLocked(); }}));
  }
  if (places_.waitAtShutdown && !places_.name.empty()) {
    // Captures the counts and not the group: shutdown copies this function under mu and calls it
    // later, when the group may no longer exist.
    waitStep_ = std::make_unique<ShutdownRegistration>(manager_.onShutdown(
        {ShutdownPhase::wait, places_.name, [counts = counts_] { counts->wait(); }}));
  }
}

TaskGroup::~TaskGroup() {
  // A group none of whose tasks is left has nothing to cancel or wait for: it does not touch the
  // manager, which a service may outlive once its work is done.
  if (!counts_->empty()) close();
  cancelStep_.reset();
  waitStep_.reset();
}

Result<GroupTask> TaskGroup::registerLocked(CancelFunc cancel, const Error& refusal,
                                            std::string name) {
  assert(manager_.mu.heldByCurrentThread());
  if (manager_.closing || closed_) return fail(refusal);
  // A non-empty name admits one task at a time in this group; unnamed tasks are not limited.
  if (!name.empty() && runningLocked(name)) return fail(refusal);
  const uint64_t id = nextId_++;
  Entry entry{std::move(cancel), std::move(name), {}};
  if (!places_.cancelAt) {
    // The runtime makes the key; nothing looks an entry up by it but its own task.
    entry.opKey = newID();
    // Without a cancel step of its own, the group relies on shutdown's loop over opCancels to
    // reach this task.
    manager_.opCancels[entry.opKey] = entry.cancel;
  }
  // Counted across groups: two groups running the same name give 2, and the key goes only when the
  // second task leaves.
  if (!entry.name.empty()) ++manager_.taskNames[entry.name];
  tasks_.emplace(id, std::move(entry));
  counts_->add();
  return GroupTask(*this, id, counts_);
}

void TaskGroup::eraseLocked(uint64_t id) {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  if (!it->second.opKey.empty()) manager_.opCancels.erase(it->second.opKey);
  if (!it->second.name.empty()) {
    auto named = manager_.taskNames.find(it->second.name);
    if (named != manager_.taskNames.end() && --named->second <= 0) manager_.taskNames.erase(named);
  }
  tasks_.erase(it);
}

Result<GroupTask> TaskGroup::enterLocked(CancelFunc cancel, const Error& refusal,
                                         std::string name) {
  return registerLocked(std::move(cancel), refusal, std::move(name));
}

Result<GroupTask> TaskGroup::enter(CancelFunc cancel, const Error& refusal, std::string name) {
  std::lock_guard lock(manager_.mu);
  return registerLocked(std::move(cancel), refusal, std::move(name));
}

Result<void> TaskGroup::spawn(GroupTask task, Context ctx, CancelFunc cancel, TaskStart start,
                              bool locked) {
  // Shared with the thread, which ends the registration once its body has left.
  auto held = std::make_shared<GroupTask>(std::move(task));
  auto body = [this, held, ctx, cancel, run = std::move(start.run),
               again = std::move(start.againLocked), escaped = std::move(start.escaped)]() mutable {
    for (;;) {
      try {
        run(ctx);
      } catch (...) {
        // The handler's own failure must not keep the task from leaving.
        try {
          if (escaped) escaped(std::current_exception());
        } catch (...) {
        }
      }
      // One lock covers the question and the removal, so a request for another round made under mu
      // is either seen by again or finds the entry gone.
      std::lock_guard lock(manager_.mu);
      if (again && again(ctx)) continue;
      held->forgetLocked();
      break;
    }
    // The task's context ends with it, and what the body holds goes before the counts are left:
    // nothing of it may outlive the wait for the task.
    cancel();
    run = nullptr;
    again = nullptr;
    escaped = nullptr;
    held->leaveCounts();
  };
  auto started = startThread(std::move(body));
  if (started) return {};
  // A task that cannot be started leaves no registration behind.
  if (locked) {
    held->releaseLocked();
  } else {
    held->release();
  }
  cancel();
  return fail(started.error());
}

Result<void> TaskGroup::start(TaskStart task, const Error& refusal) {
  auto [ctx, cancel] = withCancel(task.parent);
  Result<GroupTask> registered;
  {
    // The lock ends before spawn, whose failure path takes mu itself when locked is false.
    std::lock_guard lock(manager_.mu);
    registered = registerLocked(cancel, refusal, task.name);
  }
  if (!registered) {
    cancel();
    return fail(registered.error());
  }
  return spawn(std::move(*registered), ctx, cancel, std::move(task), false);
}

Result<void> TaskGroup::startLocked(TaskStart task, const Error& refusal) {
  auto [ctx, cancel] = withCancel(task.parent);
  auto registered = registerLocked(cancel, refusal, task.name);
  if (!registered) {
    cancel();
    return fail(registered.error());
  }
  // However short the body is, its entry stays until the caller lets go of mu, which the thread
  // needs in order to leave.
  return spawn(std::move(*registered), ctx, cancel, std::move(task), true);
}

bool TaskGroup::runningLocked(std::string_view name) const {
  assert(manager_.mu.heldByCurrentThread());
  for (const auto& [id, entry] : tasks_) {
    if (entry.name == name) return true;
  }
  return false;
}

// Returns whether a matching entry exists, not whether its task has ended; the entry stays until
// the task leaves.
bool TaskGroup::cancelLocked(std::string_view name) const {
  assert(manager_.mu.heldByCurrentThread());
  bool found = false;
  for (const auto& [id, entry] : tasks_) {
    if (entry.name != name) continue;
    found = true;
    if (entry.cancel) entry.cancel();
  }
  return found;
}

bool TaskGroup::idle() const {
  std::lock_guard lock(manager_.mu);
  return idleLocked();
}

// Call without mu: a spawned task needs it to leave, so the wait would otherwise run to its limit.
bool TaskGroup::waitIdleFor(std::chrono::steady_clock::duration limit) const {
  return counts_->waitFor(limit);
}

std::shared_ptr<Latch> TaskGroup::closeLocked() {
  assert(manager_.mu.heldByCurrentThread());
  closed_ = true;
  // Entries stay: each task removes its own when it ends.
  for (const auto& [id, entry] : tasks_) {
    if (entry.cancel) entry.cancel();
  }
  return counts_->closing();
}

std::shared_ptr<Latch> TaskGroup::closing() {
  std::lock_guard lock(manager_.mu);
  return closeLocked();
}

// Must not be called under mu or from one of the group's own tasks, which would then wait for
// itself.
void TaskGroup::close() { closing()->wait(); }

}  // namespace halvestra
