/*
 * Both types pair a mutex with a condition variable. State changes and their notification happen
 * under the lock, and waiters test the state itself, so a spurious wake-up or a signal sent before
 * the wait does no harm.
 */
#include "internal/base/sync.h"

#include <cstdlib>

namespace halvestra {

void WaitGroup::add(int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
  // A negative count means done() ran more often than add(): a bug that must not pass quietly.
  if (count_ < 0) std::abort();
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::done() { add(-1); }

void WaitGroup::wait() {
  std::unique_lock lock(mu_);
  // Returns at once while nothing has been added, so add() has to come before the work is handed
  // to another thread.
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::waitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return count_ == 0; });
}

int64_t WaitGroup::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool Latch::trigger() {
  std::lock_guard lock(mu_);
  if (fired_) return false;
  fired_ = true;
  cv_.notify_all();
  return true;
}

bool Latch::triggered() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Latch::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

bool Latch::waitFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return fired_; });
}

}  // namespace halvestra
