// The steps families above the runtime register with it. The runtime defines the phases it runs
// and where its own steps sit among them; it names no family. A family's entries are
// {phase, name, step}; the composition root (startup/family_services.cpp) registers every
// family's entries in the one order start-up and shutdown follow, so that order reads from that
// file top to bottom.
//
// How a family joins:
//   - Start-up recovery: a RecoveryStep at its phase (validate, hold, reconcileHeld, recover,
//     afterOperations, buildServices); steps of one phase run in the order they were added, the
//     first failure ending construction.
//   - Guards: a GuardStep at its place (a launch, or the data-task gate before or after it reads
//     the runtime tables); each refusal is returned as it comes.
//   - Shutdown: the root declares each ShutdownStep at its phase in order; a family's service fills
//     its step while it lives with Manager::onShutdown under the same phase and name. A step the
//     root did not declare runs after the declared ones of its phase, in registration order. The
//     task passes that shutdown runs once more are ShutdownPass entries, each with its stage line.
//
// How a family reserves a profile and starts a task (runtime/data_gate.h, runtime/task_group.h):
//   - Its service holds a TaskGroup, named after the shutdown places the root declared for it
//     (where it is cancelled, whether shutdown waits for it); the group fills those places itself.
//   - A task on its own thread: group.start (or startLocked) with the task's body; the group
//     registers its cancel function, counts it, catches what escapes and leaves on its last step.
//     Work on a request's thread: group.enter, released when the work ends.
//   - A profile: under mu, reserveSnapshotData (or a variant) for the gate's own tests, or
//     markProfileLocked with the family's tests in its order and its refusals; either takes a
//     DataTask to register the work in the group in the same step. The reservation is move-only;
//     heldLocked() is the ownership test before each commit, and its release undoes what it took.
//   - The runtime's state is read through the Locked queries of Manager, never its tables.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "runtime/recovery_table.h"

namespace halvestra {

class Database;
class Manager;

// The phases of the start-up recovery pass, in the order it runs them. Before the first, the
// manager discovers the installed browsers and the paired kernel.
enum class RecoveryPhase {
  // Records are read and proved; nothing is held or changed yet.
  validate,
  // (the runtime) Every run a previous agent process left open is closed when its process is
  // gone and held with its pid otherwise.
  //
  // Profiles held by unfinished data work: a step sets their entries in the recovery table to
  // pid 0, over a live run's pid.
  hold,
  // Steps that must know which profiles are held, and by what; the table is read only.
  reconcileHeld,
  // Unfinished tasks are closed, each as its family records it.
  recover,
  // (the runtime) The operations journal ends its open operations, knowing the held profiles.
  //
  // Work left queued or running that only its own resume starts again.
  afterOperations,
  // The services of the families, built last; none of them can fail.
  buildServices,
  // (the runtime) The installed-browser reader, then the relay route service.
};
inline constexpr std::size_t recoveryPhaseCount = 6;

// One step of the recovery pass. The phase says which call it fills: hold for the hold phase,
// readHeld for reconcileHeld, run for every other phase.
struct RecoveryStep {
  RecoveryPhase phase;
  std::string name;
  std::function<Result<void>(Manager&)> run;
  std::function<Result<void>(Manager&, recoveryTable& recovery)> hold;
  std::function<Result<void>(Manager&, const recoveryTable& recovery)> readHeld;
};

// Where a guard runs. Every guard runs under mu and refuses with the error it returns.
enum class GuardPlace {
  // A launch, once the runtime's own tables let it pass and the profile is read, before a hold
  // of unfinished data work refuses it.
  launch,
  // The data-task gate, on one connection before it reads the runtime tables; rows of the task
  // the gate is taken for pass.
  dataGateTask,
  // The data-task gate, once the runtime tables let the profile pass.
  dataGate,
};
inline constexpr std::size_t guardPlaceCount = 3;

// One guard. The place says which call it fills: checkTask for dataGateTask, check otherwise.
struct GuardStep {
  GuardPlace place;
  std::string name;
  std::function<Result<void>(Manager&, const std::string& profileId)> check;
  std::function<Result<void>(Manager&, Database& db, const std::string& profileId, const std::string& taskId)>
      checkTask;
};

// The phases of the manager's shutdown, in the order it runs them.
enum class ShutdownPhase {
  // Under mu, right after closing is set: a step refuses its family's new work and cancels what
  // runs.
  cancelFirst,
  // (the runtime) Every cancel function of the runtime's own operations (opCancels).
  //
  // Under mu, the same for the other families.
  cancel,
  // (the runtime) Every launch in progress is cancelled; the runs to stop are noted; mu is
  // released.
  //
  // Without mu: services that close themselves; each returns a latch that fires once its work in
  // flight has ended, awaited after the wait steps.
  close,
  // (the runtime) The installed-browser reader and the relay route service are told to close;
  // the stops of the runs and the waits for the launches begin.
  //
  // Without mu: each step waits for its family's work.
  wait,
  // (the runtime) The closing latches, the runtime's own wait groups, then at most 12 seconds
  // for the stops, launches and operation workers; only when they ended in time the task passes
  // (ShutdownPass) run, in the order they were added.
};
inline constexpr std::size_t shutdownPhaseCount = 4;

// One step of the shutdown: close for the close phase, run for every other phase. Declared by the
// root without either, it is the place that a service's registration under the same phase and
// name fills.
struct ShutdownStep {
  ShutdownPhase phase;
  std::string name;
  std::function<void()> run;
  std::function<std::shared_ptr<Latch>()> close;
};

// A task pass shutdown runs once more; its failure is reported as one "startup_status" line.
struct ShutdownPass {
  std::string stage;
  std::string message;
  std::function<Result<void>(Manager&)> run;
};

class RuntimeSteps {
 public:
  // Registration, before the manager is built (or, in tests, before the step's phase runs).
  void add(RecoveryStep step);
  void add(GuardStep guard);
  void add(ShutdownStep step);
  void add(ShutdownPass pass);

