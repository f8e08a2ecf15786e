#include "internal/base/key_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/base/sync.h"

namespace halvestra {
namespace {

using namespace std::chrono_literals;

TEST(KeyTurns, OneTurnPerKeyWhileOtherKeysGoOn) {
  KeyTurns turns;
  KeyTurns::Turn first = turns.take("k");
  // Another key is not held up by the held one.
  { KeyTurns::Turn other = turns.take("other"); }

  std::atomic<bool> released{false};
  bool enteredAfterRelease = false;
  Latch started;
  std::thread second([&] {
    started.trigger();
    KeyTurns::Turn t = turns.take("k");
    enteredAfterRelease = released.load();
  });
  ASSERT_TRUE(started.waitFor(10s));
  KeyTurns::Turn moved = std::move(first);
  first.release();  // a moved-from turn holds nothing
  released = true;
  moved.release();
  second.join();
  EXPECT_TRUE(enteredAfterRelease) << "a second turn of a held key was given";
}

TEST(KeyTurns, ManyTakersOfOneKeyNeverOverlap) {
  KeyTurns turns;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        KeyTurns::Turn t = turns.take("same");
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  // Every turn was given back: the key can be taken at once.
  KeyTurns::Turn last = turns.take("same");
}

}  // namespace
}  // namespace halvestra
