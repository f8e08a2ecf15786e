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
#include "internal/proxytunnel/tcp.h"
#include "tests/support/addressed_conn.h"
#include "tests/support/proxy_servers.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "core/store_test_support.h"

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

class VIPRouteServiceTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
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
  // The handler may still run on the server's thread after the test body has left (a retried
  // request, a late answer), so what it waits on lives as long as the handler.
  auto release = std::make_shared<Latch>();
  auto arrived = std::make_shared<std::atomic<bool>>(false);
  serve([release, arrived](HttpExchange& ex) {
    *arrived = true;
    release->waitFor(30s);
    ex.respond(200, twoLines);
  });
  build();
  auto admitted = routes().begin(Context());
  ASSERT_TRUE(admitted);
  Result<vipPublicCatalog> listed = fail("not run");
  std::thread inFlight([&] { listed = routes().lines(admitted->ctx); });
  while (!*arrived) std::this_thread::sleep_for(1ms);

  std::shared_ptr<Latch> done = routes().close();
  inFlight.join();  // the close cancelled its token: it does not wait for the account service
  release->trigger();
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

// A TCP connection to the loopback relay node that reports the public address the test pretended
// to dial, as the relay hop checks it.
using testing::AddressedConn;

// A start in "vip" mode: the profile's SOCKS5 proxy reached through the line's relay node with a
// credential the account service issued for that line and target.
class VIPBindTest : public VIPRouteServiceTest {
 protected:
  void SetUp() override {
    VIPRouteServiceTest::SetUp();
    echo = testing::startEchoServer();
    socks = testing::startSocks5Server({.user = "u", .password = "p"});
    node = testing::startRelayNode(TrustTestCA::ca->issue("relay-node", {"tokyo.relay.example"}, {}),
                                   {.accept = [](const std::string& t) { return t.starts_with("tok-"); }});
    serve([this](HttpExchange& ex) {
      std::lock_guard lock(mu);
      if (ex.method != "POST" || ex.target != "/api/desktop/vip-relay-authorizations") return void(ex.respond(404, ""));
      authorizations.push_back(ex.body);
      const std::string reply = authReply.empty()
                                    ? R"({"token":"tok-)" + std::to_string(authorizations.size()) +
                                          R"(-0123456789abcdef","expiresInSeconds":60})"
                                    : authReply;
      ex.respond(authStatus, reply);
    });
    build();
  }

  vipRouteSnapshot snapshot() {
    return {authority->routes, "vip", 1, {"vip-tokyo", "东京", "tokyo.relay.example", 443, 3}};
  }
  RuntimeProxy proxy(std::string scheme = "SOCKS5", std::string host = "127.0.0.1") {
    RuntimeProxy p;
    p.proxy.scheme = std::move(scheme);
    p.proxy.host = std::move(host);
    p.proxy.port = socks->port();
    p.username = SecureBuffer::fromText("u");
    p.password = SecureBuffer::fromText("p");
    return p;
  }

  std::unique_ptr<LoopbackServer> echo, socks;
  testing::RelayNode node;
  std::vector<std::string> authorizations;
  int authStatus = 200;
  std::string authReply;
};

