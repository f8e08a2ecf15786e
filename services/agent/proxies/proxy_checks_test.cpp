/*
 * Runs the check service against a test store, with functions in place of the network probe. A
 * test installs its probe, starts a batch, waits for the batch's latch and compares the item
 * states. Probes that block on their context let a test cancel or close at a known point. The
 * cases cover order and repeats, refused input, cancelling, an edit during a probe, a probe that
 * returns an error, and closing.
 */
#include "proxies/proxy_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/store.h"
#include "proxies/proxy_service.h"
#include "proxies/proxy_test_support.h"
#include "runtime/manager.h"

namespace halvestra::proxytest {
namespace {

class ProxyChecks : public ProxyStoreTest {
 protected:
  void SetUp() override {
    ProxyStoreTest::SetUp();
    manager = std::make_unique<Manager>(*store, root.path());
    proxies = std::make_unique<ProxyService>(*manager);
  }
  void TearDown() override {
    // Waits for a running batch to end before the store beneath it is taken down.
    if (service) service->close()->wait();
    // Drops only the fixture's reference; proxies holds another one in proxyChecks.
    service.reset();
    proxies.reset();
    manager.reset();
    ProxyStoreTest::TearDown();
  }
  void useProbe(proxyCheckProbe probe) {
    service = std::make_shared<proxyCheckService>(*proxies, *store, std::move(probe));
    // registerRequest and proxyChecksClosing look for the service here, so building it alone is
    // not enough.
    proxies->proxyChecks = service;
  }
  // Starts a batch and returns what the creation answered (or the error).
  Result<proxyCheckFacts> start(const std::string& key, const std::vector<std::string>& ids) {
    proxyCheckFacts answered;
    auto r = service->start(Context::background(), key, ids, [&](const proxyCheckFacts& f) -> Result<void> {
      // Keeps the facts as they stood at the reply; later progress does not show in them.
      answered = f;
      return {};
    });
    if (!r) return fail(r.error());
    return answered;
  }
  // create returns the existing batch for a known key with the same ids. An unknown key would file
  // a batch without a worker, and the wait would never end.
  proxyCheckFacts waitEnd(const std::string& key, const std::vector<std::string>& ids) {
    auto task = service->create(key, ids);
    EXPECT_TRUE(task);
    task->first->done.wait();
    return service->snapshot(*task->first);
  }
  std::vector<std::string> states(const proxyCheckFacts& f) {
    std::vector<std::string> out;
    for (const auto& i : f.items) out.push_back(i.state);
    return out;
  }
  static Result<ProxyTest> passed(const Context&, const RuntimeProxy& p) {
    ProxyTest t;
    t.ok = true;
    // The last number is the port modulo 250, so a port of 8080 would give 198.51.100.80.
    t.exitIp = "198.51.100." + std::to_string(p.proxy.port % 250);
    t.checkedAt = now();
    t.message = "ok";
    return t;
  }

  std::unique_ptr<Manager> manager;
  std::unique_ptr<ProxyService> proxies;
  std::shared_ptr<proxyCheckService> service;
};

TEST_F(ProxyChecks, ABatchProbesInOrderAndRepeatsReturnIt) {
  useProbe(passed);
  const std::string a = addProxy("a"), b = addProxy("b");
  const std::string key = newID();
  auto created = start(key, {a, b});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->state, "queued");
  EXPECT_TRUE(created->preflightComplete);
  EXPECT_EQ(created->items[1].name, "b");
  EXPECT_EQ(created->items[1].state, "pending");
  // The reported deadline is the creation time plus the batch limit in seconds.
  EXPECT_EQ(created->deadlineUnix, created->createdUnix + 240);
  auto done = waitEnd(key, {a, b});
  EXPECT_EQ(done.state, "completed");
  EXPECT_EQ(states(done), (std::vector<std::string>{"passed", "passed"}));
  EXPECT_TRUE(done.resourcesRetired);
  EXPECT_GT(done.finishedUnix, 0);
  // Holds only while the first proxy's port leaves 128 when divided by 250.
  EXPECT_EQ(done.items[0].exitIp, "198.51.100.128");

  auto repeat = start(key, {a, b});
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->id, created->id);
  auto reordered = start(key, {b, a});
  ASSERT_FALSE(reordered);
  EXPECT_EQ(findApiError(reordered.error())->Message, "请求键已用于不同代理序列");
  EXPECT_EQ(count("SELECT count(*) FROM audit"), auditCount());
}

TEST_F(ProxyChecks, MalformedRequestsFileNothingAndAMissingProxyFilesAFailedBatch) {
  useProbe(passed);
  const std::string a = addProxy();
  std::vector<std::string> many;
  // One more than the 20 ids a batch may have.
  for (int i = 0; i < 21; ++i) many.push_back(newID());
  // No ids, too many, a repeat, and 32 upper-case letters that are no identifier. These are
  // refused before a batch is filed, so they use up none of the eight.
  for (const auto& ids : {std::vector<std::string>{}, many, std::vector<std::string>{a, a},
                          std::vector<std::string>{std::string(32, 'A')}}) {
    auto r = start(newID(), ids);
    ASSERT_FALSE(r);
    EXPECT_EQ(findApiError(r.error())->Code, "proxy_check_invalid");
  }
  const std::string key = newID();
  const std::string missing = newID();
  auto r = start(key, {a, missing});
  ASSERT_FALSE(r);
  EXPECT_EQ(findApiError(r.error())->Code, "proxy_check_invalid");
  auto failed = waitEnd(key, {a, missing});
  EXPECT_EQ(failed.state, "failed");
  // The first proxy is readable, yet it is not probed either: the whole preflight has to pass
  // before any probe.
  EXPECT_EQ(states(failed), (std::vector<std::string>{"not_checked", "not_checked"}));

  // A stored row that is not in canonical form fails the preflight.
  exec("UPDATE proxies SET scheme='HTTP' WHERE id=?", {a});
  EXPECT_FALSE(start(newID(), {a}));

  // Eight batches per process, whatever their outcome; the ninth is refused, the eight answer.
  exec("UPDATE proxies SET scheme='http' WHERE id=?", {a});
  std::vector<std::string> keys;
  // Two failed batches are already filed above, so six more make eight.
  for (int i = 0; i < 6; ++i) {
    keys.push_back(newID());
    ASSERT_TRUE(start(keys.back(), {a}));
    // The next start would be refused while this batch is still active.
    waitEnd(keys.back(), {a});
  }
  auto ninth = start(newID(), {a});
  ASSERT_FALSE(ninth);
  EXPECT_EQ(findApiError(ninth.error())->Message, "本次Agent已保留8次检测尝试，请保留结果；不会自动删除或重试");
  EXPECT_TRUE(start(keys[0], {a}));
}

