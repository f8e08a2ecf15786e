/*
 * Drives NewDialer, destination and DialContext from the outside, in three stages. Table tests
 * check the validation rules without a network. Scripted loopback servers then answer with fixed
 * bytes, so that a test can compare the exact request and feed in malformed replies. Real proxy
 * programs come last, with an echo server as the destination. An accepted tunnel is shown to work
 * by bytes that come back through it, a refused one by its error kind.
 */
#include "internal/proxytunnel/dialer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "internal/base/sync.h"
#include "tests/support/loopback_server.h"
#include "tests/support/proxy_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace halvestra::proxytunnel {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::LoopbackServer;

// Builds a configuration that passes validation as it stands, so that a test can break one rule at
// a time. Leaving out user and password gives an empty Username, which means no authentication.
Config proxyConfig(std::string scheme, uint16_t port, std::string user = "",
                   std::string password = "") {
  Config c;
  c.Scheme = std::move(scheme);
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Username = SecureBuffer::fromText(user);
  c.Password = SecureBuffer::fromText(password);
  c.Timeout = 8s;
  return c;
}

// Carries exactly one credential source, Authorize. The relay cases start from here and add a
// second source or remove this one, so the refusal comes from that single change. The host need
// not resolve, because NewDialer dials nothing.
RelayConfig someRelay() {
  RelayConfig r;
  r.Host = "relay.example";
  r.Port = 443;
  r.Authorize = [](const Context&) -> Result<RelayAuthorization> {
    return RelayAuthorization{SecureBuffer::fromText("t"),
                              [](const Context&) -> Result<void> { return {}; }};
  };
  return r;
}

// Does a single read of up to 4096 bytes, so a caller may get only part of a message. The end of
// the stream gives an empty string. A failure gives its message in angle brackets, which is not
// empty, so it shows up in the comparison that fails.
std::string readSome(Conn& c) {
  std::vector<uint8_t> buf(4096);
  auto n = c.read(buf);
  if (!n) return "<" + n.error().message() + ">";
  return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
}

