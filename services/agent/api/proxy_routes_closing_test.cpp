// The proxy families' routes when the local services close while a request is in flight: the
// client that is still there gets the family's closing answer, never an empty success; the
// client that has gone gets nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "api/proxy_check_routes.h"
#include "api/proxy_import_routes.h"
#include "api/proxy_metadata_routes.h"
#include "api/router.h"
#include "api/writer_test_support.h"
#include "core/ids.h"
#include "core/migration_checks.h"
#include "core/store.h"
#include "internal/platform/env_test_support.h"
#include "proxies/proxy_checks.h"
#include "proxies/proxy_families.h"
#include "proxies/proxy_operations.h"
#include "proxies/proxy_service.h"
#include "runtime/manager.h"
#include "tests/support/temp_dir.h"
#include "runtime/manager_test_support.h"

namespace halvestra::api {
namespace {

using namespace std::chrono_literals;

// Drives the real router, services and store without a network server. The tests stall a request
// by holding the store's connection, end it in that state and check what was written.
class ProxyRoutesClosing : public ManagerStoreTest {
 protected:
  void SetUp() override {
    // The migration families are shared state: set before the base fixture runs, and put back to
    // the defaults in TearDown for the tests that follow.
    installProxyMigrationFamilies();
    ManagerStoreTest::SetUp();
    proxies = std::make_unique<ProxyService>(*manager);
    // The check function returns an empty result at once, so no test contacts a proxy.
    proxies->proxyChecks = std::make_shared<proxyCheckService>(
        *proxies, *store, [](const Context&, const RuntimeProxy&) -> Result<ProxyTest> { return ProxyTest{}; });
    api.store = store.get();
    api.manager = manager.get();
    api.proxies = proxies.get();
    // The handlers keep a reference to api, so a test can swap api.manager and api.proxies later
    // without registering again.
    registerProxyImportRoutes(router, api);
    registerProxyMetadataRoutes(router, api);
    registerProxyMetadataMatchRoute(router, api);
    registerProxyCheckRoutes(router, api);
    proxyId = newID();
    const std::string stamp = now();
    store->withConnection([&](Database& db) {
      return db.execute("INSERT INTO proxies(id,name,scheme,host,port,created_at,updated_at) VALUES(?,'p','http','h',1,?,?)",
                        std::vector<SqlValue>{proxyId, stamp, stamp});
    });
  }
  void TearDown() override {
    // Waits for the checks to end before anything they use is freed. Then the service goes before
    // the manager and the manager before the store, because each was built on the next.
    proxyChecksClosing(proxies.get())->wait();
    proxies.reset();
    manager.reset();
    store.reset();
    migrationFamilies() = defaultMigrationFamilies();
  }

  // Serves the request while the database connection is held, until `inFlight` sees it waiting;
  // then ends it the way `end` does and lets it go on.
  testing::RecordingWriter serveBlocked(Request req, const std::function<bool()>& inFlight,
                                        const std::function<void()>& end) {
    testing::RecordingWriter w;
    Latch release;
    Latch holding;
    std::thread holder([&] {
      store->withConnection([&](Database&) {
        holding.trigger();
        release.wait();
        return 0;
      });
    });
    // Without this wait the request could reach the connection first and finish before it is
    // ended.
    holding.wait();
    std::atomic<bool> served{false};
    std::thread request([&] {
      router.serve(req, w);
      served = true;
    });
    while (!inFlight() && !served) std::this_thread::sleep_for(1ms);
    // The loop also stops when the request finishes early, so that case fails here instead of
    // hanging.
    EXPECT_FALSE(served) << w.status << " " << w.body;
    // end() comes before the release, so the request finds its token ended when it gets the
    // connection.
    end();
    release.trigger();
    request.join();
    holder.join();
    return w;
  }
  bool operationRegistered() {
    // The lock is held around idleLocked because the serving thread changes that state meanwhile.
    std::lock_guard lock(manager->mu);
    return !proxies->imports.idleLocked();
  }

