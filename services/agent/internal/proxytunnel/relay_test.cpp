/*
 * Tests the relay hop against three loopback servers: an echo server, a SOCKS5 proxy and a TLS
 * relay node. The seams of the relay configuration pretend that the node's name resolves to chosen
 * addresses and lead the dial to the loopback node, so the address rule is exercised without
 * leaving the machine. Tests change the fixture's fields and the lambdas read them at call time;
 * the counters and the node's record of requests then show which steps were reached. Some tests go
 * through the whole dialer, others call connect or dialPublicRelayNode alone.
 */
#include "internal/proxytunnel/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/proxytunnel/dialer.h"
#include "internal/proxytunnel/tcp.h"
#include "tests/support/addressed_conn.h"
#include "tests/support/proxy_servers.h"
#include "tests/support/test_ca.h"

namespace halvestra::proxytunnel {
namespace {

using namespace std::chrono_literals;

TEST(RelayHop, PublicAddressRule) {
  struct Case {
    const char* addr;
    bool ok;
  } cases[] = {
      {"11.0.0.1", true},
      {"2600::1", true},
      {"2a00:1450::1", true},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"192.168.1.1", false},
      {"127.0.0.1", false},
      {"0.1.2.3", false},
      {"100.64.0.1", false},
      {"169.254.1.1", false},
      {"192.0.0.9", false},
      {"192.0.2.1", false},
      {"192.88.99.1", false},
      {"198.18.0.1", false},
      {"198.51.100.1", false},
      {"203.0.113.7", false},
      {"224.0.0.1", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"::11.0.0.1", false},
      {"::ffff:11.0.0.1", false},
      {"64:ff9b::1", false},
      {"64:ff9b:1::1", false},
      {"100::1", false},
      {"2001::1", false},
      {"2001:db8::1", false},
      {"2002::1", false},
      {"fc00::1", false},
      {"fd12::1", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"3fff::1", true},
      {"4000::1", false},
      {"fe80::1%eth0", false},
      {"relay.example", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(publicRelayAddress(c.addr), c.ok) << c.addr;
}

// A TCP connection to the loopback relay node that reports itself as connected to the public
// address the test pretended to dial, and can be made to fail its close.
using testing::AddressedConn;

// The lambdas made by relay() capture this, so a configuration must not be used after its fixture
// is gone.
class RelayHopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& ca = testing::processTestCA();
    echo = testing::startEchoServer();
    socks = testing::startSocks5Server({.user = "u", .password = "p"});
    nodeCert = ca.issue("relay-node", {"relay.test"}, {});
    startNode({});
  }

  void startNode(testing::RelayNodeOptions o) {
    // The default node accepts credentials that begin with "tok", so overlong or broken variants
    // of it are left to the checks in establish.
    if (!o.accept) o.accept = [](const std::string& t) { return t.rfind("tok", 0) == 0; };
    // Replaces the running node; the dial seam asks for the port when it is called, so later dials
    // reach the new one.
    node = testing::startRelayNode(nodeCert, std::move(o));
  }

  // The relay configuration: the node's name resolves (through the seam) to addresses, and a
  // dial of the first address reaches the loopback node.
  RelayConfig relay() {
    RelayConfig r;
    r.Host = "relay.test";
    r.Port = 443;
    r.Authorize = [this](const Context&) -> Result<RelayAuthorization> {
      return RelayAuthorization{SecureBuffer::fromText(token),
                                [this](const Context&) -> Result<void> {
                                  // Counts from 1, so failValidationAt = 0 never matches and 2
                                  // fails the second confirmation.
                                  int n = ++validations;
                                  if (failValidationAt == n) return fail("credential withdrawn");
                                  return {};
                                }};
    };
    r.Resolve = [this](const Context&,
                       const std::string& host) -> Result<std::vector<std::string>> {
      resolvedName = host;
      return addresses;
    };
    r.DialTCP = [this](const Context& ctx, const std::string& ip, uint16_t port,
                       Clock::duration limit) -> Result<ConnPtr> {
      ++dials;
      // Recorded before the real dial, which goes to the loopback node whatever address was asked
      // for.
      dialled = joinHostPort(ip, port);
      auto c = dialTCPAddress(ctx, "127.0.0.1", node.server->port(), limit);
      if (!c) return fail(c.error());
      if (!reportDialledAddress) return ConnPtr(*c);
      return ConnPtr(std::make_shared<AddressedConn>(*c, dialled, failClose));
    };
    return r;
  }