// Each case edits a fresh HTTP configuration that is valid before the edit, so the outcome depends
// on the edit alone. Limits are tested on both sides, for example 255 and 256 bytes for the user,
// or 4096 and 4097 connections.
TEST(Dialer, ConfigurationRules) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    bool ok;
  } cases[] = {
      {"capital scheme", [](Config& c) { c.Scheme = "HTTP"; }, true},
      {"socks4", [](Config& c) { c.Scheme = "socks4"; }, false},
      {"host with underscore", [](Config& c) { c.Host = "a_b.example"; }, false},
      {"bracketed host", [](Config& c) { c.Host = "[::1]"; }, false},
      {"IPv6 host", [](Config& c) { c.Host = "::1"; }, true},
      {"port 0", [](Config& c) { c.Port = 0; }, false},
      {"port 65536", [](Config& c) { c.Port = 65536; }, false},
      {"port 65535", [](Config& c) { c.Port = 65535; }, true},
      {"user of 255 bytes",
       [](Config& c) { c.Username = SecureBuffer::fromText(std::string(255, 'u')); }, true},
      {"user of 256 bytes",
       [](Config& c) { c.Username = SecureBuffer::fromText(std::string(256, 'u')); }, false},
      {"password of 256 bytes",
       [](Config& c) {
         // The user has to be set here, since a password without a user is refused by itself and
         // would hide the length check.
         c.Username = SecureBuffer::fromText("u");
         c.Password = SecureBuffer::fromText(std::string(256, 'p'));
       },
       false},
      {"user with LF", [](Config& c) { c.Username = SecureBuffer::fromText("u\nv"); }, false},
      {"password with NUL",
       [](Config& c) {
         c.Username = SecureBuffer::fromText("u");
         // The length of 3 is given because a string built from the bare literal would stop at the
         // NUL and hold just "p", which is valid.
         c.Password = SecureBuffer::fromText(std::string("p\0q", 3));
       },
       false},
      {"password without user", [](Config& c) { c.Password = SecureBuffer::fromText("p"); }, false},
      {"http user without password", [](Config& c) { c.Username = SecureBuffer::fromText("u"); },
       true},
      {"socks5 user without password",
       [](Config& c) {
         // HTTP accepts a user with an empty password, as the case before shows, but SOCKS5 does
         // not.
         c.Scheme = "socks5";
         c.Username = SecureBuffer::fromText("u");
       },
       false},
      {"http user with colon",
       [](Config& c) {
         // Basic authentication joins user and password with a colon, and the first colon ends the
         // user. "u:v" with "p" would be read as user "u" with password "v:p".
         c.Username = SecureBuffer::fromText("u:v");
         c.Password = SecureBuffer::fromText("p");
       },
       false},
      {"https user with colon",
       [](Config& c) {
         c.Scheme = "https";
         c.Username = SecureBuffer::fromText("u:v");
         c.Password = SecureBuffer::fromText("p");
       },
       false},
      {"socks5 user with colon",
       [](Config& c) {
         c.Scheme = "socks5";
         // SOCKS5 sends user and password with a length before each, so a colon in the user is not
         // ambiguous.
         c.Username = SecureBuffer::fromText("u:v");
         c.Password = SecureBuffer::fromText("p");
       },
       true},
      {"4096 connections", [](Config& c) { c.MaxConnections = 4096; }, true},
      {"4097 connections", [](Config& c) { c.MaxConnections = 4097; }, false},
      {"-1 connections", [](Config& c) { c.MaxConnections = -1; }, false},
      {"negative timeout", [](Config& c) { c.Timeout = -1s; }, false},
      {"negative idle timeout", [](Config& c) { c.IdleTimeout = -1s; }, false},
      {"TLS without verification", [](Config& c) { c.TLS = TLSConfig{.InsecureSkipVerify = true}; },
       false},
      {"TLS with a raised minimum", [](Config& c) { c.TLS = TLSConfig{.MinVersion = 0x0304}; },
       true},
      {"relay before an HTTP proxy", [](Config& c) { c.Relay = someRelay(); }, false},
      {"relay before a SOCKS5 proxy",
       [](Config& c) {
         // A relay is accepted before a SOCKS5 proxy only. The refused relay cases below set this
         // scheme too, otherwise they would fail because of "http" and prove nothing about the
         // relay.
         c.Scheme = "socks5";
         c.Relay = someRelay();
       },
       true},
      {"relay named by an IP literal",
       [](Config& c) {
         c.Scheme = "socks5";
         c.Relay = someRelay();
         c.Relay->Host = "203.0.113.9";
       },
       true},
      {"relay with Authorize and Validate",
       [](Config& c) {
         c.Scheme = "socks5";
         c.Relay = someRelay();
         // Authorize is still set by someRelay(), so the relay now has both callbacks, which may
         // not be combined.
         c.Relay->Validate = [](const Context&) -> Result<void> { return {}; };
       },
       false},
      {"relay with Authorize and Token",
       [](Config& c) {
         c.Scheme = "socks5";
         c.Relay = someRelay();
         c.Relay->Token = [](const Context&) -> Result<SecureBuffer> {
           return SecureBuffer::fromText("t");
         };
       },
       false},
      {"relay without a credential",
       [](Config& c) {
         c.Scheme = "socks5";
         c.Relay = someRelay();
         c.Relay->Authorize = nullptr;
       },
       false},
      {"relay with its own certificate check",
       [](Config& c) {
         c.Scheme = "socks5";
         c.Relay = someRelay();
         // The callback reports success and is never run here: the configuration is refused
         // because it carries a certificate check of its own.
         c.Relay->TLS =
             TLSConfig{.VerifyPeerCertificate = [](ssl_st*) -> Result<void> { return {}; }};
       },
       false},
  };
  for (const Case& c : cases) {
    Config cfg = proxyConfig("http", 3128);
    c.edit(cfg);
    auto d = NewDialer(cfg);
    EXPECT_EQ(d.has_value(), c.ok) << c.name;
    if (!d) {
      EXPECT_TRUE(isError(d.error(), invalidProxyConfiguration())) << c.name;
    }
  }
  // Besides the lower-case scheme, this checks which values are filled in: MaxConnections and
  // IdleTimeout were 0 and become 128 and 120 seconds, while the 8 seconds set by proxyConfig
  // stay.
  auto d = NewDialer(proxyConfig("HTTP", 3128));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->config().Scheme, "http");
  EXPECT_EQ(d->config().MaxConnections, 128);
  EXPECT_EQ(d->config().Timeout, 8s);
  EXPECT_EQ(d->config().IdleTimeout, 120s);
  Config zero = proxyConfig("http", 3128);
  zero.Timeout = 0s;
  EXPECT_EQ(NewDialer(zero)->config().Timeout, 15s);
}