  // Must stay above homeVar, whose initialiser reads its path.
  halvestra::testing::TempDir home;
  platform::testing::ScopedEnv homeVar{"HOME", home.path()};
  platform::testing::ScopedEnv xdgVar{"XDG_CONFIG_HOME", std::nullopt};
  std::unique_ptr<ProxyService> proxies;
  API api;
  Router router;
  std::string proxyId;
};

// The same four requests run twice: once with the client hanging up, once with the proxy
// operations closing. The first round can share one manager, because a hang-up ends only that
// request's token.
TEST_F(ProxyRoutesClosing, ProxyDataRequestsAnswerTheClosingOrNothingWhenTheClientHasGone) {
  const std::vector<Header> json = {{"Content-Type", "application/json"}};
  const std::string importBody = R"({"requestKey":")" + newID() +
                                 R"(","rows":[{"sourceLine":1,"proxy":{"name":"a","scheme":"http","host":"h","port":1}}]})";
  struct Case {
    const char* name;
    std::string method, target, body;
  } cases[] = {
      {"import", "POST", "/local/v1/proxies/import", importBody},
      {"history", "GET", "/local/v1/proxies/import", ""},
      {"notes", "GET", "/local/v1/proxies/" + proxyId + "/metadata", ""},
      {"search", "POST", "/local/v1/proxies/metadata-match",
       R"({"targets":[{"proxyId":")" + proxyId + R"(","proxyCreatedAt":"2024-01-01T00:00:00Z"}],"notesQuery":"","tagId":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client has gone: nothing is written.
    Request gone = testing::makeRequest(c.method, c.target, c.body.empty() ? std::vector<Header>{} : json, c.body);
    auto [clientCtx, hangUp] = withCancel(Context::background());
    gone.ctx = clientCtx;
    auto silent = serveBlocked(gone, [&] { return operationRegistered(); }, hangUp);
    EXPECT_FALSE(silent.written()) << silent.body;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent closes while the client waits: the closing answer. Once closed, every new request
    // is refused with it at once.
    // A fresh manager per case: the closing of the proxy data operations is for good.
    proxyChecksClosing(proxies.get())->wait();
    // The service holds on to the manager it was built with, so it goes first; the store stays,
    // and with it the proxy row.
    proxies.reset();
    manager = std::make_unique<Manager>(*store, root.path());
    proxies = std::make_unique<ProxyService>(*manager);
    api.manager = manager.get();
    api.proxies = proxies.get();
    Request waiting = testing::makeRequest(c.method, c.target, c.body.empty() ? std::vector<Header>{} : json, c.body);
    // The returned latch is dropped: waiting for it here would hold up the release of the
    // connection that the stalled operation needs.
    auto w = serveBlocked(waiting, [&] { return operationRegistered(); },
                          [&] { (void)cancelProxyImports(proxies.get()); });
    EXPECT_EQ(w.status, 409);
    EXPECT_EQ(w.body, R"({"error":{"code":"conflict","message":"本地服务正在关闭，代理批次结果待核对"}})" "\n");
    EXPECT_EQ(w.getHeader("Cache-Control"), "no-store");
  }
  // The last operation has returned, so the latch is already triggered. One store served both
  // rounds, so the zero count shows that neither the hung-up nor the closed import left a row.
  EXPECT_TRUE(cancelProxyImports(proxies.get())->triggered());
  EXPECT_EQ(store->withConnection([](Database& db) { return db.queryRow("SELECT count(*) FROM proxy_imports"); })
                ->value()[0],
            SqlValue(int64_t{0}));
}

TEST_F(ProxyRoutesClosing, ACheckBatchInItsPreflightAnswersTheClosing) {
  const std::string key = newID();
  Request req = testing::makeRequest("POST", "/local/v1/proxies/check-batches", {{"Content-Type", "application/json"}},
                                     R"({"requestKey":")" + key + R"(","ids":[")" + proxyId + "\"]}");
  // The batch counts as in flight once it can be found under its request key.
  auto filed = [&] {
    return static_cast<bool>(proxies->proxyChecks->query(key, false, [](const proxyCheckFacts&) -> Result<void> { return {}; }));
  };
  auto w = serveBlocked(req, filed, [&] { (void)proxyChecksClosing(proxies.get()); });
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, R"({"error":{"code":"conflict","message":"本次代理检测正在关闭"}})" "\n");
  // The cancelled batch stays readable under its key after the 409.
  proxyCheckFacts facts;
  ASSERT_TRUE(proxies->proxyChecks->query(key, false, [&](const proxyCheckFacts& f) -> Result<void> {
    facts = f;
    return {};
  }));
  EXPECT_EQ(facts.state, "cancelled");
}

}  // namespace
}  // namespace halvestra::api