  Config config() {
    Config c;
    c.Scheme = "socks5";
    c.Host = "127.0.0.1";
    c.Port = socks->port();
    c.Username = SecureBuffer::fromText("u");
    c.Password = SecureBuffer::fromText("p");
    c.Timeout = 8s;
    c.Relay = relay();
    return c;
  }

  std::string echoAddress() const { return "127.0.0.1:" + std::to_string(echo->port()); }
  std::string upstream() const { return "127.0.0.1:" + std::to_string(socks->port()); }

  Result<std::shared_ptr<authorizedRelayConn>> connectOnce() {
    auto [ctx, cancel] = withTimeout(Context::background(), 8s);
    auto r = relay().connect(ctx, upstream(), 8s);
    // Cancelling after connect has returned does not close the connection: establish has already
    // marked its watch finished.
    cancel();
    return r;
  }

  std::unique_ptr<testing::LoopbackServer> echo, socks;
  testing::TlsFiles nodeCert;
  testing::RelayNode node;
  std::vector<std::string> addresses = {"11.0.0.1"};
  std::string token = "tok-1";
  std::atomic<int> validations{0};
  int failValidationAt = 0;
  std::atomic<int> dials{0};
  std::string dialled, resolvedName;
  // This flag and failClose are read when a connection is dialled, so they must be set before
  // connectOnce or DialContext.
  bool reportDialledAddress = true;
  bool failClose = false;
};

TEST_F(RelayHopTest, TunnelGoesThroughTheNodeAndTheSocksProxyWithTwoConfirmations) {
  auto d = NewDialer(config());
  ASSERT_TRUE(d);
  auto t = d->DialContext(Context::background(), "tcp", echoAddress());
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE((*t)->write("relayed"));
  std::vector<uint8_t> buf(64);
  auto n = (*t)->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), "relayed");
  // One confirmation follows the node's reply, the other the SOCKS5 handshake.
  EXPECT_EQ(validations.load(), 2);
  EXPECT_EQ(resolvedName, "relay.test");
  EXPECT_EQ(dialled, "11.0.0.1:443");
  // One entry means one CONNECT; its text is compared in full, so a change in header order or
  // spacing shows here.
  ASSERT_EQ(node.received().size(), 1u);
  EXPECT_EQ(node.received()[0], "CONNECT " + upstream() + " HTTP/1.1\r\nHost: " + upstream() +
                                    "\r\nProxy-Authorization: Bearer tok-1\r\n\r\n");
  EXPECT_TRUE((*t)->close());
}

