/*
 * Drives the threshold route through a real router, store and manager to pin down what happens
 * when a change is cancelled while it waits for the lock. Both tests hold the shared side of
 * runtimeResourceMu, run the PUT on a second thread, wait for its task to be registered, cancel,
 * and then release the lock. What differs is whose token ends: the task's own, which must yield an
 * error reply, or the client's, which must yield no reply.
 */
#include "api/runtime_resource_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "api/router.h"
#include "api/writer_test_support.h"
#include "core/store.h"
#include "internal/base/codec.h"
#include "runtime/manager.h"
#include "runtime/manager_test_support.h"
#include "tests/support/temp_dir.h"

namespace halvestra::api {
namespace {

using namespace std::chrono_literals;

class ThresholdRouteHandlerTest : public ManagerStoreTest {
 protected:
  void SetUp() override {
    ManagerStoreTest::SetUp();
    api.store = store.get();
    api.manager = manager.get();
    registerRuntimeResourceRoutes(router, api);
  }

  // Gives an empty string when the query fails or the row is missing.
  std::string stored() {
    return store->withConnection([](Database& db) {
      auto row = db.queryRow("SELECT config_json FROM settings WHERE id=1");
      return row && *row ? textOf((**row)[0]) : std::string();
    });
  }

  // The revision is the SHA-256 of the settings as stored at this moment, so build the request
  // after any earlier change has been committed.
  Request put(uint64_t memory) {
    return testing::makeRequest("PUT", "/local/v1/runtime-resource-preferences",
                                {{"Content-Type", "application/json"}},
                                R"({"minAvailableMemoryMiB":)" + std::to_string(memory) +
                                    R"(,"minAvailableDiskMiB":0,"expectedRevision":")" + sha256Hex(stored()) + "\"}");
  }

  // Holds the launch side of the threshold lock, as a start between its last threshold reading
  // and its end does, so that a change waits; then ends the change's token the way the agent's
  // shutdown does, and lets the change go on.
  void cancelWhileWaiting(Request& req, testing::RecordingWriter& w) {
    std::shared_lock launch(manager->runtimeResourceMu);
    std::thread change([&] { router.serve(req, w); });
    for (;;) {
      {
        std::lock_guard lock(manager->mu);
        // The change may not have reached the threshold lock when its task shows up, but it cannot
        // get past it while launch is held, so the cancel comes before any write. The mutex is
        // dropped between polls to let the task register.
        if (ManagerTesting::registeredTasksLocked(*manager) != 0) {
          ManagerTesting::cancelRegisteredTasksLocked(*manager);
          break;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    // Must come before the join: the change needs the lock exclusively, and joining while holding
    // it would never return.
    launch.unlock();
    change.join();
  }

  // The registered route keeps a reference to this object, so it is declared before the router and
  // outlives it.
  API api;
  Router router;
};

TEST_F(ThresholdRouteHandlerTest, AChangeWhoseTokenEndsWhileTheClientWaitsIsAFailureNeverAnEmptyReply) {
  const std::string before = stored();
  Request req = put(64);
  testing::RecordingWriter w;
  cancelWhileWaiting(req, w);
  ASSERT_TRUE(w.done);
  // The client's own context is still live here, so the handler answers with the error instead of
  // returning silently.
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, R"({"error":{"code":"internal_error","message":"本地服务处理失败，请检查可用磁盘和本地数据目录"}})" "\n");
  EXPECT_EQ(w.getHeader("Pragma"), "no-cache");
  EXPECT_EQ(stored(), before);
  // The cancelled change must also leave nothing counted or registered behind.
  EXPECT_EQ(manager->runtimeResourceWG.count(), 0);
  EXPECT_EQ(manager->operationsInFlight(), 0);
  {
    std::lock_guard lock(manager->mu);
    EXPECT_EQ(ManagerTesting::registeredTasksLocked(*manager), 0u);
  }

  // A committed change is answered with its reply.
  Request again = put(64);
  testing::RecordingWriter ok;
  router.serve(again, ok);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(stored(), before);
}

TEST_F(ThresholdRouteHandlerTest, NothingIsWrittenToAClientThatIsGone) {
  const std::string before = stored();
  Request req = put(64);
  // The handler derives its deadline context from this one, so hanging up ends the work as well as
  // the wish for an answer.
  auto [clientCtx, hangUp] = withCancel(Context());
  req.ctx = clientCtx;
  testing::RecordingWriter w;
  {
    std::shared_lock launch(manager->runtimeResourceMu);
    std::thread change([&] { router.serve(req, w); });
    for (;;) {
      {
        std::lock_guard lock(manager->mu);
        if (ManagerTesting::registeredTasksLocked(*manager) != 0) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    // Hanging up before the unlock matters; the other way round the change could commit first.
    hangUp();
    launch.unlock();
    change.join();
  }
  EXPECT_FALSE(w.done);
  EXPECT_EQ(stored(), before);
}

}  // namespace
}  // namespace halvestra::api
