/*
 * Keeps registered steps in one list per phase or place and preserves the order they were added
 * in. Registration asserts that a step carries only the call its phase uses, then files it under
 * its enum value. The recovery and guard runners stop at the first error and hand it back
 * unchanged; shutdown steps and passes are only stored here.
 */
#include "runtime/runtime_steps.h"

#include <cassert>
#include <utility>

namespace halvestra {

namespace {

// The enums number from 0, so hold gives index 1. An enumerator added without raising its count
// constant would index past the array.
template <class Enum>
constexpr std::size_t slot(Enum e) {
  return static_cast<std::size_t>(e);
}

}  // namespace

void RuntimeSteps::add(RecoveryStep step) {
  // Both flags are read only by the assertion, which disappears when NDEBUG is defined.
  [[maybe_unused]] const bool hold = step.phase == RecoveryPhase::hold,
                              readHeld = step.phase == RecoveryPhase::reconcileHeld;
  // A step carries only the call its phase makes.
  assert((!step.hold || hold) && (!step.readHeld || readHeld) && (!step.run || (!hold && !readHeld)));
  recovery_[slot(step.phase)].push_back(std::move(step));
}

void RuntimeSteps::add(GuardStep guard) {
  [[maybe_unused]] const bool task = guard.place == GuardPlace::dataGateTask;
  assert((!guard.checkTask || task) && (!guard.check || !task));
  guards_[slot(guard.place)].push_back(std::move(guard));
}

void RuntimeSteps::add(ShutdownStep step) {
  assert(!step.close || step.phase == ShutdownPhase::close);
  assert(!step.run || step.phase != ShutdownPhase::close);
  shutdown_[slot(step.phase)].push_back(std::move(step));
}

void RuntimeSteps::add(ShutdownPass pass) { passes_.push_back(std::move(pass)); }

Result<void> RuntimeSteps::runRecovery(RecoveryPhase phase, Manager& m, recoveryTable& recovery) const {
  for (const RecoveryStep& step : recovery_[slot(phase)]) {
    // An empty call is a family that is not built: it passes and adds nothing.
    Result<void> r;
    if (phase == RecoveryPhase::hold) {
      if (step.hold) r = step.hold(m, recovery);
    } else if (phase == RecoveryPhase::reconcileHeld) {
      if (step.readHeld) r = step.readHeld(m, recovery);
    } else if (step.run) {
      r = step.run(m);
    }
    if (!r) return r;
  }
  return {};
}

// Asked for dataGateTask, this would run nothing and pass, since entries of that place carry
// checkTask; checkTaskLocked serves them.
Result<void> RuntimeSteps::checkLocked(GuardPlace place, Manager& m, const std::string& profileId) const {
  for (const GuardStep& guard : guards_[slot(place)]) {
    if (!guard.check) continue;
    if (auto r = guard.check(m, profileId); !r) return r;
  }
  return {};
}

Result<void> RuntimeSteps::checkTaskLocked(Manager& m, Database& db, const std::string& profileId,
                                           const std::string& taskId) const {
  for (const GuardStep& guard : guards_[slot(GuardPlace::dataGateTask)]) {
    if (!guard.checkTask) continue;
    if (auto r = guard.checkTask(m, db, profileId, taskId); !r) return r;
  }
  return {};
}

}  // namespace halvestra