TEST_F(RelayHopTest, NodeAddressesMustAllBePublicAndAtMostSixteen) {
  struct Case {
    const char* name;
    std::vector<std::string> addrs;
    bool ok;
  } cases[] = {
      {"sixteen public",
       [] {
         std::vector<std::string> v;
         for (int i = 1; i <= 16; ++i) v.push_back("11.0.0." + std::to_string(i));
         return v;
       }(),
       true},
      {"seventeen",
       [] {
         std::vector<std::string> v;
         for (int i = 1; i <= 17; ++i) v.push_back("11.0.0." + std::to_string(i));
         return v;
       }(),
       false},
      {"public and private", {"11.0.0.1", "10.0.0.1"}, false},
      {"public and documentation", {"11.0.0.1", "192.0.2.10"}, false},
      {"unique local IPv6", {"fc00::5"}, false},
      {"none", {}, false},
      {"public IPv6", {"2600::7"}, true},
  };
  for (const Case& c : cases) {
    // The resolver lambda reads addresses when called, so this sets the answer for the dial below.
    addresses = c.addrs;
    dials = 0;
    auto [ctx, cancel] = withTimeout(Context::background(), 8s);
    auto conn = dialPublicRelayNode(ctx, "relay.test", 443, 8s, relay());
    cancel();
    EXPECT_EQ(conn.has_value(), c.ok) << c.name;
    // A refused case must leave the counter at 0, which shows that the addresses are judged before
    // a connection is made.
    EXPECT_EQ(dials.load(), c.ok ? 1 : 0) << c.name;
    if (c.ok) {
      EXPECT_EQ(dialled, joinHostPort(c.addrs.front(), 443)) << c.name;
      (void)(*conn)->close();
    } else {
      EXPECT_TRUE(isError(conn.error(), invalidProxyConfiguration())) << c.name;
    }
  }
  // A node named by an IP literal is accepted as configuration but never dialled.
  RelayConfig literal = relay();
  literal.Host = "11.0.0.1";
  auto [ctx, cancel] = withTimeout(Context::background(), 8s);
  dials = 0;
  auto conn = dialPublicRelayNode(ctx, literal.Host, 443, 8s, literal);
  cancel();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(isError(conn.error(), invalidProxyConfiguration()));
  EXPECT_EQ(dials.load(), 0);
  // Through the dialer the same refusal is a failed connection.
  Config cfg = config();
  cfg.Relay->Host = "11.0.0.1";
  // NewDialer accepts this configuration; the refusal comes from the dial.
  auto t = NewDialer(cfg)->DialContext(Context::background(), "tcp", echoAddress());
  ASSERT_FALSE(t);
  EXPECT_TRUE(isError(t.error(), upstreamConnectionFailed()));
}

TEST_F(RelayHopTest, ARemoteAddressOtherThanTheDialledOneIsRefused) {
  reportDialledAddress = false;  // the connection says 127.0.0.1, not 11.0.0.1
  auto r = connectOnce();
  ASSERT_FALSE(r);
  EXPECT_TRUE(isError(r.error(), invalidProxyConfiguration()));
  // The connection is dropped before TLS starts, so the node records no request.
  EXPECT_TRUE(node.received().empty());
}

// In the case of the overlong line, the padded header has 7 + 4100 + 2 = 4109 bytes, so the
// 4096-byte buffer fills before its LF.
TEST_F(RelayHopTest, NodeRepliesOtherThanAPlain200AreRefused) {
  struct Case {
    const char* name;
    std::string reply;
    bool ok;
  } cases[] = {
      {"200", "HTTP/1.1 200 OK\r\n\r\n", true},
      {"200 with an empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"201", "HTTP/1.1 201 Created\r\n\r\n", false},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", false},
      {"200 with a body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false},
      {"200 chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"200 encoded", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n", false},
      {"line over 4096 bytes", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(4100, 'a') + "\r\n\r\n",
       false},
      {"reply over 16384 bytes",
       "HTTP/1.1 200 OK\r\n" +
           [] {
             // Each line has 7 + 1000 + 2 = 1009 bytes, well under the 4096 a line may have, so
             // the total is what fails: after the 17-byte status line, 16 lines make 16161 and the
             // 17th makes 17170, over 16384.
             std::string s;
             while (s.size() < 17000) s += "X-Pad: " + std::string(1000, 'a') + "\r\n";
             return s + "\r\n";
           }(),
       false},
  };
  for (const Case& c : cases) {
    startNode({.reply = c.reply});
    auto r = connectOnce();
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_TRUE(isError(r.error(), upstreamConnectionFailed()))
          << c.name << ": " << r.error().message();
    }
    if (r) (void)(*r)->close();
  }
}

