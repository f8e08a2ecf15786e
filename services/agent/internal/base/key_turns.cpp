#include "internal/base/key_turns.h"

#include <utility>

namespace halvestra {

KeyTurns::Turn::Turn(Turn&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}

KeyTurns::Turn& KeyTurns::Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::exchange(o.owner_, nullptr);
    key_ = std::move(o.key_);
  }
  return *this;
}

void KeyTurns::Turn::release() {
  KeyTurns* owner = std::exchange(owner_, nullptr);
  if (!owner) return;
  {
    std::lock_guard lock(owner->mu_);
    owner->held_.erase(key_);
  }
  // Waiters of every key share the one condition; each looks at its own key again.
  owner->cv_.notify_all();
}

KeyTurns::Turn KeyTurns::take(std::string key) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !held_.contains(key); });
  held_.insert(key);
  return Turn(this, std::move(key));
}

}  // namespace halvestra
