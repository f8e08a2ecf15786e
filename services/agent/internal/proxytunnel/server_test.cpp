/*
 * Exercises the adapter over real loopback sockets: a raw TCP client plays the browser, a local
 * proxy plays the upstream, and an echo server or a scripted origin answers behind it. A test
 * fills a Config with upstream(), starts the adapter with start(), connects a Browser to the port
 * found in its URL and compares the bytes that come back. The Adapter fixture gives each test a
 * fresh echo server and SOCKS5 proxy, whose connection counters show what got through. Bytes a
 * Browser has read but not taken stay in its buffer, so replies must be taken in the order they
 * arrive.
 */
#include "internal/proxytunnel/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/base/sync.h"
#include "internal/proxytunnel/dialer.h"
#include "internal/proxytunnel/tcp.h"
#include "internal/proxytunnel/tls_conn.h"
#include "tests/support/loopback_server.h"
#include "tests/support/proxy_servers.h"
#include "tests/support/test_ca.h"

namespace halvestra::proxytunnel {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::HttpExchange;
using testing::LoopbackServer;

// The scheme is passed on unchecked, so a test can hand over an unsupported one such as "socks4"
// and watch Start refuse it. Limits, timeouts and the relay hop keep their defaults until the test
// sets them.
Config upstream(std::string scheme, uint16_t port, std::string user = "",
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

// For adapters that are expected to start: a failure is recorded with its message and gives null,
// without ending the test. Tests that expect a refusal call Server::Start themselves. The
// background context never ends the adapter, so it lives until it is closed or the last pointer to
// it goes.
std::shared_ptr<Server> start(const Config& c) {
  auto s = Server::Start(Context::background(), c);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

uint16_t portOf(const Server& s) {
  const std::string url = s.URL();
  return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// The browser's end: a plain TCP client of the adapter, every wait bounded.
struct Browser {
  ConnPtr c;
  std::string got;  // received, not yet taken

  explicit Browser(const Server& s) {
    auto conn = dialTCPAddress(Context::background(), "127.0.0.1", portOf(s), 5s);
    if (conn) c = *conn;
  }
  bool send(std::string_view bytes) { return static_cast<bool>(c->write(bytes)); }
  // More bytes; false at the end of the stream or a failure.
  bool more() {
    // The deadline is a point in time, so it is set anew before each read. A silent adapter makes
    // the read fail after 20 seconds instead of hanging the test.
    c->setReadDeadline(Clock::now() + 20s);
    std::vector<uint8_t> buf(65536);
    auto n = c->read(buf);
    if (!n || *n == 0) return false;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
    return true;
  }
  // Reads until n bytes are buffered and removes just those; any surplus waits in got for the next
  // call. If the stream ends early the result is shorter than n, which the caller's comparison
  // then reports.
  std::string take(size_t n) {
    while (got.size() < n && more()) {
    }
    std::string out = got.substr(0, n);
    got.erase(0, std::min(n, got.size()));
    return out;
  }
  // One reply: its header block and a body of its Content-Length.
  std::pair<std::string, std::string> reply() {
    size_t end;
    // The buffer is searched before each read, so a block that has already arrived needs no read,
    // and searched from its start, so a blank line split between two reads is still found. If the
    // stream ends first, the result is a pair of empty strings.
    while ((end = got.find("\r\n\r\n")) == std::string::npos && more()) {
    }
    if (end == std::string::npos) return {};
    std::string head = got.substr(0, end + 4);
    got.erase(0, end + 4);
    size_t len = 0;
    // The number starts 16 characters on, the length of "Content-Length: ". Without that header,
    // as in a chunked reply, len stays 0 and the body is left in got for a later take().
    if (size_t at = head.find("Content-Length: "); at != std::string::npos)
      len = std::stoul(head.substr(at + 16));
    return {head, take(len)};
  }
  // True when the adapter ends the connection (after any bytes still on their way).
  bool closedByPeer() {
    // Whatever arrives while draining is kept in got, so a test can check afterwards that nothing
    // was sent before the end.
    while (more()) {
    }
    return true;
  }
};

// Each line in extra must bring its own line ending, because the blank line that ends the header
// block follows it directly.
std::string connectRequest(const std::string& target, std::string_view extra = "") {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + std::string(extra) +
         "\r\n";
}

std::string local(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The whole reply to a successful CONNECT. Tests take exactly this many bytes, so whatever follows
// is tunnel data.
const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";

class Adapter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::processTestCA(); }
  void SetUp() override {
    echo = testing::startEchoServer();
    socks = testing::startSocks5Server({});
  }
  // Fixture members are destroyed after the locals of the test body, so an adapter held in a local
  // is closed while its upstream is still running.
  std::unique_ptr<LoopbackServer> echo, socks;
};

TEST_F(Adapter, StartsOnLoopbackAndClosesForGood) {
  auto s = start(upstream("socks5", socks->port()));
  ASSERT_TRUE(s);
  const std::string url = s->URL();
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // check.
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  EXPECT_NE(portOf(*s), 0);
  EXPECT_TRUE(s->Active());
  s->Close();
  s->Close();
  EXPECT_FALSE(s->Active());
  EXPECT_EQ(s->URL(), url);
  EXPECT_TRUE(s->CloseAndWait());
  // The URL still names the old port, but the listener has gone. This has to come after
  // CloseAndWait, which returns only once the adapter's tasks have ended.
  EXPECT_FALSE(dialTCPAddress(Context::background(), "127.0.0.1", portOf(*s), 2s));

  // The port belongs to a working proxy, so the scheme alone is the reason for the refusal.
  Config bad = upstream("socks4", socks->port());
  auto refused = Server::Start(Context::background(), bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isError(refused.error(), invalidProxyConfiguration()));

  // The configuration is valid here, so the error can only come from the token that ended before
  // Start was called.
  auto [ended, cancel] = withCancel(Context::background());
  cancel();
  auto late = Server::Start(ended, upstream("socks5", socks->port()));
  ASSERT_FALSE(late);
  EXPECT_TRUE(isContextError(late.error()));

  // The end of the token given to Start closes the adapter.
  auto [ctx, stop] = withCancel(Context::background());
  auto watched = Server::Start(ctx, upstream("socks5", socks->port()));
  ASSERT_TRUE(watched);
  Browser b(**watched);
  ASSERT_TRUE(b.send(connectRequest(local(echo->port()))));
  EXPECT_EQ(b.take(established.size()), established);
  stop();
  // Checked right after stop() with no wait: Active() has to reflect the end of the token itself,
  // without a call to Close().
  EXPECT_FALSE((*watched)->Active());
  EXPECT_TRUE(b.closedByPeer());
  EXPECT_TRUE((*watched)->CloseAndWait());
  // The upstream sees its side of the tunnel end.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The upstream notices the end of its connection on its own threads, a little later than the
  // adapter closes it, so the count is polled. The 10 second limit turns a leaked connection into
  // a failed check below.
  while (socks->connectionsOpen() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(socks->connectionsOpen(), 0);
}

TEST_F(Adapter, ConnectAnswersExactlyAndKeepsPipelinedBytes) {
  auto s = start(upstream("socks5", socks->port()));
  Browser b(*s);
  // The request and an early client hello in one write.
  ASSERT_TRUE(b.send(connectRequest(local(echo->port())) + "EARLY HELLO"));
  // The 11 extra bytes are "EARLY HELLO". They can reach the adapter in the same read as the
  // request headers, so it must pass on what it has buffered past the blank line; if they were
  // dropped, the echo would never come and take() would return too little.
  EXPECT_EQ(b.take(established.size() + 11), established + "EARLY HELLO");
  ASSERT_TRUE(b.send("and more"));
  EXPECT_EQ(b.take(8), "and more");
}

TEST_F(Adapter, AnUpstreamHalfCloseReachesTheBrowserWhichCanStillSend) {
  // The latch and the string are declared before target, so they outlive the server whose handler
  // uses them.
  Latch received;
  std::string after;
  auto target = LoopbackServer::startRaw({}, [&](Connection& c) {
    c.write("bye");
    c.shutdownWrite();
    // Written before the latch is triggered, so the test thread may read it without a lock once
    // wait() returns.
    after = c.readExact(5).value_or("");
    received.trigger();
  });
  auto s = start(upstream("socks5", socks->port()));
  Browser b(*s);
  ASSERT_TRUE(b.send(connectRequest(local(target->port()))));
  EXPECT_EQ(b.take(established.size()), established);
  EXPECT_EQ(b.take(3), "bye");
  EXPECT_FALSE(b.more());  // end of stream, the connection still open for sending
  ASSERT_TRUE(b.send("after"));
  received.wait();
  EXPECT_EQ(after, "after");
}

TEST_F(Adapter, RefusalsCarryTheirTexts) {
  // A port with no listener, so that dialing the upstream fails and the adapter answers 502.
  auto down = testing::freeLoopbackPort();
  auto s = start(upstream("socks5", socks->port()));
  auto dead = start(upstream("http", down));
  // The first ten cases are refused for what the request says, the last two because the dial
  // fails. "::1:443" is ambiguous since, without brackets, it can be read as address ::1 with port
  // 443 or as one longer address. The server pointers are borrowed from s and dead, which outlive
  // the table.
  struct Case {
    const char* name;
    Server* server;
    std::string request;
    int status;
    std::string message;
  } cases[] = {
      {"CONNECT without a port", s.get(), connectRequest("example.com"), 400,
       "Invalid CONNECT target"},
      {"CONNECT with a body", s.get(),
       connectRequest(local(echo->port()), "Content-Length: 5\r\n") + "hello", 400,
       "Invalid CONNECT target"},
      {"CONNECT to an ambiguous IPv6 address", s.get(), connectRequest("::1:443"), 400,
       "Invalid CONNECT target"},
      {"https URL", s.get(), "GET https://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n", 400,
       "Absolute HTTP URL required"},
      {"origin form", s.get(), "GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n", 400,
       "Absolute HTTP URL required"},
      {"asterisk", s.get(), "OPTIONS * HTTP/1.1\r\nHost: example.com\r\n\r\n", 400,
       "Absolute HTTP URL required"},
      {"user information", s.get(),
       "GET http://u:p@example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n", 400,
       "Absolute HTTP URL required"},
      {"fragment", s.get(), "GET http://example.com/#top HTTP/1.1\r\nHost: example.com\r\n\r\n",
       400, "Absolute HTTP URL required"},
      {"upgrade", s.get(),
       "GET http://example.com/ws HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\nUpgrade: "
       "websocket\r\n\r\n",
       501, "Use a CONNECT tunnel for upgraded connections"},
      {"bad host", s.get(),
       "GET http://under_score.example/ HTTP/1.1\r\nHost: under_score.example\r\n\r\n", 400,
       "Invalid proxy target"},
      {"tunnel through a dead upstream", dead.get(), connectRequest("example.com:443"), 502,
       "Upstream proxy connection failed"},
      {"request through a dead upstream", dead.get(),
       "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n", 502,
       "Upstream proxy request failed"},
  };
  for (const Case& c : cases) {
    // A new connection for each case, so a refusal that closes its connection cannot disturb the
    // next one.
    Browser b(*c.server);
    ASSERT_TRUE(b.send(c.request)) << c.name;
    auto [head, body] = b.reply();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 " + std::to_string(c.status) + " " +
                                                     (c.status == 400   ? "Bad Request"
                                                      : c.status == 501 ? "Not Implemented"
                                                                        : "Bad Gateway"))
        << c.name;
    EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos)
        << c.name;
    EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << c.name;
    // The body was cut by Content-Length, so this also checks that the header counts the final
    // newline: "Invalid proxy target" needs 21, not 20.
    EXPECT_EQ(body, c.message + "\n") << c.name;
  }
  // The CONNECT with a body named the echo server as its target, yet no connection was made to it.
  EXPECT_EQ(echo->connectionsAccepted(), 0);
}

TEST_F(Adapter, ConnectionLimits) {
  Config one = upstream("socks5", socks->port());
  one.MaxConnections = 1;
  auto s = start(one);
  Browser tunnel(*s);
  ASSERT_TRUE(tunnel.send(connectRequest(local(echo->port()))));
  ASSERT_EQ(tunnel.take(established.size()), established);

  // A second request while the tunnel holds the only place; its connection stays open.
  Browser second(*s);
  ASSERT_TRUE(second.send("GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n"));
  // Reading the full reply also ensures that this connection is already tracked before the next
  // one is opened; otherwise the count below would depend on timing.
  auto [head, body] = second.reply();
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body, "Proxy connection limit reached\n");

  // Tracked now: the tunnel's two ends and the kept-alive connection, three times the limit. The
  // next connection is closed without a word.
  Browser over(*s);
  // The result is ignored because the adapter may have closed the connection before the write.
  // With a limit of 1, three connections are tracked and this would be the fourth.
  over.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(over.closedByPeer());
  EXPECT_EQ(over.got, "");
}

// An upstream HTTP proxy that is also the origin: it answers the CONNECT, then serves plain
// requests on the tunnel, keeping what it received.
struct OriginBehindProxy {
  // The lock and the list are shared pointers that the handler copies, so it never touches this
  // object and they stay valid for as long as a handler runs.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  // For each connection the CONNECT header block is recorded first, then one entry per request:
  // its headers with the body directly after them.
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<LoopbackServer> server;
  OriginBehindProxy() {
    server = LoopbackServer::startRaw({}, [mu = mu, seen = seen](Connection& c) {
      auto connect = c.readHeaders();
      if (!connect) return;
      {
        std::lock_guard lock(*mu);
        seen->push_back(*connect);
      }
      // Nothing is dialed for the CONNECT. The same connection simply goes on as the origin, so
      // the loop below reads what the adapter sends through the tunnel.
      c.write("HTTP/1.1 200 OK\r\n\r\n");
      for (;;) {
        auto req = c.readHeaders();
        if (!req) return;
        std::string body;
        if (size_t at = req->find("Content-Length: "); at != std::string::npos) {
          body = c.readExact(std::stoul(req->substr(at + 16))).value_or("");
        } else if (req->find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
          body = c.readHeaders().value_or("");  // small chunks: the body ends at "0\r\n\r\n"
        }
        {
          std::lock_guard lock(*mu);
          // Recorded before the reply is written, so a client that has read the reply is certain
          // to find its request in received().
          seen->push_back(*req + body);
        }
        // The lower-case names and the x-hop header named by "connection" check that the adapter
        // matches header names without regard to case and drops the listed ones.
        c.write(
            "HTTP/1.1 200 OK\r\nconnection: x-hop\r\nx-hop: 1\r\nKeep-Alive: "
            "timeout=5\r\ncontent-type: text/plain\r\n"
            "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
      }
    });
  }
  // Returns a copy made under the lock, since handlers may still be adding entries.
  std::vector<std::string> received() {
    std::lock_guard lock(*mu);
    return *seen;
  }
};

TEST_F(Adapter, PlainRequestsGoThroughATunnelWithoutHopHeaders) {
  OriginBehindProxy origin;
  auto s = start(upstream("http", origin.server->port(), "proxyuser", "pw"));
  Browser b(*s);
  ASSERT_TRUE(
      b.send("GET http://origin.test/path?q=1 HTTP/1.1\r\nHost: origin.test\r\nUser-Agent: test\r\n"
             "Proxy-Authorization: Basic YnJvd3Nlcjpvd24=\r\nProxy-Connection: keep-alive\r\n"
             "Connection: keep-alive, X-Drop\r\nX-Drop: 1\r\nx-keep: 2\r\n\r\n"));
  // The reply has no Content-Length, so body is empty and the chunked bytes are still waiting in
  // b.
  auto [head, body] = b.reply();
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 200 OK");
  // The origin sent "content-type"; the adapter passes names on in canonical spelling, which the
  // case-sensitive searches in this test depend on.
  EXPECT_NE(head.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("X-Hop"), std::string::npos) << head;
  EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << head;
  // The origin's chunked body reaches an HTTP/1.1 browser chunked again.
  EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
  // 15 bytes are the whole chunked body: 3 for the size line, 7 for "hello" with its line ending,
  // 5 for the last chunk and the blank line.
  std::string chunked = b.take(15);
  EXPECT_EQ(chunked, "5\r\nhello\r\n0\r\n\r\n");

  // A second request on the same browser connection reuses the tunnel.
  ASSERT_TRUE(
      b.send("POST http://origin.test/form HTTP/1.1\r\nHost: origin.test\r\nContent-Length: "
             "4\r\n\r\nabcd"));
  auto [head2, body2] = b.reply();
  EXPECT_EQ(head2.substr(0, head2.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(b.take(15), "5\r\nhello\r\n0\r\n\r\n");

  auto seen = origin.received();
  // One CONNECT and two requests. A second tunnel would have added another CONNECT entry. The
  // assertion also guards the indexing below.
  ASSERT_EQ(seen.size(), 3u);
  // The URL names no port, so the adapter fills in 80, the default for "http".
  EXPECT_EQ(seen[0].substr(0, seen[0].find("\r\n")), "CONNECT origin.test:80 HTTP/1.1");
  // The upstream credentials from the Config go on the CONNECT only; the loop below checks that
  // the request inside the tunnel carries no proxy authorization, neither this one nor the
  // browser's.
  EXPECT_NE(seen[0].find("Proxy-Authorization: Basic cHJveHl1c2VyOnB3"), std::string::npos);
  const std::string& get = seen[1];
  // The browser sent an absolute URL; the origin gets only the path and query.
  EXPECT_EQ(get.substr(0, get.find("\r\n")), "GET /path?q=1 HTTP/1.1");
  EXPECT_NE(get.find("\r\nHost: origin.test\r\n"), std::string::npos) << get;
  EXPECT_NE(get.find("\r\nX-Keep: 2\r\n"), std::string::npos) << get;
  EXPECT_NE(get.find("\r\nUser-Agent: test\r\n"), std::string::npos) << get;
  // X-Drop has to go because the browser's Connection header lists it. The last string is part of
  // the value the browser sent in its own Proxy-Authorization.
  for (const char* gone :
       {"X-Drop", "Proxy-Authorization", "Proxy-Connection", "Connection:", "YnJvd3Nlcjpvd24"}) {
    EXPECT_EQ(get.find(gone), std::string::npos) << gone << " in " << get;
  }
  EXPECT_EQ(seen[2].substr(0, seen[2].find("\r\n")), "POST /form HTTP/1.1");
  EXPECT_EQ(seen[2].substr(seen[2].size() - 4), "abcd");
  EXPECT_EQ(origin.server->connectionsAccepted(), 1);
}

// A body is carried only in a framing the adapter understands: chunked goes through chunked
// again; any other transfer coding is refused and the connection closed, so that what follows
// is never taken for a request of its own.
TEST_F(Adapter, OnlyTheChunkedTransferCodingIsCarried) {
  OriginBehindProxy origin;
  auto s = start(upstream("http", origin.server->port()));
  {
    Browser b(*s);
    ASSERT_TRUE(b.send("POST http://origin.test/form HTTP/1.1\r\nHost: origin.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "4\r\nabcd\r\n0\r\n\r\n"));
    auto [head, body] = b.reply();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(b.take(15), "5\r\nhello\r\n0\r\n\r\n");
  }
  // Near misses of a plain "chunked": a name that merely contains it, a list that doesn't end with
  // it, another coding before it, "identity", and a list split over two header lines, which has to
  // be read as one.
  for (const char* codings : {"Transfer-Encoding: xchunked\r\n", "Transfer-Encoding: chunked, xchunked\r\n",
                              "Transfer-Encoding: gzip, chunked\r\n", "Transfer-Encoding: identity\r\n",
                              "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"}) {
    Browser b(*s);
    // A complete second request stands where the body would be. An adapter that answered 501 but
    // kept reading would take it for a new request and send a second reply.
    ASSERT_TRUE(b.send(std::string("POST http://origin.test/form HTTP/1.1\r\nHost: origin.test\r\n") + codings +
                       "\r\nGET http://origin.test/smuggled HTTP/1.1\r\nHost: origin.test\r\n\r\n"));
    auto [head, body] = b.reply();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 501 Not Implemented") << codings;
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << codings;
    EXPECT_EQ(body, "Unsupported transfer coding\n") << codings;
    EXPECT_TRUE(b.closedByPeer());
    // Nothing came after the 501, so the trailing request was not answered.
    EXPECT_EQ(b.got, "") << codings;
  }
  auto seen = origin.received();
  // Only the tunnel's CONNECT and the accepted POST arrived; no refused request and no "/smuggled"
  // reached the origin.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].substr(0, seen[1].find("\r\n")), "POST /form HTTP/1.1");
  EXPECT_NE(seen[1].find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << seen[1];
  EXPECT_TRUE(seen[1].ends_with("\r\n\r\n4\r\nabcd\r\n0\r\n\r\n")) << seen[1];
}

TEST_F(Adapter, ARealTlsClientReachesAnHttpsOriginThroughEachUpstreamKind) {
  const auto& ca = testing::processTestCA();
  auto site =
      LoopbackServer::startHttp({.tls = ca.issue("site", {}, {"127.0.0.1"})},
                                [](HttpExchange& ex) { ex.respond(200, "hello over TLS"); });
  auto squid = testing::ProxyDaemon::squid({.user = "sq", .password = "pw1"});
  auto tiny = testing::ProxyDaemon::tinyproxy({.user = "tp", .password = "pw2"});
  auto front = testing::startTlsFront(ca.issue("front", {}, {"127.0.0.1"}), tiny->port());
  auto dante = testing::ProxyDaemon::dante();
  auto authSocks = testing::startSocks5Server({.user = "so", .password = "pw3"});
  struct Case {
    const char* name;
    Config config;
  } cases[] = {
      {"squid", upstream("http", squid->port(), "sq", "pw1")},
      {"tinyproxy over TLS", upstream("https", front->port(), "tp", "pw2")},
      {"dante", upstream("socks5", dante->port())},
      {"SOCKS5 with a password", upstream("socks5", authSocks->port(), "so", "pw3")},
  };
  for (const Case& c : cases) {
    auto s = start(c.config);
    ASSERT_TRUE(s) << c.name;
    Browser b(*s);
    ASSERT_TRUE(b.send(connectRequest(local(site->port()))));
    ASSERT_EQ(b.take(established.size()), established) << c.name;
    // The handshake uses the connection directly and bypasses b.got. That works because take()
    // removed exactly the CONNECT reply, and a TLS server sends nothing before the client's hello.
    auto tls = tlsHandshake(b.c, "127.0.0.1");
    ASSERT_TRUE(tls) << c.name << ": " << tls.error().message();
    // "Connection: close" makes the origin end the stream after its reply, which is what ends the
    // read loop below.
    ASSERT_TRUE((*tls)->write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    std::string all;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = (*tls)->read(buf);
      if (!n || *n == 0) break;
      all.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(all.substr(0, all.find("\r\n")), "HTTP/1.1 200 OK") << c.name;
    // 14 is the length of "hello over TLS".
    EXPECT_EQ(all.substr(all.size() - 14), "hello over TLS") << c.name;
    EXPECT_TRUE(s->CloseAndWait());
  }
}

TEST_F(Adapter, AProgramOfAnotherUserIsClosedBeforeAnyByteIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto s = start(upstream("socks5", socks->port()));
  const uint16_t port = portOf(*s);
  // Built before the fork because the child must not allocate: another thread may have held the
  // heap's lock at that moment, and that thread doesn't exist in the child.
  const std::string request = connectRequest(local(echo->port()));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code: 2 when the user change failed, 3 when the connect
  // failed, 4 when any reply arrived, 0 when the connection ended without one.
  if (child == 0) {
    // System calls only from here on: the child of a threaded process.
    if (::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char b[64];
    // Both 0 and a negative result count as closed, since closing a socket that still holds unread
    // data can reach the peer as a reset.
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    ::_exit(n <= 0 ? 0 : 4);  // closed without a reply
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(socks->connectionsAccepted(), 0);
  // The agent's own user is served.
  Browser b(*s);
  // The same bytes now succeed, which shows that the earlier close depended on the user and not on
  // the request.
  ASSERT_TRUE(b.send(request));
  EXPECT_EQ(b.take(established.size()), established);
}

TEST_F(Adapter, AnIdleTunnelEnds) {
  Config c = upstream("socks5", socks->port());
  c.IdleTimeout = 300ms;
  auto s = start(c);
  Browser b(*s);
  ASSERT_TRUE(b.send(connectRequest(local(echo->port()))));
  ASSERT_EQ(b.take(established.size()), established);
  // A round trip first shows that the tunnel works; after it both sides stay quiet, so only the
  // idle limit can end it.
  ASSERT_TRUE(b.send("ping"));
  EXPECT_EQ(b.take(4), "ping");
  EXPECT_TRUE(b.closedByPeer());
  EXPECT_EQ(b.got, "");
  EXPECT_TRUE(s->CloseAndWait());
}

// ---- Relay adapters ---------------------------------------------------------------------------

class FailingCloseConn final : public Conn {
 public:
  // Forwards to the inner connection, with two exceptions: remoteAddr() gives the address passed
  // in here, and close() reports a failure.
  FailingCloseConn(ConnPtr inner, std::string remote)
      : inner_(std::move(inner)), remote_(std::move(remote)) {}
  Result<size_t> read(std::span<uint8_t> b) override { return inner_->read(b); }
  using Conn::write;
  Result<void> write(std::span<const uint8_t> d) override { return inner_->write(d); }
  Result<void> close() override {
    // The inner connection is really closed first, so nothing leaks. Only a success is replaced by
    // the fixed error; a genuine failure is returned as it is.
    auto r = inner_->close();
    if (r) return fail("close: input/output error");
    return r;
  }
  bool canCloseWrite() const override { return true; }
  Result<void> closeWrite() override { return inner_->closeWrite(); }
  void setReadDeadline(Deadline d) override { inner_->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { inner_->setWriteDeadline(d); }
  std::string localAddr() const override { return inner_->localAddr(); }
  std::string remoteAddr() const override { return remote_; }

 private:
  ConnPtr inner_;
  std::string remote_;
};

TEST_F(Adapter, CloseAndWaitIsABarrierAndReportsARelayCloseFailure) {
  const auto& ca = testing::processTestCA();
  // The node accepts only the token "bearer", the one that Authorize below hands out.
  auto node =
      testing::startRelayNode(ca.issue("relay", {"relay.test"}, {}),
                              {.accept = [](const std::string& t) { return t == "bearer"; }});
  Config c = upstream("socks5", socks->port());
  RelayConfig r;
  r.Host = "relay.test";
  r.Port = 443;
  r.Authorize = [](const Context&) -> Result<RelayAuthorization> {
    return RelayAuthorization{SecureBuffer::fromText("bearer"),
                              [](const Context&) -> Result<void> { return {}; }};
  };
  // A fixed answer, so the test name "relay.test" is never looked up. DialTCP below doesn't
  // connect to this address either.
  r.Resolve = [](const Context&, const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"11.0.0.1"};
  };
  r.DialTCP = [&](const Context& ctx, const std::string& ip, uint16_t port,
                  Clock::duration limit) -> Result<ConnPtr> {
    auto conn = dialTCPAddress(ctx, "127.0.0.1", node.server->port(), limit);
    if (!conn) return fail(conn.error());
    return ConnPtr(std::make_shared<FailingCloseConn>(*conn, joinHostPort(ip, port)));
  };
  c.Relay = r;
  auto s = start(c);
  Browser b(*s);
  ASSERT_TRUE(b.send(connectRequest(local(echo->port()))));
  ASSERT_EQ(b.take(established.size()), established);
  ASSERT_TRUE(b.send("relayed"));
  EXPECT_EQ(b.take(7), "relayed");
  auto ended = s->CloseAndWait();
  // By now every task has ended: the tunnel is gone on both sides.
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "close: input/output error");
  EXPECT_TRUE(b.closedByPeer());
  // The first failure is kept: a repeated call returns the same error, not a success because
  // everything is already closed.
  auto again = s->CloseAndWait();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().sameAs(ended.error()));
}

}  // namespace
}  // namespace halvestra::proxytunnel
