/*
 * Runs the probe against real loopback servers: a TLS lookup service whose reply each test
 * scripts, a SOCKS5 proxy, HTTP and HTTPS proxies, and a relay node. The fixture starts the lookup
 * and the SOCKS5 proxy anew for each test, and run() sends a probe from one to the other. The
 * tests check the outcome and its exact message, and also what the servers saw: how many
 * connections arrived, and that they were closed again. Latches and short limits make the timeout
 * cases quick.
 */
#include "proxyprobe/proxy_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/ids.h"
#include "internal/base/sync.h"
#include "internal/proxytunnel/tcp.h"
#include "tests/support/addressed_conn.h"
#include "tests/support/loopback_server.h"
#include "tests/support/proxy_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace halvestra {
namespace {

using namespace std::chrono_literals;
using proxytunnel::Config;
using testing::HttpExchange;
using testing::LoopbackServer;

Config socksConfig(uint16_t port) {
  Config c;
  c.Scheme = "socks5";
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Timeout = 8s;
  return c;
}

// Waits (bounded) until a server has no connection open any more.
bool drained(const LoopbackServer& s) {
  // A server may notice a close slightly after the client made it, so the count is polled; false
  // after 10 s lets the caller's check fail instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (s.connectionsOpen() > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class ProxyProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    ca = &testing::processTestCA();
    socks = testing::startSocks5Server({});
    lookupCert = ca->issue("lookup", {}, {"127.0.0.1"});
    startLookup([](HttpExchange& ex) { ex.respond(200, R"({"ip":"203.0.113.7"})"); });
  }

  // Replaces the lookup server and with it the port, so lookupURL() has to be read after this
  // call.
  void startLookup(testing::LoopbackServer::HttpHandler h) {
    lookup = LoopbackServer::startHttp({.tls = lookupCert}, std::move(h));
  }
  std::string lookupURL() const { return "https://127.0.0.1:" + std::to_string(lookup->port()); }

  ProxyTest run(const Config& cfg) {
    // Only an input or close error makes this check fail; a failed probe is still a value. In that
    // case a default result is returned, so the caller's loop can go on.
    auto r = testProxyConfig(Context::background(), cfg, lookupURL());
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : ProxyTest{};
  }

  const testing::TestCA* ca = nullptr;
  testing::TlsFiles lookupCert;
  std::unique_ptr<LoopbackServer> socks, lookup;
};

