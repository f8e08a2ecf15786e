#include "core/row_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace halvestra {
namespace {

// Sets the helper budget for one test and puts it back.
struct HelperBudget {
  size_t kept = parallelHelperBudget();
  explicit HelperBudget(size_t helpers) { setParallelHelperBudgetForTesting(helpers); }
  ~HelperBudget() { setParallelHelperBudgetForTesting(kept); }
};

TEST(RowWindows, RowsComeInQueryOrderInWindowsBoundedByRowsAndBytesWithTheConnectionStillUsable) {
  auto db = Database::open("file::memory:");
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE((*db)->exec("CREATE TABLE t(n INTEGER, body BLOB); CREATE TABLE side(x INTEGER); INSERT INTO side VALUES(7)"));
  // Bodies of 10 bytes, one of 100 (more than a window's bytes on its own) at n = 4.
  for (int n = 0; n < 9; ++n) {
    const SqlValue args[] = {int64_t{n}, Blob(n == 4 ? 100 : 10, 0x5a)};
    ASSERT_TRUE((*db)->execute("INSERT INTO t VALUES(?,?)", args));
  }
  std::vector<std::vector<int64_t>> windows;
  auto r = forEachRowWindow(
      **db, "SELECT n, body FROM t ORDER BY n DESC", {},
      [&](std::vector<Row>& rows) -> Result<void> {
        std::vector<int64_t> ns;
        for (const Row& row : rows) ns.push_back(intOf(row[0]));
        windows.push_back(ns);
        // Another statement on the same connection while the query stands.
        auto side = (*db)->queryRow("SELECT x FROM side");
        if (!side || !*side || intOf((**side)[0]) != 7) return fail("the connection was not usable");
        return {};
      },
      RowWindowLimits{.maxRows = 3, .maxBytes = 40});
  ASSERT_TRUE(r) << r.error().text();
  // Each row weighs its body and eight for its number.
  const std::vector<std::vector<int64_t>> want{{8, 7}, {6, 5}, {4}, {3, 2}, {1, 0}};
  EXPECT_EQ(windows, want);

  // A window's failure ends the reading and is the result.
  size_t handed = 0;
  auto failed = forEachRowWindow(
      **db, "SELECT n, body FROM t ORDER BY n", {},
      [&](std::vector<Row>&) -> Result<void> {
        if (++handed == 2) return fail("second window refused");
        return {};
      },
      RowWindowLimits{.maxRows = 2, .maxBytes = 1000});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "second window refused");
  EXPECT_EQ(handed, 2u);
}

TEST(CheckConcurrently, TheFirstFailureInInputOrderWinsEvenWhenALaterOneFailsFirst) {
  HelperBudget budget(4);
  std::mutex mu;
  std::condition_variable cv;
  bool laterFailed = false;
  auto checked = checkConcurrently<int>(Context::background(), 12, [&](size_t i) -> Result<int> {
    if (i == 7) {
      std::lock_guard lock(mu);
      laterFailed = true;
      cv.notify_all();
      return fail("item 7");
    }
    if (i == 3) {
      // Fails only once item 7 has failed, so the failures come in the other order.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return laterFailed; });
      return fail("item 3");
    }
    return static_cast<int>(i * 10);
  });
  ASSERT_TRUE(checked.failure);
  EXPECT_EQ(checked.failure->text(), "item 3");
  EXPECT_EQ(checked.passed, (std::vector<int>{0, 10, 20}));

  auto all = checkConcurrently<int>(Context::background(), 50, [](size_t i) -> Result<int> { return static_cast<int>(i); });
  EXPECT_FALSE(all.failure);
  ASSERT_EQ(all.passed.size(), 50u);
  for (size_t i = 0; i < all.passed.size(); ++i) EXPECT_EQ(all.passed[i], static_cast<int>(i));
}

TEST(CheckConcurrently, ACancelledContextStopsPendingItemsAndNoItemOutlivesTheCall) {
  {
    HelperBudget serial(0);
    auto [ctx, cancel] = withCancel(Context::background());
    std::vector<size_t> ran;
    auto checked = checkConcurrently<size_t>(ctx, 10, [&, cancel = cancel](size_t i) -> Result<size_t> {
      ran.push_back(i);
      if (i == 2) cancel();
      return i;
    });
    ASSERT_TRUE(checked.failure);
    EXPECT_EQ(checked.failure->text(), ctx.err()->text());
    EXPECT_EQ(ran, (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(checked.passed, (std::vector<size_t>{0, 1, 2}));
  }
  {
    HelperBudget budget(4);
    std::atomic<int> started{0}, ended{0};
    std::atomic<bool> failed{false};
    auto checked = checkConcurrently<int>(Context::background(), 40, [&](size_t i) -> Result<int> {
      ++started;
      Result<int> r = 0;
      if (i == 5) {
        failed = true;
        r = fail("item 5");
      } else {
        // Still at work when item 5 fails.
        while (i > 5 && i < 9 && !failed.load()) std::this_thread::yield();
      }
      ++ended;
      return r;
    });
    ASSERT_TRUE(checked.failure);
    EXPECT_EQ(checked.failure->text(), "item 5");
    // Items the other threads took before the failure was recorded still run to their end
    // inside the call; how many that is depends on the scheduling.
    EXPECT_EQ(started.load(), ended.load());
  }
  {
    // On one thread nothing after the failing item starts.
    HelperBudget serial(0);
    std::vector<size_t> ran;
    auto checked = checkConcurrently<int>(Context::background(), 40, [&](size_t i) -> Result<int> {
      ran.push_back(i);
      if (i == 5) return fail("item 5");
      return 0;
    });
    ASSERT_TRUE(checked.failure);
    EXPECT_EQ(checked.failure->text(), "item 5");
    EXPECT_EQ(ran, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(checked.passed.size(), 5u);
  }
}

}  // namespace
}  // namespace halvestra