// Without brackets "::1:443" could mean port 443 on ::1 or be an address as a whole, so it is
// refused rather than guessed. Brackets around a name or an IPv4 address are refused as well, and
// a zone is not accepted even inside brackets.
TEST(Dialer, DestinationNeedsBracketsForIPv6AndADecimalPort) {
  struct Case {
    const char* address;
    const char* host;  // null: refused
    uint16_t port;
  } cases[] = {
      {"example.com:443", "example.com", 443},
      {"192.0.2.1:80", "192.0.2.1", 80},
      {"[2001:db8::1]:443", "2001:db8::1", 443},
      {"[::ffff:192.0.2.1]:80", "::ffff:192.0.2.1", 80},
      {"host.:65535", "host.", 65535},
      {"::1:443", nullptr, 0},
      {"2001:db8::1:443", nullptr, 0},
      {"[example.com]:443", nullptr, 0},
      {"[192.0.2.1]:443", nullptr, 0},
      {"[fe80::1%eth0]:443", nullptr, 0},
      {"[::1]443", nullptr, 0},
      {"[::1]:", nullptr, 0},
      {"example.com", nullptr, 0},
      {"example.com:", nullptr, 0},
      {"example.com:0", nullptr, 0},
      {"example.com:65536", nullptr, 0},
      {"example.com:+80", nullptr, 0},
      {"example.com:8o", nullptr, 0},
      {"under_score:80", nullptr, 0},
      {":80", nullptr, 0},
  };
  for (const Case& c : cases) {
    auto d = destination(c.address);
    if (c.host == nullptr) {
      EXPECT_FALSE(d) << c.address;
      if (!d) {
        EXPECT_TRUE(isError(d.error(), invalidProxyConfiguration())) << c.address;
      }
    } else {
      // Ends the test at the first address wrongly refused, because the next lines dereference the
      // result.
      ASSERT_TRUE(d) << c.address;
      EXPECT_EQ(d->host, c.host);
      EXPECT_EQ(d->port, c.port);
    }
  }
}

// A proxy that speaks HTTP CONNECT from a script: it keeps the request it received, answers with
// the reply, then echoes.
struct ScriptedHttpProxy {
  std::string reply;
  // Keeps the connection open after the reply, so the dialer has to decide from the bytes it got
  // and cannot lean on the proxy closing.
  bool holdAfterReply = false;
  // Shared between the test and the handler. The handler stores the request before it writes the
  // reply, so the text is complete once a dial has returned a tunnel.
  std::shared_ptr<std::string> request = std::make_shared<std::string>();
  std::shared_ptr<Latch> release = std::make_shared<Latch>();
  std::unique_ptr<LoopbackServer> server;

