#include "internal/base/parallel.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/sync.h"

namespace halvestra {
namespace {

using namespace std::chrono_literals;

// Sets the helper budget for one test and puts the machine's back afterwards.
struct Budget {
  explicit Budget(size_t helpers) : saved(parallelHelperBudget()) { setParallelHelperBudgetForTesting(helpers); }
  ~Budget() { setParallelHelperBudgetForTesting(saved); }
  size_t saved;
};

// A process confined to fewer cores than the machine has (taskset, a container's cpuset) counts
// only those, so that it starts no more helpers than can run at once.
TEST(Parallel, CountsTheCoresTheProcessMayRunOn) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(usableCores(), static_cast<unsigned>(CPU_COUNT(&saved)));
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usableCores(), 1u);
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
}

TEST(Parallel, AnswersTheLowestFailingIndexEvenWhenALaterItemFailsFirst) {
  Budget budget(3);
  Latch laterFailed;
  auto r = parallelFor(Context::background(), 64, [&](size_t i) -> Result<void> {
    if (i == 40) {
      laterFailed.trigger();
      return fail("item 40");
    }
    if (i == 10) {
      // Still running when item 40 fails: its own failure comes later but counts first.
      EXPECT_TRUE(laterFailed.waitFor(30s));
      return fail("item 10");
    }
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "item 10");
}

TEST(Parallel, StartsNothingAfterAFailureOrACancellation) {
  Budget budget(0);  // the caller's thread alone: every claim is in input order
  struct Case {
    const char* name;
    bool cancel;
  } cases[] = {{"failure", false}, {"cancellation", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = withCancel(Context::background());
    std::vector<size_t> ran;
    auto r = parallelFor(ctx, 20, [&](size_t i) -> Result<void> {
      ran.push_back(i);
      if (i != 5) return {};
      if (c.cancel) {
        cancel();
        return {};
      }
      return fail("item 5");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(ran.size(), 6u);
    if (c.cancel) {
      EXPECT_TRUE(isContextError(r.error()));
    } else {
      EXPECT_EQ(r.error().message(), "item 5");
    }
  }
}

TEST(Parallel, NoItemOutlivesTheCall) {
  Budget budget(4);
  std::atomic<int> started{0}, ended{0};
  Latch failed;
  auto r = parallelFor(Context::background(), 8, [&](size_t i) -> Result<void> {
    ++started;
    if (i == 0) {
      failed.trigger();
      ++ended;
      return fail("item 0");
    }
    // Items already running when the first one failed still run to their end inside the call.
    (void)failed.waitFor(30s);
    std::this_thread::yield();
    ++ended;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "item 0");
  EXPECT_EQ(started.load(), ended.load());
}

TEST(Parallel, KeepsItemsAndBytesInFlightWithinTheirBounds) {
  Budget budget(6);
  struct Case {
    const char* name;
    ParallelLimits limits;
    size_t items, bytes;  // the most expected in flight at once
  } cases[] = {
      {"two items", {2, 0, {}}, 2, 0},
      {"ten bytes of items weighing four", {0, 10, [](size_t) -> uint64_t { return 4; }}, 2, 8},
      // One item heavier than the bound still runs, alone.
      {"an item over the byte bound", {0, 10, [](size_t i) -> uint64_t { return i == 3 ? 100 : 4; }}, 2, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    size_t items = 0, bytes = 0, peakItems = 0, peakBytes = 0;
    bool heavyAlone = true;
    auto r = parallelFor(
        Context::background(), 24,
        [&](size_t i) -> Result<void> {
          const size_t w = c.limits.weight ? c.limits.weight(i) : 0;
          {
            std::lock_guard lock(mu);
            ++items;
            bytes += w;
            peakItems = std::max(peakItems, items);
            peakBytes = std::max(peakBytes, bytes);
            if (w == 100 && items != 1) heavyAlone = false;
          }
          for (int k = 0; k < 2000; ++k) std::this_thread::yield();  // lets the others pile up against the bound
          std::lock_guard lock(mu);
          if (w == 100 && items != 1) heavyAlone = false;
          --items;
          bytes -= w;
          return {};
        },
        c.limits);
    ASSERT_TRUE(r);
    EXPECT_LE(peakItems, c.items);
    EXPECT_LE(peakBytes, c.bytes);
    EXPECT_TRUE(heavyAlone);
  }
}

TEST(Parallel, NestedCallsShareTheOneBudgetAndMapKeepsInputOrder) {
  Budget budget(2);
  std::mutex mu;
  std::set<std::thread::id> threads;
  auto r = parallelMap<std::vector<size_t>>(Context::background(), 3, [&](size_t outer) -> Result<std::vector<size_t>> {
    return parallelMap<size_t>(Context::background(), 5, [&](size_t inner) -> Result<size_t> {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      return outer * 10 + inner;
    });
  });
  ASSERT_TRUE(r);
  for (size_t outer = 0; outer < 3; ++outer) {
    for (size_t inner = 0; inner < 5; ++inner) EXPECT_EQ((*r)[outer][inner], outer * 10 + inner);
  }
  EXPECT_LE(threads.size(), 3u);  // the caller and at most two helpers
}

TEST(Parallel, AnItemThatThrowsFailsTheCall) {
  auto r = parallelFor(Context::background(), 4, [](size_t i) -> Result<void> {
    if (i == 2) throw std::runtime_error("boom");
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parallel item failed: boom");
}

}  // namespace
}  // namespace halvestra
