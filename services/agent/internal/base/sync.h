// Wait group and one-shot latch: the small synchronisation pieces every worker uses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace halvestra {

// Counts started work; wait() returns when every add() has been matched by done().
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void add(int64_t n = 1);
  void done();
  void wait();
  // True when the count reached zero within the duration.
  bool waitFor(std::chrono::steady_clock::duration d);
  int64_t count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// Fires the first time it is triggered; later triggers do nothing. Safe from any thread.
class Latch {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Returns true for the one call that fired the latch.
  bool trigger();
  bool triggered() const;
  void wait() const;
  // True when the latch fired within the duration.
  bool waitFor(std::chrono::steady_clock::duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace halvestra