  const std::vector<RecoveryStep>& recovery(RecoveryPhase phase) const {
    return recovery_[static_cast<std::size_t>(phase)];
  }
  const std::vector<GuardStep>& guards(GuardPlace place) const { return guards_[static_cast<std::size_t>(place)]; }
  const std::vector<ShutdownStep>& shutdown(ShutdownPhase phase) const {
    return shutdown_[static_cast<std::size_t>(phase)];
  }
  const std::vector<ShutdownPass>& shutdownPasses() const { return passes_; }

  // Runs a phase's steps in order; the first failure is returned. Only a hold step may change
  // the table.
  Result<void> runRecovery(RecoveryPhase phase, Manager& m, recoveryTable& recovery) const;
  // Runs the guards at a launch or after the data-task gate's tables; the first refusal is
  // returned. Called under mu.
  Result<void> checkLocked(GuardPlace place, Manager& m, const std::string& profileId) const;
  // The data-task gate's guards on one connection; called under mu.
  Result<void> checkTaskLocked(Manager& m, Database& db, const std::string& profileId, const std::string& taskId) const;

  // ---- Filled by a family's service while it lives -------------------------------------------
  // The family's work before a start, outside mu (the automatic cleanup before a start); its
  // refusal ends the start.
  std::function<Result<void>(Manager&, const Context& ctx, const std::string& profileId)> beforeStart;
  // Whether a task id names a data task its family registered; called under mu. A task no entry
  // claims is refused by the gate.
  std::vector<std::function<bool(Manager&, const std::string& taskId)>> dataTaskRegisteredLocked;
  // Settles the marks a family's unclean end left on the profile in dataBusy: the family lifts
  // its own once what it waited for has ended, and keeps (or sets again) the others. A start and
  // the data-task gate call it under mu before they read dataBusy. Empty, the marks stay until a
  // restart.
  std::function<void(Manager&, const std::string& profileId)> settleDataMarksLocked;

 private:
  std::array<std::vector<RecoveryStep>, recoveryPhaseCount> recovery_;
  std::array<std::vector<GuardStep>, guardPlaceCount> guards_;
  std::array<std::vector<ShutdownStep>, shutdownPhaseCount> shutdown_;
  std::vector<ShutdownPass> passes_;
};

}  // namespace halvestra