  // The handler takes copies of reply and holdAfterReply at this point, so both must be set before
  // start(); later changes have no effect.
  void start() {
    server = LoopbackServer::startRaw({}, [req = request, reply = reply, hold = holdAfterReply,
                                           release = release](Connection& c) {
      auto head = c.readHeaders();
      if (!head) return;
      *req = *head;
      c.write(reply);
      if (hold) {
        release->wait();
        return;
      }
      for (;;) {
        // An empty piece ends the echo, as does a failed write, so the handler returns once the
        // tunnel is closed.
        std::string piece = c.readSome();
        if (piece.empty() || !c.write(piece)) return;
      }
    });
  }
  // The latch is triggered first, so that a handler parked in release->wait() can return when the
  // server is stopped. The server is null if start() was never called.
  ~ScriptedHttpProxy() {
    release->trigger();
    if (server) server->stop();
  }
};

TEST(Dialer, HttpConnectSendsOneRequestAndKeepsBytesAfterTheReply) {
  ScriptedHttpProxy proxy{.reply =
                              "HTTP/1.1 200 Connection established\r\nX-Extra: 1\r\n\r\nEARLY"};
  proxy.start();
  Config cfg = proxyConfig("http", proxy.server->port(), "user");
  // Shorter than the 400 ms sleep below. A deadline left on the connection after the dial would
  // make the "ping" exchange fail.
  cfg.Timeout = 300ms;
  auto d = NewDialer(cfg);
  ASSERT_TRUE(d);
  auto tunnel = d->DialContext(Context::background(), "tcp", "[2001:db8::1]:443");
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  // Compares the whole request, so an additional header would fail the test too. The brackets of
  // the IPv6 host must appear in both the request line and Host, and a user without a password
  // still gets an authorization line.
  EXPECT_EQ(*proxy.request,
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
            "Proxy-Authorization: Basic dXNlcjo=\r\n\r\n");
  // The script writes these five bytes together with the reply header. Whatever the dialer has
  // read past the blank line must come out of the first read, or the destination's first bytes
  // would be lost.
  EXPECT_EQ(readSome(**tunnel), "EARLY");
  // The establishment's deadline is gone: the tunnel still works once Timeout has passed.
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE((*tunnel)->write("ping"));
  EXPECT_EQ(readSome(**tunnel), "ping");
  (void)(*tunnel)->close();
}

// Status 407 alone counts as failed authentication; the other replies are connection failures.
// That includes 101, which is taken as a refusal and not as an interim reply to be followed by
// another.
TEST(Dialer, HttpProxyRepliesThatRefuseTheTunnel) {
  struct Case {
    const char* name;
    std::string reply;
    const Error& want;
  } cases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       upstreamAuthenticationFailed()},
      {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", upstreamConnectionFailed()},
      {"502", "HTTP/1.0 502 Bad Gateway\r\n\r\n", upstreamConnectionFailed()},
      {"101", "HTTP/1.1 101 Switching Protocols\r\n\r\n", upstreamConnectionFailed()},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", upstreamConnectionFailed()},
      {"HTTP/2", "HTTP/2.0 200 OK\r\n\r\n", upstreamConnectionFailed()},
      // Past 32768 bytes without the blank line: refused as soon as the limit is crossed, while
      // the proxy still holds the connection open.
      {"endless header", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(33000, 'a'),
       upstreamConnectionFailed()},
      {"endless header lines",
       "HTTP/1.1 200 OK\r\n" +
           [] {
             // Many short lines that together pass 32768 bytes. The case before does it with one
             // long line, so the limit has to cover the header as a whole and not just a line.
             std::string s;
             while (s.size() < 33000) s += "X-Pad: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
             return s;
           }(),
       upstreamConnectionFailed()},
  };
  for (const Case& c : cases) {
    ScriptedHttpProxy proxy{.reply = c.reply, .holdAfterReply = true};
    proxy.start();
    Config cfg = proxyConfig("http", proxy.server->port(), "u", "p");
    // Far longer than the test should take. With the proxy holding the connection open, a dialer
    // that waited for more input would end in a deadline error, which the isContextError check
    // below rejects.
    cfg.Timeout = 60s;
    auto tunnel = NewDialer(cfg)->DialContext(Context::background(), "tcp", "example.com:443");
    ASSERT_FALSE(tunnel) << c.name;
    EXPECT_TRUE(isError(tunnel.error(), c.want)) << c.name << ": " << tunnel.error().message();
    EXPECT_FALSE(isContextError(tunnel.error())) << c.name;
  }
}

