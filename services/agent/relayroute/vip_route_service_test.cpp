#include "relayroute/vip_route_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/store.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace halvestra {
namespace {

using testing::HttpExchange;
using testing::LoopbackServer;
using namespace std::chrono_literals;

// The account service's certificate comes from a CA that only this program trusts; OpenSSL reads
// SSL_CERT_FILE once, when the first client context is made.
class TrustTestCA : public ::testing::Environment {
 public:
  void SetUp() override {
    dir = std::make_unique<testing::TempDir>();
    ca = std::make_unique<testing::TestCA>(dir->path(), "account");
    ::setenv("SSL_CERT_FILE", ca->caFile().c_str(), 1);
  }
  static inline std::unique_ptr<testing::TempDir> dir;
  static inline std::unique_ptr<testing::TestCA> ca;
};
const auto* const trust = ::testing::AddGlobalTestEnvironment(new TrustTestCA);

const std::string relayHost = "dns.relay.example";
const std::string twoLines =
    R"({"version":2,"scope":"ordinary-socks5-relay","lines":[)"
    R"({"id":"vip-tokyo","name":"东京","host":"tokyo.relay.example","port":443,"revision":3},)"
    R"({"id":"vip-dns1","name":"DNS","host":"dns.relay.example","port":9988,"revision":1}]})";

// A stand-in for the manager: its mutex, closing flag and store, and the service it holds.
class Authority : public RuntimeAuthority {
 public:
  Authority(Store& store, std::string root) : RuntimeAuthority(store, std::move(root)) {}
  std::shared_ptr<vipRouteService> routes;
};

class VIPRouteServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = openStoreWithHooks(root.path());
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
    authority = std::make_unique<Authority>(*store, root.path());
  }

  // An HTTPS account service on loopback that answers the catalog path with what reply gives.
  void serve(std::function<void(HttpExchange&)> reply) {
    server = LoopbackServer::startHttp({.tls = TrustTestCA::ca->issue("account", {"accounts.test"}, {"127.0.0.1"})},
                                       [this, reply](HttpExchange& ex) {
                                         {
                                           std::lock_guard lock(mu);
                                           targets.push_back(ex.method + " " + ex.target);
                                         }
                                         reply(ex);
                                       });
  }
  void build(std::string url = "") {
    if (url.empty() && server) url = "https://accounts.test:" + std::to_string(server->port()) + "/api/";
    accountClient::Options o;
    o.serviceURL = url;
    o.resolve = [](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
      if (host != "accounts.test") return fail("unknown host " + host);
      return std::vector<std::string>{"127.0.0.1"};
    };
    o.timeout = 5s;
    authority->routes = std::make_shared<vipRouteService>(
        *authority, *store, std::make_shared<const accountClient>(o), relayHost,
        [this](const vipRouteService& s) { return authority->routes.get() == &s; });
  }
  vipRouteService& routes() { return *authority->routes; }

  static void expectCode(const Error& err, const std::string& code) {
    const apiError* e = findApiError(err);
    ASSERT_NE(e, nullptr) << err.message();
    EXPECT_EQ(e->Status, 409);
    EXPECT_EQ(e->Code, code);
  }
  template <class T>
  static void expectCode(const Result<T>& r, const std::string& code) {
    ASSERT_FALSE(r);
    expectCode(r.error(), code);
  }

  int64_t revision() {
    std::lock_guard lock(authority->mu);
    return routes().revisionLocked();
  }

  testing::TempDir root;
  std::unique_ptr<Store> store;
  std::unique_ptr<Authority> authority;
  std::unique_ptr<LoopbackServer> server;
  std::mutex mu;
  std::vector<std::string> targets;
};

TEST_F(VIPRouteServiceTest, SelectionsNeedTheCurrentRevisionAndACatalogLine) {
  serve([](HttpExchange& ex) { ex.respond(200, twoLines); });
  build();
  const Context bg;
  auto fresh = routes().read();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(json::write(json::toValue(*fresh)),
            R"({"mode":"ordinary","lineId":"","revision":0,"sessionOnly":true,"scope":"new-ordinary-socks5-starts",)"
            R"("effect":"next-start"})");

  auto ordinary = routes().selectMode(bg, "ordinary", "", 0);
  ASSERT_TRUE(ordinary) << ordinary.error().message();
  EXPECT_EQ(ordinary->revision, 1);
  expectCode(routes().selectMode(bg, "ordinary", "", 0), "vip_route_unconfirmed");

  auto vip = routes().selectMode(bg, "vip", "vip-tokyo", 1);
  ASSERT_TRUE(vip) << vip.error().message();
  EXPECT_EQ(vip->mode, "vip");
  EXPECT_EQ(vip->lineId, "vip-tokyo");
  EXPECT_EQ(vip->revision, 2);
  {
    std::lock_guard lock(authority->mu);
    EXPECT_EQ(routes().nodeLocked().host, "tokyo.relay.example");
  }
  // A well-formed line the catalog lacks changes nothing.
  expectCode(routes().selectMode(bg, "vip", "vip-osaka", 2), "vip_route_conflict");
  EXPECT_EQ(revision(), 2);

  for (const auto& [mode, line, rev] : std::vector<std::tuple<std::string, std::string, int64_t>>{
           {"ordinary", "vip-tokyo", 2}, {"vip", "vip-", 2}, {"vip", "vip-tokyo-", 2}, {"vip", "", 2},
           {"VIP", "vip-tokyo", 2}, {"ordinary", "", -1}, {"ordinary", "", 2147483647}}) {
    SCOPED_TRACE(mode + " " + line + " " + std::to_string(rev));
    expectCode(routes().selectMode(bg, mode, line, rev), "vip_route_unconfirmed");
  }
  EXPECT_EQ(revision(), 2);

  auto listed = routes().lines(bg);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(json::write(json::toValue(*listed)),
            R"({"scope":"session-vip-lines","lines":[{"id":"vip-tokyo","name":"东京"},{"id":"vip-dns1","name":"DNS"}]})");
  std::lock_guard lock(mu);
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets.front(), "GET /api/desktop/vip-lines-v2?relayPort=9988");
}

