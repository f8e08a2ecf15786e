/*
 * Checks how contexts pass on cancellation, deadlines and values, and how afterFunc callbacks run
 * or are stopped; a last test covers WaitGroup and Latch under several threads. The cancel
 * functions are called directly, so their effects can be checked on the next line, while the
 * deadline test waits for the timer thread.
 */
#include "internal/base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/sync.h"

namespace halvestra {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  auto [grandchild, cancelGrandchild] = withCancel(child);
  // Cancels the middle of the chain: the end must reach the grandchild below and leave the parent
  // above running.
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done());
  ASSERT_TRUE(grandchild.err());
  EXPECT_EQ(grandchild.err()->message(), "context canceled");
  EXPECT_TRUE(isContextError(*grandchild.err()));
  cancelParent();
  cancelParent();  // repeated cancels are harmless
  // A child made from a finished parent is finished at once.
  auto [late, cancelLate] = withCancel(parent);
  EXPECT_TRUE(late.done());
  cancelGrandchild();
  cancelLate();
}

TEST(Context, DeadlineFiresAndKeepsEarlierParentDeadline) {
  auto [ctx, cancel] = withTimeout(Context::background(), 20ms);
  // The 5 seconds are only an upper bound; the wait returns once the 20 ms deadline has finished
  // the context.
  EXPECT_TRUE(ctx.waitFor(5s));
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  cancel();

  auto [outer, cancelOuter] = withTimeout(Context::background(), 1h);
  auto [inner, cancelInner] = withTimeout(outer, 2h);
  EXPECT_EQ(*inner.deadline(), *outer.deadline());
  auto [past, cancelPast] = withDeadline(Context::background(), std::chrono::steady_clock::now() - 1s);
  // Finished inside withDeadline itself, so no wait for the timer thread is needed.
  EXPECT_TRUE(past.done());
  cancelOuter();
  EXPECT_TRUE(inner.done());
  cancelInner();
  cancelPast();
}

TEST(Context, ValuesAreInheritedAndShadowed) {
  // Both hold 0, yet they are different keys because the address is compared.
  static const int keyA = 0, keyB = 0;
  Context a = withValue(Context::background(), &keyA, std::string("one"));
  auto [c, cancel] = withCancel(a);
  Context b = withValue(c, &keyA, std::string("two"));
  Context d = withValue(b, &keyB, 7);
  EXPECT_EQ(*a.valueAs<std::string>(&keyA), "one");
  EXPECT_EQ(*d.valueAs<std::string>(&keyA), "two");
  EXPECT_EQ(*d.valueAs<int>(&keyB), 7);
  EXPECT_EQ(a.value(&keyB), nullptr);
  cancel();
  // A value context shares its parent's cancellation.
  EXPECT_TRUE(d.done());
}

TEST(Context, AfterFuncRunsOnceOrIsStopped) {
  std::atomic<int> runs{0};
  auto [ctx, cancel] = withCancel(Context::background());
  auto stop = afterFunc(ctx, [&] { ++runs; });
  auto [ctx2, cancel2] = withCancel(Context::background());
  auto stop2 = afterFunc(ctx2, [&] { runs += 100; });
  // Removes the listener before cancel2 runs, so the 100 is never added and runs ends at 1.
  EXPECT_TRUE(stop2());
  cancel();
  cancel();
  cancel2();
  EXPECT_EQ(runs.load(), 1);
  // The callback has already run, so there is nothing left to stop.
  EXPECT_FALSE(stop());
  // Registered on a finished context: runs at once.
  afterFunc(ctx, [&] { ++runs; });
  EXPECT_EQ(runs.load(), 2);
}

TEST(Sync, WaitGroupAndLatch) {
  WaitGroup wg;
  Latch latch;
  std::atomic<int> fired{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Counted before the thread starts, so its done() cannot come ahead of its add().
    wg.add();
    threads.emplace_back([&] {
      if (latch.trigger()) ++fired;
      wg.done();
    });
  }
  EXPECT_TRUE(wg.waitFor(10s));
  for (auto& t : threads) t.join();
  // Eight threads race to trigger the latch, and exactly one may be told that it did.
  EXPECT_EQ(fired.load(), 1);
  EXPECT_TRUE(latch.triggered());
  EXPECT_TRUE(latch.waitFor(0ms));

  WaitGroup pending;
  pending.add();
  EXPECT_FALSE(pending.waitFor(10ms));
  pending.done();
  pending.wait();
}

}  // namespace
}  // namespace halvestra
