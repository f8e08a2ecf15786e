#include "runtime/task_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ids.h"
#include "core/store.h"
#include "runtime/manager.h"
#include "runtime/manager_test_support.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

using namespace std::chrono_literals;

class TaskGroupTest : public ManagerStoreTest {
 protected:
  void SetUp() override {
    ManagerStoreTest::SetUp();
  }

  static Error refusal() { return Error::fromApi(conflict("closed")); }

};

// Shutdown reaches a group at the places its name fills: a group that cancels at its own place
// is cancelled there, one without is cancelled with the runtime's own work; the group's wait step
// holds the shutdown until its task has ended (the task ends only once the wait phase has begun),
// and shutdown returns only after both tasks have ended. From then on both groups refuse.
TEST_F(TaskGroupTest, ShutdownCancelsAndWaitsAtTheGroupsPlaces) {
  std::mutex orderMu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(orderMu);
    order.push_back(std::move(what));
  };
  manager->steps.add(ShutdownStep{.phase = ShutdownPhase::cancel, .name = "own"});
  manager->steps.add(ShutdownStep{.phase = ShutdownPhase::wait, .name = "own"});
  Latch waitsBegun;
  auto cancelBefore =
      manager->onShutdown({ShutdownPhase::cancel, "own", [&] { note("cancel step before"); }});
  auto waitBefore =
      manager->onShutdown({ShutdownPhase::wait, "own", [&] { waitsBegun.trigger(); }});
  // Not counted in the runtime's operations: only its own wait step waits for it.
  TaskGroup own(*manager, {.name = "own",
                           .cancelAt = ShutdownPhase::cancel,
                           .waitAtShutdown = true,
                           .countInOperations = false});
  auto waitAfter =
      manager->onShutdown({ShutdownPhase::wait, "own", [&] { note("wait step after"); }});
  TaskGroup plain(*manager, {});
  std::atomic<int> ended = 0;
  Latch ownRunning, plainRunning;
  auto waiter = [&](const char* name, Latch& running, Latch* until) {
    return TaskStart{.run = [&, name, until](const Context& ctx) {
      running.trigger();
      ctx.wait();
      if (until != nullptr) until->wait();
      note(std::string(name) + " ended");
      ++ended;
    }};
  };
  ASSERT_TRUE(own.start(waiter("own", ownRunning, &waitsBegun), refusal()));
  ASSERT_TRUE(plain.start(waiter("plain", plainRunning, nullptr), refusal()));
  ASSERT_TRUE(ownRunning.waitFor(10s));
  ASSERT_TRUE(plainRunning.waitFor(10s));
  {
    std::lock_guard lock(manager->mu);
    // Only the plain group's task sits with the runtime's own cancel functions.
    EXPECT_EQ(ManagerTesting::registeredTasksLocked(*manager), 1u);
  }
  manager->shutdown();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_TRUE(own.idle());
  EXPECT_TRUE(plain.idle());
  EXPECT_EQ(manager->operationsInFlight(), 0);
  for (TaskGroup* g : {&own, &plain}) {
    auto refused = g->start(TaskStart{.run = [](const Context&) {}}, refusal());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "closed");
  }
  std::lock_guard lock(orderMu);
  auto at = [&](const std::string& what) {
    return std::find(order.begin(), order.end(), what) - order.begin();
  };
  ASSERT_EQ(order.size(), 4u);
  EXPECT_LT(at("cancel step before"), at("own ended"));
  EXPECT_LT(at("own ended"), at("wait step after"));
}

// A named task holds its name until it has left: a second start under it is refused, and work
// handed to the task while it ends (againLocked, asked under the same lock as the leaving) runs
// on the same task instead of being left without one.
TEST_F(TaskGroupTest, ANamedTaskRunsAgainWhenAskedAndHoldsItsNameUntilItLeaves) {
  TaskGroup group(*manager, {});
  Latch first, release, left;
  std::atomic<int> runs = 0;
  int again = 2;
  ASSERT_TRUE(group.start(TaskStart{.name = "batch",
                                    .run =
                                        [&](const Context&) {
                                          if (runs++ == 0) {
                                            first.trigger();
                                            release.wait();
                                          }
                                        },
                                    .againLocked = [&](const Context&) { return again-- > 0; }},
                          refusal()));
  ASSERT_TRUE(first.waitFor(10s));
  {
    std::lock_guard lock(manager->mu);
    EXPECT_TRUE(group.runningLocked("batch"));
    EXPECT_TRUE(manager->taskRegisteredLocked("batch"));
    EXPECT_FALSE(group.runningLocked("other"));
  }
  auto second = group.start(TaskStart{.name = "batch", .run = [](const Context&) {}}, refusal());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "closed");
  release.trigger();
  group.close();
  EXPECT_EQ(runs.load(), 3);
  std::lock_guard lock(manager->mu);
  EXPECT_FALSE(manager->taskRegisteredLocked("batch"));
}

// What escapes a task's body is handed to its escape handler on the task's thread, and the task
// still leaves its registration and counts.
TEST_F(TaskGroupTest, AnEscapeIsReportedAndTheTaskStillLeaves) {
  TaskGroup group(*manager, {});
  std::mutex mu;
  std::string reported;
  Latch done;
  ASSERT_TRUE(group.start(TaskStart{.run = [](const Context&) { throw std::runtime_error("boom"); },
                                    .escaped =
                                        [&](std::exception_ptr e) {
                                          try {
                                            std::rethrow_exception(e);
                                          } catch (const std::exception& ex) {
                                            std::lock_guard lock(mu);
                                            reported = ex.what();
                                          }
                                          done.trigger();
                                        }},
                          refusal()));
  ASSERT_TRUE(done.waitFor(10s));
  group.close();
  EXPECT_TRUE(group.idle());
  EXPECT_EQ(manager->operationsInFlight(), 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(reported, "boom");
}

// Work on the caller's thread: a release drops the registration without cancelling, a close
// cancels what is registered, and the close's latch fires only once the last one has left.
TEST_F(TaskGroupTest, ClosingCancelsAndFiresOnceTheLastHasLeft) {
  TaskGroup group(*manager, {.countInOperations = false});
  int cancelled = 0;
  auto quiet = group.enter([&] { ++cancelled; }, refusal());
  auto busy = group.enter([&] { ++cancelled; }, refusal(), "busy");
  ASSERT_TRUE(quiet);
  ASSERT_TRUE(busy);
  EXPECT_EQ(manager->operationsInFlight(), 0);
  quiet->release();
  quiet->release();
  EXPECT_EQ(cancelled, 0);
  {
    std::lock_guard lock(manager->mu);
    EXPECT_TRUE(group.cancelLocked("busy"));
    EXPECT_FALSE(group.cancelLocked("nobody"));
    EXPECT_TRUE(busy->activeLocked());
  }
  EXPECT_EQ(cancelled, 1);
  auto idle = group.closing();
  EXPECT_EQ(cancelled, 2);
  EXPECT_FALSE(idle->triggered());
  EXPECT_FALSE(group.enter([] {}, refusal()));
  busy->release();
  EXPECT_TRUE(idle->triggered());
  EXPECT_EQ(group.closing(), idle);
}

}  // namespace
}  // namespace halvestra