TEST_F(ProxyProbe, LookupRepliesAndTheirOutcomes) {
  // The JSON text is 20 bytes long and 1004 spaces fill it up to the limit. The spaces after the
  // value do not disturb decoding, so only the length is under test.
  const std::string exactly1024 = [] {
    std::string s = R"({"ip":"203.0.113.7"})";
    return s + std::string(1024 - s.size(), ' ');
  }();
  struct Case {
    const char* name;
    std::function<void(HttpExchange&)> reply;
    bool ok;
    std::string message;
    std::string exitIp;
  } cases[] = {
      {"address beside other members",
       [](HttpExchange& ex) { ex.respond(200, R"({"country":"ZZ","ip":"203.0.113.7","asn":1})"); },
       true, "已通过所选代理访问 HTTPS 出口检测服务", "203.0.113.7"},
      {"IPv6 kept as written",
       [](HttpExchange& ex) { ex.respond(200, R"({"ip":"2001:DB8:0::5"})"); }, true,
       "已通过所选代理访问 HTTPS 出口检测服务", "2001:DB8:0::5"},
      {"chunked",
       [](HttpExchange& ex) {
         ex.write(
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
             "chunked\r\n\r\n8\r\n{\"ip\":\"1\r\nc\r\n0.20.30.40\"}\r\n0\r\n\r\n");
       },
       true, "已通过所选代理访问 HTTPS 出口检测服务", "10.20.30.40"},
      {"exactly 1024 bytes", [&](HttpExchange& ex) { ex.respond(200, exactly1024); }, true,
       "已通过所选代理访问 HTTPS 出口检测服务", "203.0.113.7"},
      {"1025 bytes", [&](HttpExchange& ex) { ex.respond(200, exactly1024 + " "); }, false,
       "代理出口检测失败（HTTP 200）", ""},
      {"301 is not followed",
       [](HttpExchange& ex) {
         // Following this would lead to another port; the expected message shows that the 301
         // itself was taken as the answer.
         ex.respond(301, "", {{"Location", "https://127.0.0.1:1/"}});
       },
       false, "代理出口检测失败（HTTP 301）", ""},
      {"302 is not followed",
       [](HttpExchange& ex) {
         // The body would pass with a 200, so this case fails on its status alone.
         ex.respond(302, R"({"ip":"203.0.113.7"})", {{"Location", "/elsewhere"}});
       },
       false, "代理出口检测失败（HTTP 302）", ""},
      {"500", [](HttpExchange& ex) { ex.respond(500, R"({"ip":"203.0.113.7"})"); }, false,
       "代理出口检测失败（HTTP 500）", ""},
      {"body cut short",
       [](HttpExchange& ex) {
         // Six of the 50 announced bytes arrive before the connection closes. The header was
         // complete, so the message carries the status 200 and not the exchange failure.
         ex.write("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"ip\":");
         ex.close = true;
       },
       false, "代理出口检测失败（HTTP 200）", ""},
      {"no ip", [](HttpExchange& ex) { ex.respond(200, R"({"addr":"203.0.113.7"})"); }, false,
       "出口检测响应无效", ""},
      {"ip as a number", [](HttpExchange& ex) { ex.respond(200, R"({"ip":2030113})"); }, false,
       "出口检测响应无效", ""},
      {"leading space", [](HttpExchange& ex) { ex.respond(200, R"({"ip":" 203.0.113.7"})"); },
       false, "出口检测响应无效", ""},
      {"zone", [](HttpExchange& ex) { ex.respond(200, R"({"ip":"fe80::1%eth0"})"); }, false,
       "出口检测响应无效", ""},
      {"not an address", [](HttpExchange& ex) { ex.respond(200, R"({"ip":"lookup.example"})"); },
       false, "出口检测响应无效", ""},
      {"not JSON", [](HttpExchange& ex) { ex.respond(200, "ip=203.0.113.7"); }, false,
       "出口检测响应无效", ""},
      {"an array", [](HttpExchange& ex) { ex.respond(200, R"(["203.0.113.7"])"); }, false,
       "出口检测响应无效", ""},
  };
  for (const Case& c : cases) {
    std::atomic<int> requests{0};
    std::string target, host;
    // A new lookup per case, so the request count starts from nothing. The handler writes to this
    // round's locals, which is one more reason to see the connections drained before the round
    // ends.
    startLookup([&](HttpExchange& ex) {
      ++requests;
      target = ex.target;
      host = ex.header("Host").value_or("");
      c.reply(ex);
    });
    ProxyTest t = run(socksConfig(socks->port()));
    EXPECT_EQ(t.ok, c.ok) << c.name;
    EXPECT_EQ(t.message, c.message) << c.name;
    EXPECT_EQ(t.exitIp, c.exitIp) << c.name;
    // Exactly one request also shows that no redirect was followed back to this server and nothing
    // was tried again.
    EXPECT_EQ(requests.load(), 1) << c.name;
    EXPECT_EQ(target, "/?format=json") << c.name;
    // The Host header carries the port because the URL spells it out.
    EXPECT_EQ(host, "127.0.0.1:" + std::to_string(lookup->port())) << c.name;
    EXPECT_FALSE(t.checkedAt.empty());
    EXPECT_TRUE(drained(*lookup)) << c.name;
  }
  // A failed test leaves exitIp out of the JSON; latency and time are always there.
  ProxyTest failed{
      .ok = false, .latencyMs = 3, .checkedAt = "2026-01-02T03:04:05Z", .message = "m"};
  EXPECT_EQ(json::write(json::toValue(failed)),
            R"({"ok":false,"latencyMs":3,"checkedAt":"2026-01-02T03:04:05Z","message":"m"})");
}

TEST_F(ProxyProbe, LatencyCoversASlowReplyAndCheckedAtIsTakenFirst) {
  std::chrono::system_clock::time_point asked;
  startLookup([&](HttpExchange& ex) {
    asked = std::chrono::system_clock::now();
    // The delay sits between request and reply, so a latency taken when the request was sent would
    // fall short of the 300 ms checked below.
    std::this_thread::sleep_for(300ms);
    ex.respond(200, R"({"ip":"203.0.113.7"})");
  });
  const auto before = std::chrono::steady_clock::now();
  ProxyTest t = run(socksConfig(socks->port()));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - before);
  ASSERT_TRUE(t.ok) << t.message;
  EXPECT_GE(t.latencyMs, 300);
  // The outer measurement encloses the probe's own, so it is an upper bound.
  EXPECT_LE(t.latencyMs, took.count());
  auto checked = stampTime(t.checkedAt);
  ASSERT_TRUE(checked);
  // checkedAt is set before the dial, so it cannot be later than the moment the lookup received
  // the request.
  EXPECT_LE(*checked, asked);
}

