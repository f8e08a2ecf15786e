#include "internal/platform/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/base/sync.h"

namespace halvestra::platform {
namespace {

using namespace std::chrono_literals;

std::atomic<int> earlierHandlerRuns{0};
extern "C" void earlierHandler(int) { earlierHandlerRuns.fetch_add(1); }

TEST(InterruptTest, DeliversBothSignalsFromAnyThread) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Latch got;
    auto sub = InterruptSubscription::subscribe([&] { got.trigger(); });
    ASSERT_TRUE(sub) << sub.error().message();
    // Sent to the process, so any thread may take it, including one that existed before the
    // subscription.
    ASSERT_EQ(kill(getpid(), sig), 0);
    EXPECT_TRUE(got.waitFor(10s));
    (*sub)->cancel();
  }
}

TEST(InterruptTest, CancelRestoresEarlierDisposition) {
  struct sigaction sa = {}, saved = {};
  sa.sa_handler = earlierHandler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &sa, &saved), 0);

  std::atomic<int> subscriberRuns{0};
  {
    auto sub = InterruptSubscription::subscribe([&] { subscriberRuns.fetch_add(1); });
    ASSERT_TRUE(sub);
    // While one subscription is active another cannot take over the signals.
    EXPECT_FALSE(InterruptSubscription::subscribe([] {}));
    (*sub)->cancel();
    (*sub)->cancel();
  }
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(earlierHandlerRuns.load(), 1);
  EXPECT_EQ(subscriberRuns.load(), 0);

  struct sigaction now = {};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  sigaction(SIGINT, &saved, nullptr);

  // Free again for the next subscriber.
  auto again = InterruptSubscription::subscribe([] {});
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace halvestra::platform
