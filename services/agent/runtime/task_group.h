// A service's tasks: the work a family runs on a thread of its own or on a request's thread that
// the agent's orderly stop must reach. The group registers each task's cancel function, counts
// it (in the group and, where the family's work counts there, in the manager's operations), and
// on close cancels and waits for every task it holds. Shutdown reaches a group at the places the
// composition root declared under its name: the group's cancel step (or the runtime's own
// cancellation of opCancels) and its wait step.
//
// Every thread of a family is started here, counted before it runs; its last step leaves its
// counts, so nothing outlives what waits for it.
//
// Locking: a function ending in Locked expects the manager's mu held; the others take it. A
// task's body, its escape handler and a wait never run with mu held.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "runtime/runtime_steps.h"

namespace halvestra {

class Manager;
class TaskGroup;
class ShutdownRegistration;

// Runs fn on a new thread that nobody joins: whoever waits for it counted it before the call and
// fn leaves that count as its last step. Whatever escapes fn is handed to escaped (when given)
// on the same thread. When no thread can be made, fn is dropped unrun and the error returned.
// The one place a thread of the agent above the platform layer is left to end on its own.
Result<void> startThread(std::function<void()> fn,
                         std::function<void(std::exception_ptr)> escaped = nullptr);

// Where the manager's shutdown reaches a group's tasks.
struct TaskGroupPlaces {
  // The name of the shutdown places the group fills, as the composition root declared them.
  std::string name;
  // The phase whose place of that name cancels the group's tasks (cancelFirst or cancel), under
  // mu; the group refuses new tasks from then on. None: each task's cancel function sits in the
  // runtime's own cancel table and is cancelled with it, between those two phases.
  std::optional<ShutdownPhase> cancelAt;
  // Shutdown waits for the group's tasks at its wait place of that name.
  bool waitAtShutdown = false;
  // Each task also counts in the manager's operations, which shutdown awaits for at most 12
  // seconds before it runs the task passes again.
  bool countInOperations = true;
};

// One registered task: its cancel function, its counts and (optionally) its name. Move-only;
// release() (or the destructor) drops the registration without calling the cancel function and
// leaves the counts, once. Neither may run with mu held; releaseLocked() is the same for a caller
// that holds mu.
class GroupTask {
 public:
  GroupTask() = default;
  GroupTask(GroupTask&& o) noexcept;
  GroupTask& operator=(GroupTask&& o) noexcept;
  GroupTask(const GroupTask&) = delete;
  GroupTask& operator=(const GroupTask&) = delete;
  ~GroupTask() { release(); }

  // Still registered: not released, and not dropped by its group.
  bool activeLocked() const;
  explicit operator bool() const { return group_ != nullptr; }
  void release();
  void releaseLocked();

 private:
  friend class TaskGroup;
  struct Counts;
  GroupTask(TaskGroup& group, uint64_t id, std::shared_ptr<Counts> counts);
  // Drops the entry (mu held); the counts are left afterwards, without mu.
  void forgetLocked();
  void leaveCounts();

  TaskGroup* group_ = nullptr;
  uint64_t id_ = 0;
  std::shared_ptr<Counts> counts_;
};

// What start runs.
struct TaskStart {
  // Names the task within its group (optional): a name already registered there is refused, and
  // cancelLocked and runningLocked find it. The manager answers taskRegisteredLocked by it.
  std::string name;
  // The task's context is a child of parent that the group's close and the shutdown cancel.
  Context parent = Context::background();
  std::function<void(const Context&)> run;
  // Asked under mu once run has returned: true runs it again instead of leaving, so that work
  // handed to the task while it was ending is never left without a task.
  std::function<bool(const Context&)> againLocked;
  // Whatever escapes run, on the task's thread without mu; the task then leaves as it would.
  std::function<void(std::exception_ptr)> escaped;
};

class TaskGroup {
 public:
  // Registers the group's shutdown steps; must not be called with mu held.
  TaskGroup(Manager& manager, TaskGroupPlaces places);
  // Closes the group: cancels and waits for every task. Must not be called with mu held.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Registers work that the caller runs on its own thread: refused with refusal once the manager
  // or the group is closing, or when a name is given that a task of the group holds.
  Result<GroupTask> enterLocked(CancelFunc cancel, const Error& refusal, std::string name = {});
  Result<GroupTask> enter(CancelFunc cancel, const Error& refusal, std::string name = {});

  // Registers a task as enter does and runs it on its own thread; when no thread can be made the
  // registration is undone and that error returned. startLocked makes the thread with mu held.
  Result<void> start(TaskStart task, const Error& refusal);
  Result<void> startLocked(TaskStart task, const Error& refusal);

  // The group's tasks by name: whether one is registered; cancel each (true when there was one).
  bool runningLocked(std::string_view name) const;
  bool cancelLocked(std::string_view name) const;
  // No task is registered.
  bool idleLocked() const { return tasks_.empty(); }
  bool idle() const;
  // Without mu: waits until every task of the group has left, without closing it; false when
  // the time ran out first.
  bool waitIdleFor(std::chrono::steady_clock::duration limit) const;

  // Refuses new tasks, cancels every registered one and returns a latch that fires once the last
  // has left; later calls return the same latch. Takes mu; closeLocked is the same under mu.
  std::shared_ptr<Latch> closing();
  std::shared_ptr<Latch> closeLocked();
  // closing(), then waits for the latch.
  void close();

 private:
  friend class GroupTask;
  struct Entry {
    CancelFunc cancel;
    std::string name;
    // The task's key in the runtime's cancel table; empty when the group cancels at its place.
    std::string opKey;
  };

  Result<GroupTask> registerLocked(CancelFunc cancel, const Error& refusal, std::string name);
  Result<void> spawn(GroupTask task, Context ctx, CancelFunc cancel, TaskStart start, bool locked);
  void eraseLocked(uint64_t id);

  Manager& manager_;
  const TaskGroupPlaces places_;
  std::shared_ptr<GroupTask::Counts> counts_;
  // Under mu.
  bool closed_ = false;
  uint64_t nextId_ = 1;
  std::map<uint64_t, Entry> tasks_;
  std::unique_ptr<ShutdownRegistration> cancelStep_;
  std::unique_ptr<ShutdownRegistration> waitStep_;
};

}  // namespace halvestra