// The long tokens are 3 + 4093 = 4096 and 3 + 4094 = 4097 bytes, on either side of the limit. The
// explicit length 4 keeps the NUL, at which a conversion from a plain literal would stop.
TEST_F(RelayHopTest, CredentialRulesAreCheckedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::string token;
    bool ok;
  } cases[] = {
      {"4096 bytes", "tok" + std::string(4093, 'x'), true},
      {"4097 bytes", "tok" + std::string(4094, 'x'), false},
      {"empty", "", false},
      {"with a line break", "tok\r\nX-Evil: 1", false},
      {"with NUL", std::string("tok\0", 4), false},
  };
  for (const Case& c : cases) {
    startNode({});
    token = c.token;
    auto r = connectOnce();
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      ASSERT_EQ(node.received().size(), 1u);
      EXPECT_NE(node.received()[0].find("Bearer " + c.token + "\r\n"), std::string::npos);
      (void)(*r)->close();
    } else {
      EXPECT_TRUE(isError(r.error(), upstreamAuthenticationFailed())) << c.name;
      // An empty record tells a refusal made before sending from one made by the node.
      EXPECT_TRUE(node.received().empty()) << c.name;
    }
  }

  // An authorisation without its confirmation is no authorisation.
  RelayConfig noValidate = relay();
  noValidate.Authorize = [](const Context&) -> Result<RelayAuthorization> {
    return RelayAuthorization{SecureBuffer::fromText("tok"), nullptr};
  };
  auto [ctx, cancel] = withTimeout(Context::background(), 8s);
  auto r = noValidate.connect(ctx, upstream(), 8s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isError(r.error(), upstreamAuthenticationFailed()));

  // The other way to give a credential: Token with its own Validate.
  RelayConfig byToken = relay();
  // Must be cleared, as establish looks at Authorize first and would ignore Token.
  byToken.Authorize = nullptr;
  byToken.Token = [](const Context&) -> Result<SecureBuffer> {
    return SecureBuffer::fromText("tok-2");
  };
  int confirmed = 0;
  byToken.Validate = [&](const Context&) -> Result<void> {
    ++confirmed;
    return {};
  };
  auto t = byToken.connect(ctx, upstream(), 8s);
  ASSERT_TRUE(t) << t.error().message();
  // connect makes the first confirmation only; the second belongs to the dialer.
  EXPECT_EQ(confirmed, 1);
  (void)(*t)->close();
  cancel();
}

TEST_F(RelayHopTest, AConfirmationWithdrawnAfterTheSocksHandshakeFailsTheDialAndClosesTheRelay) {
  // The first confirmation passes and the second fails, so the SOCKS5 handshake is already done
  // when the tunnel is given up.
  failValidationAt = 2;
  auto t = NewDialer(config())->DialContext(Context::background(), "tcp", echoAddress());
  ASSERT_FALSE(t);
  EXPECT_TRUE(isError(t.error(), upstreamConnectionFailed()));
  EXPECT_EQ(validations.load(), 2);
  // The node sees its connection go away.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The node may notice the close a little later, so the count is polled, for at most 10 seconds.
  while (node.server->connectionsOpen() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(node.server->connectionsOpen(), 0);
}

TEST_F(RelayHopTest, ClosingARelayConnectionReportsTheSameOutcomeEveryTime) {
  auto clean = connectOnce();
  ASSERT_TRUE(clean);
  EXPECT_TRUE((*clean)->close());
  EXPECT_TRUE((*clean)->close());

  // The clean connection above was dialled before this, so only the next one fails its close.
  failClose = true;
  auto failing = connectOnce();
  ASSERT_TRUE(failing);
  auto first = (*failing)->close();
  auto second = (*failing)->close();
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error().message(), "close: input/output error");
  // The second call returns the stored error instead of closing again.
  EXPECT_TRUE(second.error().sameAs(first.error()));
}

}  // namespace
}  // namespace halvestra::proxytunnel