TEST(Dialer, RefusesOtherNetworksWithoutConnecting) {
  ScriptedHttpProxy proxy{.reply = "HTTP/1.1 200 OK\r\n\r\n"};
  proxy.start();
  auto d = NewDialer(proxyConfig("http", proxy.server->port()));
  for (const char* network : {"udp", "unix", "ip", ""}) {
    auto t = d->DialContext(Context::background(), network, "example.com:443");
    ASSERT_FALSE(t);
    EXPECT_TRUE(isError(t.error(), invalidProxyConfiguration()));
  }
  auto t = d->DialContext(Context::background(), "tcp", "::1:443");
  ASSERT_FALSE(t);
  EXPECT_TRUE(isError(t.error(), invalidProxyConfiguration()));
  // Checked last, so it covers the refused networks and the bad destination above: each was turned
  // down before a connection was opened.
  EXPECT_EQ(proxy.server->connectionsAccepted(), 0);
}

// A SOCKS5 server from a script: it records each message and answers with the given bytes.
struct ScriptedSocks {
  // The lengths here and below are explicit because the replies contain zero bytes, at which a
  // plain literal would be cut off.
  std::string methodReply = std::string("\x05\x00", 2);
  std::string authReply = std::string("\x01\x00", 2);
  std::string connectReply = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
  std::shared_ptr<std::string> received = std::make_shared<std::string>();
  // Declared last and therefore destroyed first, before the strings the handler reads. A new field
  // used by the handler belongs above it.
  std::unique_ptr<LoopbackServer> server;

  // The handler reads the replies through this when a connection arrives, so the object must not
  // be moved or destroyed while the server runs. withAuth lets it play the password exchange,
  // which still happens only if methodReply picks method 2.
  void start(bool withAuth) {
    server = LoopbackServer::startRaw({}, [this, withAuth, rec = received](Connection& c) {
      // Three bytes are enough because the dialer offers a single method: version, a count of 1,
      // and the method.
      auto greeting = c.readExact(3);
      if (!greeting) return;
      *rec += *greeting;
      c.write(methodReply);
      // Both sides are of type char. Comparing with the integer 0xff would not match where char is
      // signed.
      if (methodReply[1] == '\xff') return;
      if (withAuth && methodReply[1] == 0x02) {
        auto head = c.readExact(2);
        if (!head) return;
        // The cast keeps lengths above 127 from turning negative. For "\x01\x04user\x06secret" the
        // head gives 4, so "user" is read, then the next byte gives 6 for "secret".
        auto user = c.readExact(static_cast<unsigned char>((*head)[1]));
        auto plen = c.readExact(1);
        if (!user || !plen) return;
        auto pass = c.readExact(static_cast<unsigned char>((*plen)[0]));
        if (!pass) return;
        *rec += *head + *user + *plen + *pass;
        c.write(authReply);
        if (authReply[1] != 0) return;
      }
      // Takes what one read delivers, since the length depends on the address: 10 bytes for IPv4,
      // 22 for IPv6, and for a name it varies. This counts on the request arriving in one piece.
      std::string req = c.readSome();
      *rec += req;
      c.write(connectReply);
      for (;;) {
        std::string piece = c.readSome();
        if (piece.empty() || !c.write(piece)) return;
      }
    });
  }
};