TEST_F(ProxyProbe, EveryExchangeFailureIsOneMessageAndReachesNothingBehindTheProxy) {
  using namespace std::string_literals;
  testing::TempDir dir;
  // Issues certificates that are well formed and name the right host, so only the unknown issuer
  // can make the handshake fail.
  testing::TestCA stranger(dir.path(), "stranger");
  auto tiny = testing::ProxyDaemon::tinyproxy({.user = "t", .password = "pw"});
  // The three TLS fronts lead to the same tinyproxy and differ only in their certificate: a
  // matching one, one for another name, and one from the other authority.
  auto front = testing::startTlsFront(ca->issue("front", {}, {"127.0.0.1"}), tiny->port());
  auto frontOtherName =
      testing::startTlsFront(ca->issue("front2", {"other.test"}, {}), tiny->port());
  auto frontOtherCA =
      testing::startTlsFront(stranger.issue("front3", {}, {"127.0.0.1"}), tiny->port());
  auto authSocks = testing::startSocks5Server({.user = "s", .password = "right"});
  // A proxy that gives one fixed answer. For a reply starting with "HTTP" it first reads the
  // request headers; for any other it plays SOCKS5, reading the 3-byte greeting, accepting without
  // authentication and reading the connect request, so that the reply arrives where the client
  // expects it.
  auto scripted = [](std::string reply) {
    return LoopbackServer::startRaw({}, [reply](testing::Connection& c) {
      if (reply.rfind("HTTP", 0) == 0) {
        if (!c.readHeaders()) return;
      } else {
        if (!c.readExact(3)) return;
        // The s suffix keeps the zero byte; as a plain C string the text would end after the first
        // byte. The SOCKS5 failure reply below needs it for the same reason.
        c.write("\x05\x00"s);
        if (c.readSome().empty()) return;
      }
      c.write(reply);
      // Holds the connection open until the client sends something or closes, so the client fails
      // on the reply and not on an early end of stream.
      c.readSome();
    });
  };
  auto p407 = scripted("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
  auto p403 = scripted("HTTP/1.1 403 Forbidden\r\n\r\n");
  auto p502 = scripted("HTTP/1.1 502 Bad Gateway\r\n\r\n");
  // The header line is never finished, so the client has to give up on its size.
  auto pHuge = scripted("HTTP/1.1 200 OK\r\nX: " + std::string(40000, 'x'));
  auto pSocksFail = scripted("\x05\x01\x00\x01\0\0\0\0\0\0"s);
  auto cfg = [](const char* scheme, uint16_t port, std::string user = "", std::string pass = "") {
    Config c = socksConfig(port);
    c.Scheme = scheme;
    c.Username = SecureBuffer::fromText(user);
    c.Password = SecureBuffer::fromText(pass);
    return c;
  };
  struct Case {
    const char* name;
    Config config;
  } cases[] = {
      {"upstream down", cfg("http", testing::freeLoopbackPort())},
      {"SOCKS5 wrong password", cfg("socks5", authSocks->port(), "s", "wrong")},
      {"HTTPS proxy wrong password", cfg("https", front->port(), "t", "wrong")},
      {"407", cfg("http", p407->port(), "u", "p")},
      {"403", cfg("http", p403->port())},
      {"502", cfg("http", p502->port())},
      {"header past 32768 bytes", cfg("http", pHuge->port())},
      {"SOCKS5 failure reply", cfg("socks5", pSocksFail->port())},
      {"HTTPS proxy certificate for another name", cfg("https", frontOtherName->port(), "t", "pw")},
      {"HTTPS proxy certificate from another CA", cfg("https", frontOtherCA->port(), "t", "pw")},
  };
  for (const Case& c : cases) {
    ProxyTest t = run(c.config);
    EXPECT_FALSE(t.ok) << c.name;
    EXPECT_EQ(t.message, "代理连接、认证或 TLS 检测失败；未回退直连") << c.name;
    EXPECT_TRUE(t.exitIp.empty()) << c.name;
  }
  // Counted on the fixture's lookup over all cases: a fallback to a direct connection would show
  // up here.
  EXPECT_EQ(lookup->connectionsAccepted(), 0);
  // The same HTTPS proxy with the right password reaches the lookup.
  EXPECT_TRUE(run(cfg("https", front->port(), "t", "pw")).ok);

  // A lookup certificate for another name or from another CA.
  for (const testing::TlsFiles& cert : {ca->issue("lookup-other", {"lookup.test"}, {}),
                                        stranger.issue("lookup-stranger", {}, {"127.0.0.1"})}) {
    // The proxy connection succeeds here; the handshake with the lookup fails, first on the name
    // and then on the issuer.
    lookup = LoopbackServer::startHttp(
        {.tls = cert}, [](HttpExchange& ex) { ex.respond(200, R"({"ip":"1.2.3.4"})"); });
    ProxyTest t = run(socksConfig(socks->port()));
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.message, "代理连接、认证或 TLS 检测失败；未回退直连");
  }
}