TEST_F(VIPBindTest, TheStartReachesItsSocksProxyThroughTheLineWithAFreshCredentialPerConnection) {
  auto c = snapshot().bind(Context::background(), proxy());
  ASSERT_TRUE(c) << c.error().message();
  const std::string target = "127.0.0.1:" + std::to_string(socks->port());
  EXPECT_EQ(c->Scheme, "socks5");
  EXPECT_EQ(c->Host, "127.0.0.1");
  EXPECT_EQ(c->Port, socks->port());
  EXPECT_EQ(c->Timeout, std::chrono::seconds(8));
  ASSERT_TRUE(c->Relay);
  EXPECT_EQ(c->Relay->Host, "tokyo.relay.example");
  EXPECT_EQ(c->Relay->Port, 443);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(authorizations.size(), 1u);
    EXPECT_EQ(authorizations[0], R"({"lineId":"vip-tokyo","lineRevision":3,"target":")" + target + R"("})");
  }

  // The node's name resolves (through the seam) to a public address whose dial reaches the
  // loopback node.
  c->Relay->Resolve = [](const Context&, const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"11.0.0.1"};
  };
  c->Relay->DialTCP = [this](const Context& ctx, const std::string& ip, uint16_t port,
                             proxytunnel::Clock::duration limit) -> Result<proxytunnel::ConnPtr> {
    auto conn = proxytunnel::dialTCPAddress(ctx, "127.0.0.1", node.server->port(), limit);
    if (!conn) return fail(conn.error());
    return proxytunnel::ConnPtr(std::make_shared<AddressedConn>(*conn, proxytunnel::joinHostPort(ip, port)));
  };
  auto d = proxytunnel::NewDialer(*c);
  ASSERT_TRUE(d) << d.error().message();
  auto t = d->DialContext(Context::background(), "tcp", "127.0.0.1:" + std::to_string(echo->port()));
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE((*t)->write("relayed"));
  std::vector<uint8_t> buf(64);
  auto n = (*t)->read(buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), "relayed");
  EXPECT_TRUE((*t)->close());
  ASSERT_EQ(node.received().size(), 1u);
  EXPECT_EQ(node.received()[0], "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                                    "\r\nProxy-Authorization: Bearer tok-2-0123456789abcdef\r\n\r\n");
}

TEST_F(VIPBindTest, AStartTheRouteCannotBindIsUnconfirmedAndNeverOrdinary) {
  struct Case {
    std::string name;
    std::function<void(vipRouteSnapshot&, RuntimeProxy&)> change;
    int status = 200;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"ordinary snapshot", [](vipRouteSnapshot& s, RuntimeProxy&) { s.mode = "ordinary"; }},
      {"no service", [](vipRouteSnapshot& s, RuntimeProxy&) { s.service.reset(); }},
      {"http proxy", [](vipRouteSnapshot&, RuntimeProxy& p) { p.proxy.scheme = "http"; }},
      {"https proxy", [](vipRouteSnapshot&, RuntimeProxy& p) { p.proxy.scheme = "https"; }},
      {"line host with a capital", [](vipRouteSnapshot& s, RuntimeProxy&) { s.line.host = "Tokyo.relay.example"; }},
      {"proxy host with an underscore", [](vipRouteSnapshot&, RuntimeProxy& p) { p.proxy.host = "bad_host.example"; }},
      {"authorization refused", nullptr, 503, R"({"token":"tok-0123456789abcdef","expiresInSeconds":60})"},
      {"token with a line break", nullptr, 200, R"({"token":"tok-0123456789\r\nX: y","expiresInSeconds":60})"},
      {"token too short", nullptr, 200, R"({"token":"tok-1","expiresInSeconds":60})"},
      {"no lifetime", nullptr, 200, R"({"token":"tok-0123456789abcdef","expiresInSeconds":0})"},
      {"extra member", nullptr, 200, R"({"token":"tok-0123456789abcdef","expiresInSeconds":60,"x":1})"},
      {"not json", nullptr, 200, "tok-0123456789abcdef"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      std::lock_guard lock(mu);
      authStatus = k.status;
      authReply = k.reply;
    }
    auto s = snapshot();
    auto p = proxy();
    if (k.change) k.change(s, p);
    auto c = s.bind(Context::background(), p);
    expectCode(c, "vip_route_unconfirmed");
  }
  // A token that already ended asks nothing of the node.
  {
    std::lock_guard lock(mu);
    authStatus = 200;
    authReply.clear();
  }
  auto [ended, cancel] = withCancel(Context::background());
  cancel();
  expectCode(snapshot().bind(ended, proxy()), "vip_route_unconfirmed");
  EXPECT_TRUE(node.received().empty());

  // Without an account service no start is ever bound.
  authority->routes = std::make_shared<vipRouteService>(
      *authority, *store, std::make_shared<const accountClient>(accountClient::Options{}), relayHost,
      [this](const vipRouteService& s) { return authority->routes.get() == &s; });
  expectCode(snapshot().bind(Context::background(), proxy()), "vip_route_unconfirmed");
}

}  // namespace
}  // namespace halvestra
