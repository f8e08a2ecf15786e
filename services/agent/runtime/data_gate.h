// The per-profile data-task gate: the marks in the runtime manager that data work owns a
// profile's user-data. Taking one refuses while anything else could touch the directory; the
// reservation carries the profile (as stored, for the gate's own variants), its runtime version
// record, the task that holds it and the release.
//
// How a family takes a profile: one call under mu, never a write of the manager's tables.
//   - The gate itself: reserveSnapshotData and its two variants of Manager, with the refusals the
//     gate gives in its own order.
//   - A family's own hold (a restore, a session's unclean end, a task's targets):
//     markProfileLocked with the family's tests in the family's order, each with its own refusal.
// Either may register the task that holds the mark (DataTask): its cancel function in the
// family's TaskGroup, counted there; the reservation's release undoes exactly what the call took.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "internal/base/error.h"
#include "runtime/task_group.h"

namespace halvestra {

class Manager;

// The runtime's tests of a profile before a family's hold marks it.
enum class ProfileTest {
  // The manager is closing.
  closing,
  // A data task or another hold marks the profile. With settleMarks the marks a family's unclean
  // end left are settled first (RuntimeSteps::settleDataMarksLocked).
  dataWork,
  // The profile's browser runs (a live run, its end not committed).
  running,
  // A launch of the profile is under way.
  starting,
  // Start-up holds the profile, whatever holds it.
  awaitingRecovery,
  // Start-up holds the profile for an earlier run's process that may live; a hold of unfinished
  // data work (process id 0) passes.
  liveProcessHold,
};

struct ProfileRefusal {
  ProfileTest test;
  Error refusal;
};

// The task a reservation registers for as long as it holds the mark: cancel in group (refused
// with refusal, or the gate's closing answer, once the group closes), counted there.
struct DataTask {
  TaskGroup* group = nullptr;
  CancelFunc cancel;
  std::optional<Error> refusal;
  std::string name;
};

struct ProfileMarkRequest {
  std::string profileId;
  // In the family's order; the first that holds is returned. None: the mark is set as it stands.
  std::vector<ProfileRefusal> tests;
  bool settleMarks = false;
  DataTask task;
};

// What a successful reservation hands its task. release() takes the manager's mutex, clears the
// mark and drops the task's registration (its cancel function is not called) and leaves its
// counts; it acts only once, so a second call, or one made after the gate was taken again by
// another task, frees nothing. The destructor releases a reservation that was never released, so
// it too must run without the manager's mutex held; releaseLocked() is the release for a caller
// that holds it.
class DataReservation {
 public:
  DataReservation() = default;
  DataReservation(DataReservation&& o) noexcept;
  DataReservation& operator=(DataReservation&& o) noexcept;
  DataReservation(const DataReservation&) = delete;
  DataReservation& operator=(const DataReservation&) = delete;
  ~DataReservation() { release(); }

  // Must not be called with the manager's mutex held.
  void release();
  void releaseLocked();
  // The mark's release, for callers that keep it in a closure; the task stays registered until
  // the reservation itself is released.
  std::function<void()> releaser() const;
  // Under mu: the mark is still this reservation's and its task, if it registered one, still
  // registered. What a task re-checks before each step that commits.
  bool heldLocked() const;
  // Under mu: the mark stays on the profile until the agent restarts (what a task leaves on
  // targets it could not prove clean); the task's registration is released.
  void keepLocked();

  Profile profile;
  std::optional<ProfileRuntimeVersion> runtimeVersion;

 private:
  friend class Manager;
  DataReservation(Manager& manager, std::string profileId, uint64_t mark, GroupTask task);

  Manager* manager_ = nullptr;
  // The reservation's identity among the profile's marks: only this reservation can clear it.
  uint64_t mark_ = 0;
  GroupTask task_;
};

}  // namespace halvestra