TEST_F(ProxyProbe, TimeLimitsAndCancellationEndTheExchange) {
  ProbeClient defaults;
  EXPECT_EQ(defaults.tlsHandshakeTimeout, 5s);
  EXPECT_EQ(defaults.timeout, 10s);

  auto dialer = proxytunnel::NewDialer(socksConfig(socks->port()));
  // The dialer has its own 8 s limit, so the 200 ms and 600 ms set here are the ones that end the
  // two cases.
  ProbeClient client{.dial = [d = *dialer](const Context& c, std::string_view n,
                                           std::string_view a) { return d.DialContext(c, n, a); },
                     .tlsHandshakeTimeout = 200ms,
                     .timeout = 600ms};
  // Keeps the handlers of both servers waiting until the test lets them go, so neither ends a
  // connection by itself.
  Latch release;
  // A lookup that accepts but never completes TLS, and one that never replies.
  auto mute = LoopbackServer::startRaw({}, [&](testing::Connection&) { release.wait(); });
  auto silent =
      LoopbackServer::startRaw({.tls = lookupCert}, [&](testing::Connection&) { release.wait(); });
  struct Case {
    const char* name;
    uint16_t port;
    int64_t atLeast;
  } cases[] = {{"TLS never completes", mute->port(), 200}, {"no reply", silent->port(), 600}};
  for (const Case& c : cases) {
    ProxyTest t =
        readProxyTest(Context::background(), client, "https://127.0.0.1:" + std::to_string(c.port),
                      std::chrono::steady_clock::now(), {});
    EXPECT_FALSE(t.ok) << c.name;
    EXPECT_EQ(t.message, "代理连接、认证或 TLS 检测失败；未回退直连") << c.name;
    EXPECT_GE(t.latencyMs, c.atLeast) << c.name;
    // The 5 s of slack allow for a busy machine and still catch a limit that is not applied.
    EXPECT_LT(t.latencyMs, c.atLeast + 5000) << c.name;
  }

  // The caller's token ends the exchange; the test's connections go with it.
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([&, cancel = cancel] {
    while (silent->connectionsOpen() < 1) std::this_thread::yield();
    cancel();
  });
  auto t = testProxyConfig(ctx, socksConfig(socks->port()),
                           "https://127.0.0.1:" + std::to_string(silent->port()));
  canceller.join();
  // A cancelled probe is a failed test and not an error, so the Result still holds a value.
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->ok);
  EXPECT_EQ(t->message, "代理连接、认证或 TLS 检测失败；未回退直连");
  // The handlers must be let go before the servers can be expected to drain.
  release.trigger();
  EXPECT_TRUE(drained(*silent));
  EXPECT_TRUE(drained(*socks));
}