// An IPv4-mapped IPv6 destination must go out as plain IPv4, with the same bytes as 192.0.2.1. For
// 2001:db8::1 the 16 address bytes are 4 given, 11 zeros and a final 1. The name keeps its
// trailing dot, which makes 21 bytes, or \x15, and port 8080 is \x1f\x90.
TEST(Dialer, Socks5AddressTypesFollowTheDestination) {
  using namespace std::string_literals;
  struct Case {
    const char* address;
    std::string request;
  } cases[] = {
      {"192.0.2.1:80", "\x05\x01\x00\x01\xc0\x00\x02\x01\x00\x50"s},
      {"[::ffff:192.0.2.1]:80", "\x05\x01\x00\x01\xc0\x00\x02\x01\x00\x50"s},
      {"[2001:db8::1]:443",
       "\x05\x01\x00\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\x01\xbb"s},
      {"proxy-target.example.:8080", "\x05\x01\x00\x03\x15proxy-target.example.\x1f\x90"s},
  };
  for (const Case& c : cases) {
    ScriptedSocks socks;
    socks.methodReply = "\x05\x02"s;
    socks.start(true);
    auto d = NewDialer(proxyConfig("socks5", socks.server->port(), "user", "secret"));
    auto t = d->DialContext(Context::background(), "tcp", c.address);
    ASSERT_TRUE(t) << c.address << ": " << t.error().message();
    ASSERT_TRUE((*t)->write("x"));
    EXPECT_EQ(readSome(**t), "x");
    // The complete transcript: greeting, credentials, request. Take care when changing the user: a
    // hex escape swallows following hex digits, so "\x05alice" would not start with the byte 5 and
    // needs splitting into two literals.
    EXPECT_EQ(*socks.received, "\x05\x01\x02"s + "\x01\x04user\x06secret"s + c.request)
        << c.address;
    (void)(*t)->close();
  }
}

// Failures up to and including the password exchange count as failed authentication, those in the
// connect reply as a failed connection. Credentials that were configured must also be used: a
// server that picks "no authentication" when user and password were offered is refused.
TEST(Dialer, Socks5RepliesThatRefuseTheTunnel) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    bool credentials;
    std::string methodReply, authReply, connectReply;
    const Error& want;
  } cases[] = {
      {"no-auth picked when user/password offered", true, "\x05\x00"s, "\x01\x00"s, "",
       upstreamAuthenticationFailed()},
      {"every method refused", false, "\x05\xff"s, "", "", upstreamAuthenticationFailed()},
      {"not SOCKS5", false, "\x04\x00"s, "", "", upstreamAuthenticationFailed()},
      {"bad password", true, "\x05\x02"s, "\x01\x01"s, "", upstreamAuthenticationFailed()},
      {"connection refused by the proxy", false, "\x05\x00"s, "", "\x05\x05\x00\x01\0\0\0\0\0\0"s,
       upstreamConnectionFailed()},
      {"bound name of length 0", false, "\x05\x00"s, "", "\x05\x00\x00\x03\x00\x00\x50"s,
       upstreamConnectionFailed()},
      {"unknown bound address type", false, "\x05\x00"s, "", "\x05\x00\x00\x07\0\0\0\0\0\0"s,
       upstreamConnectionFailed()},
      {"short bound address", false, "\x05\x00"s, "", "\x05\x00\x00\x04\x00"s,
       upstreamConnectionFailed()},
  };
  for (const Case& c : cases) {
    ScriptedSocks socks;
    socks.methodReply = c.methodReply;
    socks.authReply = c.authReply;
    socks.connectReply = c.connectReply;
    socks.start(c.credentials);
    Config cfg = c.credentials ? proxyConfig("socks5", socks.server->port(), "u", "p")
                               : proxyConfig("socks5", socks.server->port());
    // The short bound address leaves the dialer waiting for bytes that never come while the server
    // keeps the connection open, so that case ends through this timeout. It is kept small for that
    // reason.
    cfg.Timeout = 500ms;
    auto t = NewDialer(cfg)->DialContext(Context::background(), "tcp", "example.com:443");
    ASSERT_FALSE(t) << c.name;
    EXPECT_TRUE(isError(t.error(), c.want)) << c.name << ": " << t.error().message();
    // Stops the server while the fields its handler reads are still alive.
    socks.server->stop();
  }
}

