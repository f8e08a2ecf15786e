// The per-profile data-task gate: the mark in the runtime manager that one data task owns a
// profile's user-data. Taking it refuses while anything else could touch the directory; the
// reservation carries the profile as stored, its runtime version record and the release.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/records.h"
#include "internal/base/error.h"

namespace halvestra {

class Manager;

// What a successful reservation hands its task. release() takes the manager's mutex and frees
// the gate; it acts only once, so a second call, or one made after the gate was taken again by
// another task, frees nothing. The destructor releases a reservation that was never released, so
// it too must run without the manager's mutex held.
class DataReservation {
 public:
  DataReservation() = default;
  DataReservation(Manager& manager, Profile profile, std::optional<ProfileRuntimeVersion> runtime,
                  std::shared_ptr<const int> token);
  DataReservation(DataReservation&&) noexcept = default;
  DataReservation& operator=(DataReservation&& o) noexcept;
  DataReservation(const DataReservation&) = delete;
  DataReservation& operator=(const DataReservation&) = delete;
  ~DataReservation() { release(); }

  // Must not be called with the manager's mutex held.
  void release();
  // A release that outlives this object (for callers that keep it in a closure).
  std::function<void()> releaser() const;

  Profile profile;
  std::optional<ProfileRuntimeVersion> runtimeVersion;

 private:
  Manager* manager_ = nullptr;
  // The reservation's identity: the gate entry holds the same token, so only this reservation
  // can clear it.
  std::shared_ptr<const int> token_;
};

}  // namespace halvestra