TEST_F(ProxyProbe, WithoutALookupServiceNothingIsDialled) {
  int dials = 0;
  ProbeClient client{.dial = [&](const Context&, std::string_view,
                                 std::string_view) -> Result<proxytunnel::ConnPtr> {
    ++dials;
    // An unwanted dial would give the same message as a refused URL, so only the counter tells
    // them apart.
    return fail("unexpected");
  }};
  ProxyTest t =
      readProxyTest(Context::background(), client, "", std::chrono::steady_clock::now(), {});
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.message, "代理连接、认证或 TLS 检测失败；未回退直连");
  EXPECT_EQ(dials, 0);
  // The same through testProxyConfig(): the dialer is built from a valid configuration but never
  // called, as the proxy's connection count shows.
  auto direct = testProxyConfig(Context::background(), socksConfig(socks->port()), "");
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->ok);
  EXPECT_EQ(socks->connectionsAccepted(), 0);
}

TEST_F(ProxyProbe, AConfigurationTheDialerRefusesIsAnInputError) {
  Config bad = socksConfig(socks->port());
  // A user name without a password is refused when the dialer is built, before a connection
  // exists.
  bad.Username = SecureBuffer::fromText("user-without-password");
  auto r = testProxyConfig(Context::background(), bad, lookupURL());
  ASSERT_FALSE(r);
  const apiError* e = findApiError(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 400);
  EXPECT_EQ(e->Code, "invalid_input");
  EXPECT_EQ(e->Message, "代理配置无效");
  EXPECT_EQ(socks->connectionsAccepted(), 0);

  // The other half checks the conversion of a stored proxy, without running a probe.
  RuntimeProxy stored;
  stored.proxy.scheme = "http";
  stored.proxy.host = "127.0.0.1";
  stored.proxy.port = 3128;
  stored.username = SecureBuffer::fromText("u");
  stored.password = SecureBuffer::fromText("p");
  Config c = proxyTestConfig(stored);
  EXPECT_EQ(c.Timeout, 8s);
  EXPECT_EQ(c.IdleTimeout, 0s);
  EXPECT_EQ(c.MaxConnections, 0);
  EXPECT_EQ(c.Username.view(), "u");
  EXPECT_FALSE(c.Relay);
  EXPECT_FALSE(c.TLS);
}

// ---- The relay path ---------------------------------------------------------------------------

using testing::AddressedConn;

TEST_F(ProxyProbe, TheRelayPathTracksItsConnectionsAndReportsAFailedClose) {
  auto node =
      testing::startRelayNode(ca->issue("relay", {"relay.test"}, {}),
                              {.accept = [](const std::string& t) { return t == "bearer-1"; }});
  // Captured by reference in the dial function below, so changing it affects connections dialled
  // later.
  bool failClose = false;
  std::atomic<int> authorized{0};
  auto relayConfig = [&] {
    Config c = socksConfig(socks->port());
    proxytunnel::RelayConfig r;
    r.Host = "relay.test";
    r.Port = 443;
    // Hands out the one token the node accepts and counts the calls, so the test can tell how many
    // times authorisation was asked for.
    r.Authorize = [&](const Context&) -> Result<proxytunnel::RelayAuthorization> {
      ++authorized;
      return proxytunnel::RelayAuthorization{SecureBuffer::fromText("bearer-1"),
                                             [](const Context&) -> Result<void> { return {}; }};
    };
    r.Resolve = [](const Context&, const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"11.0.0.1"};
    };
    r.DialTCP = [&](const Context& ctx, const std::string& ip, uint16_t port,
                    proxytunnel::Clock::duration limit) -> Result<proxytunnel::ConnPtr> {
      auto conn = proxytunnel::dialTCPAddress(ctx, "127.0.0.1", node.server->port(), limit);
      if (!conn) return fail(conn.error());
      return proxytunnel::ConnPtr(
          std::make_shared<AddressedConn>(*conn, proxytunnel::joinHostPort(ip, port), failClose));
    };
    c.Relay = r;
    return c;
  };
  auto ok = testProxyConfig(Context::background(), relayConfig(), lookupURL());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->ok) << ok->message;
  EXPECT_EQ(ok->exitIp, "203.0.113.7");
  // One probe opens one relay connection, so a second authorisation would mean a second attempt.
  EXPECT_EQ(authorized.load(), 1);
  EXPECT_TRUE(drained(*node.server));

  // The same probe again, now with an inner connection told to fail its close.
  failClose = true;
  auto failed = testProxyConfig(Context::background(), relayConfig(), lookupURL());
  // Unlike a failed exchange, this makes the whole call fail. The error comes from closeAndWait()
  // by way of testVIPProxyConfig(), and its text is that of the connection's own close.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "close: input/output error");
}

}  // namespace
}  // namespace halvestra