TEST(Dialer, AProxyThatNeverAnswersEndsAtTheTimeoutAndCancellationEndsItAtOnce) {
  // Declared before the server, whose handler refers to it, so it outlives the server.
  Latch release;
  auto silent = LoopbackServer::startRaw({}, [&](Connection&) { release.wait(); });
  Config cfg = proxyConfig("http", silent->port());
  cfg.Timeout = 300ms;
  auto t = NewDialer(cfg)->DialContext(Context::background(), "tcp", "example.com:443");
  ASSERT_FALSE(t);
  EXPECT_TRUE(isError(t.error(), upstreamConnectionFailed()));
  // One error must answer to both questions: isError finds the upstream failure, and the payload
  // tells why the wait ended. The pointer is checked before the next line dereferences it.
  ASSERT_NE(findPayload<ContextErrorKind>(t.error()), nullptr) << t.error().message();
  EXPECT_EQ(*findPayload<ContextErrorKind>(t.error()), ContextErrorKind::DeadlineExceeded);
  EXPECT_EQ(t.error().message(), "upstream proxy connection failed: context deadline exceeded");

  // Long enough that the deadline cannot be what ends the second dial, so the Canceled kind below
  // has to come from the token.
  cfg.Timeout = 60s;
  auto [ctx, cancel] = withCancel(Context::background());
  std::jthread canceller([&, cancel = cancel] {
    // Cancel once the proxy holds the connection.
    while (silent->connectionsOpen() < 1) std::this_thread::yield();
    cancel();
  });
  auto c = NewDialer(cfg)->DialContext(ctx, "tcp", "example.com:443");
  ASSERT_FALSE(c);
  EXPECT_TRUE(isError(c.error(), upstreamConnectionFailed()));
  ASSERT_NE(findPayload<ContextErrorKind>(c.error()), nullptr);
  EXPECT_EQ(*findPayload<ContextErrorKind>(c.error()), ContextErrorKind::Canceled);
  // The handlers still wait on the latch and have to return before the server goes away.
  release.trigger();
}

// ---- Real upstream proxies
// ------------------------------------------------------------------------

class RealProxies : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The https test gives no TLS settings, so it
  // relies on certificates from this CA being accepted by default.
  static void SetUpTestSuite() { testing::processTestCA(); }
  // A fresh echo server for each test; both helpers use it as the destination.
  void SetUp() override { echo = testing::startEchoServer(); }

  // A tunnel through the dialer to the echo server carries bytes both ways and passes the
  // half-close on.
  void expectTunnel(const Config& cfg) {
    // The ASSERT macros here return from this helper only, so a test goes on with its next call
    // after a failure.
    auto d = NewDialer(cfg);
    ASSERT_TRUE(d) << d.error().message();
    auto t =
        d->DialContext(Context::background(), "tcp", "127.0.0.1:" + std::to_string(echo->port()));
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_TRUE((*t)->write("through the proxy"));
    std::string got;
    // A stream may deliver the text in pieces, so reads are joined until its 17 bytes are there.
    // An empty piece means the stream has ended, and without the check below the loop would never
    // finish.
    while (got.size() < 17) {
      std::string piece = readSome(**t);
      ASSERT_FALSE(piece.empty());
      got += piece;
    }
    EXPECT_EQ(got, "through the proxy");
    // Closing the write side must reach the echo server through the proxy. It then ends its own
    // side, which arrives here as a successful read of 0 bytes, while a tunnel cut off by an error
    // would fail the read.
    ASSERT_TRUE(closeWrite(**t));
    std::vector<uint8_t> buf(16);
    auto n = (*t)->read(buf);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 0u);
    (void)(*t)->close();
  }
  // Right for refusals by the proxy and for a proxy that cannot be reached, since both surface as
  // an error of DialContext. The configuration itself must be valid, because the result of
  // NewDialer is used unchecked.
  void expectRefused(const Config& cfg, const Error& want) {
    auto t = NewDialer(cfg)->DialContext(Context::background(), "tcp",
                                         "127.0.0.1:" + std::to_string(echo->port()));
    ASSERT_FALSE(t);
    EXPECT_TRUE(isError(t.error(), want)) << t.error().message();
  }

  std::unique_ptr<LoopbackServer> echo;
};