TEST_F(VIPRouteServiceTest, EveryFaultOfTheAccountServiceIsUnconfirmed) {
  std::atomic<int> mode{0};
  serve([&](HttpExchange& ex) {
    switch (mode.load()) {
      case 0: ex.respond(302, "", {{"Location", "https://accounts.test/elsewhere"}}); break;
      case 1: ex.respond(500, twoLines); break;
      case 2: ex.respond(200, twoLines + std::string(16384, ' ')); break;
      case 3: ex.respond(200, R"({"version":2,"scope":"ordinary-socks5-relay","lines":[{"id":"vip-x"}]})"); break;
    }
  });
  build();
  for (int m = 0; m < 4; ++m) {
    SCOPED_TRACE(m);
    mode = m;
    expectCode(routes().lines(Context()), "vip_route_unconfirmed");
    expectCode(routes().selectMode(Context(), "vip", "vip-tokyo", 0), "vip_route_unconfirmed");
  }
  EXPECT_EQ(revision(), 0);

  // A certificate for another name is no account service.
  server = LoopbackServer::startHttp({.tls = TrustTestCA::ca->issue("other", {"other.test"}, {})},
                                     [](HttpExchange& ex) { ex.respond(200, twoLines); });
  build();
  expectCode(routes().lines(Context()), "vip_route_unconfirmed");

  // Without an account service the catalog is never read, but the ordinary route stays selectable.
  authority->routes = std::make_shared<vipRouteService>(
      *authority, *store, std::make_shared<const accountClient>(accountClient::Options{}), relayHost,
      [this](const vipRouteService& s) { return authority->routes.get() == &s; });
  expectCode(routes().lines(Context()), "vip_route_unconfirmed");
  expectCode(routes().selectMode(Context(), "vip", "vip-tokyo", 0), "vip_route_unconfirmed");
  EXPECT_TRUE(routes().selectMode(Context(), "ordinary", "", 0));
}

TEST_F(VIPRouteServiceTest, CloseRefusesNewRequestsAndCancelsThoseInFlight) {
  Latch release;
  std::atomic<bool> arrived{false};
  serve([&](HttpExchange& ex) {
    arrived = true;
    release.waitFor(30s);
    ex.respond(200, twoLines);
  });
  build();
  auto admitted = routes().begin(Context());
  ASSERT_TRUE(admitted);
  Result<vipPublicCatalog> listed = fail("not run");
  std::thread inFlight([&] { listed = routes().lines(admitted->ctx); });
  while (!arrived) std::this_thread::sleep_for(1ms);

  std::shared_ptr<Latch> done = routes().close();
  inFlight.join();  // the close cancelled its token: it does not wait for the account service
  release.trigger();
  expectCode(listed, "vip_route_unconfirmed");
  EXPECT_FALSE(done->triggered());
  admitted->finish();
  EXPECT_TRUE(done->waitFor(5s));
  EXPECT_EQ(routes().close(), done);

  EXPECT_FALSE(routes().active());
  expectCode(routes().begin(Context()), "vip_route_unconfirmed");
  expectCode(routes().read(), "vip_route_unconfirmed");
}

TEST_F(VIPRouteServiceTest, AClosingManagerOrAReplacedServiceIsNotServed) {
  serve([](HttpExchange& ex) { ex.respond(200, twoLines); });
  build();
  std::shared_ptr<vipRouteService> old = authority->routes;
  build();
  expectCode(old->read(), "vip_route_unconfirmed");
  expectCode(old->selectMode(Context(), "ordinary", "", 0), "vip_route_unconfirmed");
  {
    std::lock_guard lock(authority->mu);
    authority->closing = true;
  }
  expectCode(routes().read(), "vip_route_unconfirmed");
  expectCode(routes().lines(Context()), "vip_route_unconfirmed");
}

}  // namespace
}  // namespace halvestra
