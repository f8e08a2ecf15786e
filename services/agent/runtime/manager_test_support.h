// Tests only: the runtime state a unit test arranges or reads without starting a browser or a
// start-up pass. A data task's mark is arranged through the gate itself (reserveSnapshotData,
// markProfileLocked); what only a launch, a stop or the recovery pass writes is placed here.
// Every function ending in Locked expects the manager's mu held.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/store_test_support.h"
#include "runtime/manager.h"

namespace halvestra {

struct ManagerTesting {
  // A live run of the profile, as a committed launch leaves it.
  static runningProfile& addRunLocked(Manager& m, const std::string& profileId,
                                      runningProfile run = {}) {
    return m.runs[profileId] = std::move(run);
  }
  static void removeRunLocked(Manager& m, const std::string& profileId) { m.runs.erase(profileId); }
  // A launch of the profile under way.
  static void addStartLocked(Manager& m, const std::string& profileId,
                             startReservation start = {}) {
    m.starting[profileId] = std::move(start);
  }
  static void removeStartLocked(Manager& m, const std::string& profileId) {
    m.starting.erase(profileId);
  }
  // A start-up hold of the profile: an earlier run's process id, or 0 for unfinished data work.
  static void holdForRecoveryLocked(Manager& m, const std::string& profileId, int64_t pid) {
    m.recovery[profileId] = recoveryEntry(pid);
  }
  static void releaseRecoveryLocked(Manager& m, const std::string& profileId) {
    m.recovery.erase(profileId);
  }
  // The runtime's tables themselves, for the runtime's own tests, which arrange and read them
  // as a launch, a stop or the recovery pass leaves them.
  static std::map<std::string, runningProfile>& runs(Manager& m) { return m.runs; }
  static std::map<std::string, startReservation>& starting(Manager& m) { return m.starting; }
  static recoveryTable& recovery(Manager& m) { return m.recovery; }
  static std::map<std::string, bool>& dataBusy(Manager& m) { return m.dataBusy; }
  static std::map<std::string, CancelFunc>& registeredCancels(Manager& m) { return m.opCancels; }
  // The cancel functions registered with the runtime's own (every TaskGroup that cancels there).
  static std::size_t registeredTasksLocked(const Manager& m) { return m.opCancels.size(); }
  static void cancelRegisteredTasksLocked(const Manager& m) {
    for (const auto& [key, cancel] : m.opCancels) {
      if (cancel) cancel();
    }
  }
  // Without mu: waits until no work counts in the manager's operations; false when the time ran
  // out.
  static bool waitForOperations(Manager& m,
                                std::chrono::steady_clock::duration limit = std::chrono::hours(1)) {
    return m.opWG.waitFor(limit);
  }
};

// A manager over a fresh store in its own data root, with no family built on it: the runtime's
// and the routes' unit tests start from here.
class ManagerStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    manager = std::make_unique<Manager>(*store, root.path());
  }

  std::unique_ptr<Manager> manager;
};

}  // namespace halvestra