TEST_F(RealProxies, SquidWithBasicAuthentication) {
  auto squid = testing::ProxyDaemon::squid({.user = "alice", .password = "s3cret"});
  expectTunnel(proxyConfig("http", squid->port(), "alice", "s3cret"));
  expectRefused(proxyConfig("http", squid->port(), "alice", "wrong"),
                upstreamAuthenticationFailed());
  // Missing credentials give the same error as wrong ones.
  expectRefused(proxyConfig("http", squid->port()), upstreamAuthenticationFailed());
}

TEST_F(RealProxies, TinyproxyBehindATlsFrontAsAnHttpsProxy) {
  auto tiny = testing::ProxyDaemon::tinyproxy({.user = "bob", .password = "pw"});
  const auto& ca = testing::processTestCA();
  auto front =
      testing::startTlsFront(ca.issue("front", {"proxy.test"}, {"127.0.0.1"}), tiny->port());
  expectTunnel(proxyConfig("https", front->port(), "bob", "pw"));
  // tinyproxy refuses a wrong password with 401, which is not the proxy authentication status.
  expectRefused(proxyConfig("https", front->port(), "bob", "nope"), upstreamConnectionFailed());

  // A certificate for another name, or from a CA the system does not trust.
  auto otherName =
      testing::startTlsFront(ca.issue("other-name", {"other.test"}, {"127.0.0.2"}), tiny->port());
  // The credentials are the right ones, so the certificate is the only thing left to refuse.
  expectRefused(proxyConfig("https", otherName->port(), "bob", "pw"), upstreamConnectionFailed());
  testing::TempDir dir;
  testing::TestCA stranger(dir.path(), "stranger");
  auto otherCA = testing::startTlsFront(stranger.issue("front", {}, {"127.0.0.1"}), tiny->port());
  expectRefused(proxyConfig("https", otherCA->port(), "bob", "pw"), upstreamConnectionFailed());
}

TEST_F(RealProxies, DanteAndAUserPasswordSocks5Server) {
  auto dante = testing::ProxyDaemon::dante();
  expectTunnel(proxyConfig("socks5", dante->port()));
  auto socks = testing::startSocks5Server({.user = "carol", .password = "pass word"});
  // The space in the password must arrive unchanged.
  expectTunnel(proxyConfig("socks5", socks->port(), "carol", "pass word"));
  expectRefused(proxyConfig("socks5", socks->port(), "carol", "wrong"),
                upstreamAuthenticationFailed());
  // Without credentials the dialer does not offer the password method, so the server has no method
  // to accept, which counts as failed authentication.
  expectRefused(proxyConfig("socks5", socks->port()), upstreamAuthenticationFailed());
}

TEST_F(RealProxies, AnUpstreamThatIsDownFailsTheConnection) {
  uint16_t port = testing::freeLoopbackPort();
  expectRefused(proxyConfig("http", port), upstreamConnectionFailed());
  Config byName = proxyConfig("socks5", port);
  // Takes the path through name resolution, where a refused connection must end in the same error
  // as with an address literal.
  byName.Host = "localhost";
  expectRefused(byName, upstreamConnectionFailed());
}

}  // namespace
}  // namespace halvestra::proxytunnel