TEST_F(ProxyChecks, CancelEndsTheProbeAndLaterItemsAreNotChecked) {
  std::atomic<int> calls{0};
  Latch probing;
  useProbe([&](const Context& ctx, const RuntimeProxy& p) -> Result<ProxyTest> {
    // The first proxy passes; the second probe blocks until the batch is cancelled.
    if (++calls == 1) return passed(ctx, p);
    probing.trigger();
    ctx.wait();
    ProxyTest t;
    t.message = "cancelled";
    return t;
  });
  const std::string a = addProxy("a"), b = addProxy("b"), c = addProxy("c");
  const std::string key = newID();
  ASSERT_TRUE(start(key, {a, b, c}));
  // The cancel is sent only once the second probe is running, which makes the final states
  // predictable.
  probing.wait();
  proxyCheckFacts seen;
  ASSERT_TRUE(service->query(key, true, [&](const proxyCheckFacts& f) -> Result<void> {
    seen = f;
    return {};
  }));
  EXPECT_TRUE(seen.cancelRequested);
  auto done = waitEnd(key, {a, b, c});
  EXPECT_EQ(done.state, "cancelled");
  EXPECT_EQ(states(done), (std::vector<std::string>{"passed", "cancelled", "not_checked"}));
  EXPECT_EQ(done.items[2].message, std::string(proxyCheckUnfinishedMessage));
  // A cancel of an ended batch changes nothing but the flag.
  ASSERT_TRUE(service->query(key, true, [&](const proxyCheckFacts& f) -> Result<void> {
    EXPECT_EQ(f.state, "cancelled");
    return {};
  }));
}

TEST_F(ProxyChecks, ARowEditedDuringItsProbeFailsTheBatchThere) {
  const std::string a = addProxy("a"), b = addProxy("b"), c = addProxy("c");
  useProbe([&](const Context& ctx, const RuntimeProxy& p) -> Result<ProxyTest> {
    if (p.proxy.id == b) {
      // Changes only the revision stamp, and does so while the probe is running, so the check
      // after the probe has to notice it.
      store->withConnection([&](Database& db) {
        return db.execute("UPDATE proxies SET updated_at=? WHERE id=?", std::vector<SqlValue>{nextRevisionStamp(p.proxy.updatedAt), b});
      });
    }
    return passed(ctx, p);
  });
  const std::string key = newID();
  ASSERT_TRUE(start(key, {a, b, c}));
  auto done = waitEnd(key, {a, b, c});
  EXPECT_EQ(done.state, "failed");
  // The second probe itself passed, but its result is dropped because the row changed.
  EXPECT_EQ(states(done), (std::vector<std::string>{"passed", "failed", "not_checked"}));
}

TEST_F(ProxyChecks, AProbeThatCannotCloseKeepsItsBatchActive) {
  useProbe([](const Context&, const RuntimeProxy&) -> Result<ProxyTest> { return fail("close failed"); });
  const std::string a = addProxy();
  const std::string key = newID();
  ASSERT_TRUE(start(key, {a}));
  auto done = waitEnd(key, {a});
  EXPECT_EQ(done.state, "cleanup_pending");
  EXPECT_EQ(states(done), std::vector<std::string>{"unknown"});
  EXPECT_FALSE(done.resourcesRetired);
  // Stays 0 because the batch was never retired, and for the same reason the next batch is refused
  // below.
  EXPECT_EQ(done.finishedUnix, 0);
  auto next = start(newID(), {a});
  ASSERT_FALSE(next);
  EXPECT_EQ(findApiError(next.error())->Message, "上一批检测资源尚未退出");
}

TEST_F(ProxyChecks, ClosingCancelsARunningBatchAndRefusesNewRequests) {
  Latch probing;
  useProbe([&](const Context& ctx, const RuntimeProxy&) -> Result<ProxyTest> {
    probing.trigger();
    ctx.wait();
    return ProxyTest{};
  });
  const std::string a = addProxy();
  const std::string key = newID();
  ASSERT_TRUE(start(key, {a}));
  probing.wait();
  // Fetched before the closing, since create refuses even a known key afterwards.
  auto task = service->create(key, {a});
  ASSERT_TRUE(task);
  auto closed = proxyChecksClosing(proxies.get());
  // The batch's own latch is triggered before the worker count drops, so it has to be set once
  // this returns.
  closed->wait();
  ASSERT_TRUE(task->first->done.triggered());
  EXPECT_EQ(service->snapshot(*task->first).state, "cancelled");
  auto refused = service->registerRequest(Context::background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(findApiError(refused.error())->Message, std::string(proxyCheckClosingMessage));
}

}  // namespace
}  // namespace halvestra::proxytest
