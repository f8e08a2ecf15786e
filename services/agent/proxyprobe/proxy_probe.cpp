/*
 * Fetches the exit address of a proxy by speaking HTTPS by hand over a connection the caller's
 * dial function supplies. testProxy() builds a configuration and passes it to testProxyConfig(),
 * which goes on directly or, with a relay, through testVIPProxyConfig(); both end in
 * readProxyTest(). That function checks the lookup URL, dials, does the TLS handshake, sends one
 * request and parses the reply under one overall time limit. Whatever goes wrong there becomes a
 * message in the result, while a refused configuration or a failed tracked close becomes an error.
 */
#include "proxyprobe/proxy_probe.h"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <mutex>
#include <optional>

#include "core/ids.h"
#include "internal/base/text.h"
#include "internal/proxytunnel/host.h"
#include "internal/proxytunnel/tcp.h"
#include "internal/proxytunnel/tls_conn.h"

namespace halvestra {

namespace http = boost::beast::http;
using proxytunnel::Clock;
using proxytunnel::ConnPtr;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxBody = 1024;
constexpr uint32_t kMaxReplyHeader = 65536;

struct LookupTarget {
  std::string serverName;   // for TLS: the host without brackets
  std::string dialAddress;  // host:port for the dial, IPv6 in brackets, 443 by default
  std::string hostHeader;   // the URL's host and port as written
};

std::optional<LookupTarget> lookupTarget(std::string_view url) {
  if (url.empty()) return std::nullopt;
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  if (u.scheme() != "https" || !u.has_authority() || u.host().empty() || u.has_userinfo())
    return std::nullopt;
  LookupTarget t;
  t.serverName = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.host_address())
                                                               : std::string(u.host());
  uint16_t port = 443;
  if (u.has_port()) {
    if (u.port_number() == 0) return std::nullopt;
    port = u.port_number();
  }
  t.dialAddress = proxytunnel::joinHostPort(t.serverName, port);
  t.hostHeader = std::string(u.encoded_host_and_port());
  return t;
}

std::string statusMessage(int status) {
  // With a three-digit status the UTF-8 text takes 38 bytes and its terminator, well within the
  // buffer.
  char buf[96];
  std::snprintf(buf, sizeof buf, "代理出口检测失败（HTTP %d）", status);
  return buf;
}

// The "ip" member of the reply: decoded like a record with that one member, other members
// ignored; names match without regard to ASCII case and the last match wins. Empty when the body
// does not decode.
std::optional<std::string> exitAddressOf(std::string_view body) {
  size_t end = 0;
  auto v = json::parsePrefix(body, end);
  if (!v) return std::nullopt;
  if (v->isNull()) return std::string();
  if (!v->isObject()) return std::nullopt;
  std::string ip;
  for (const auto& [name, value] : v->members()) {
    if (!equalFoldAscii(name, "ip")) continue;
    if (value.isNull()) continue;
    if (!value.isString()) return std::nullopt;
    ip = value.asString();
  }
  return ip;
}

// Keeps a connection's deadline in step with the exchange's token: once the token has ended the
// deadline is the past, whatever the steps below set.
struct ExchangeClock {
  std::mutex mu;
  ConnPtr conn;
  bool ended = false;
  // The lock orders this against end(). Without the ended check, a step that sets its limit just
  // after the token ended would push the deadline forward again and leave the next read blocked.
  void set(proxytunnel::Deadline d) {
    std::lock_guard lock(mu);
    conn->setDeadline(ended ? proxytunnel::Deadline(Clock::now()) : d);
  }
  void end() {
    std::lock_guard lock(mu);
    ended = true;
    conn->setDeadline(Clock::now());
  }
};

}  // namespace

// Relay stays unset, so a stored proxy is tested by the direct branch of testProxyConfig().
proxytunnel::Config proxyTestConfig(const RuntimeProxy& p) {
  proxytunnel::Config c;
  c.Scheme = p.proxy.scheme;
  c.Host = p.proxy.host;
  c.Port = p.proxy.port;
  c.Username = SecureBuffer(p.username.bytes());
  c.Password = SecureBuffer(p.password.bytes());
  c.Timeout = 8s;
  return c;
}

// Clears ok and exitIp first, so a result counts as passed only when the last lines are reached.
// Failures up to a complete reply header share one message; after that the message names the HTTP
// status or the invalid reply.
ProxyTest readProxyTest(const Context& ctx, const ProbeClient& client, std::string_view lookupURL,
                        Clock::time_point start, ProxyTest initial) {
  ProxyTest t = std::move(initial);
  t.ok = false;
  t.exitIp.clear();
  auto elapsedMs = [&] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  auto exchangeFailed = [&] {
    t.latencyMs = elapsedMs();
    t.message = std::string(proxyTestExchangeFailed);
    return t;
  };

  auto target = lookupTarget(lookupURL);
  if (!target || !client.dial) return exchangeFailed();

  // One limit covers the dial, the handshake, the request and the whole reply.
  auto [ectx, cancel] = withTimeout(ctx, client.timeout);
  struct CancelOnReturn {
    CancelFunc& f;
    ~CancelOnReturn() { f(); }
  } cancelOnReturn{cancel};

  auto dialled = client.dial(ectx, "tcp", target->dialAddress);
  if (!dialled) return exchangeFailed();
  ConnPtr raw = *dialled;
  auto clock = std::make_shared<ExchangeClock>();
  clock->conn = raw;
  // The callback shares ownership of the clock, so the clock stays valid for as long as the
  // callback can run.
  auto stopWatch = afterFunc(ectx, [clock] { clock->end(); });
  // Declared after cancelOnReturn and therefore destroyed before it: the watch is stopped and the
  // connection closed before the token is cancelled on return.
  struct Release {
    std::function<bool()>& stop;
    ConnPtr& conn;
    ~Release() {
      stop();
      (void)conn->close();  // no connection is kept alive between requests
    }
  } release{stopWatch, raw};

  auto handshakeBy = Clock::now() + client.tlsHandshakeTimeout;
  // The handshake gets its own limit but never more than the exchange has left. With 5 s and 10 s,
  // a dial that took 7 s leaves the handshake 3 s.
  if (auto d = ectx.deadline(); d && *d < handshakeBy) handshakeBy = *d;
  clock->set(handshakeBy);
  auto tls = proxytunnel::tlsHandshake(raw, target->serverName);
  if (!tls) return exchangeFailed();
  // Back to the limit of the whole exchange; otherwise a slow reply would be cut off by the
  // handshake's shorter one.
  clock->set(ectx.deadline());
  ConnPtr conn = *tls;

  const std::string request =
      "GET /?format=json HTTP/1.1\r\nHost: " + target->hostHeader + "\r\nConnection: close\r\n\r\n";
  if (!conn->write(request)) return exchangeFailed();

  std::optional<http::response_parser<http::string_body>> parser;
  auto freshParser = [&] {
    parser.emplace();
    parser->header_limit(kMaxReplyHeader);
    parser->body_limit(kMaxBody);
    parser->eager(true);
  };
  freshParser();
  std::string pending;
  std::vector<uint8_t> buf(4096);
  bool eof = false;
  // Feeds what has arrived to the parser until it wants more; false on a parse failure.
  auto feed = [&](boost::system::error_code& ec) {
    while (!pending.empty()) {
      size_t used = parser->put(boost::asio::buffer(pending.data(), pending.size()), ec);
      // Bytes the parser did not take stay in front, so a header split over several reads is
      // offered again together with what follows.
      pending.erase(0, used);
      if (ec == http::error::need_more) {
        ec = {};
        return true;
      }
      if (ec) return false;
      if (parser->is_done()) return true;
      // No progress and no error: leave the loop instead of offering the same bytes forever.
      if (used == 0) return true;
    }
    return true;
  };
  auto readMore = [&]() -> bool {
    auto n = conn->read(buf);
    if (!n) return false;
    if (*n == 0) {
      eof = true;
      return true;
    }
    pending.append(reinterpret_cast<const char*>(buf.data()), *n);
    return true;
  };

  // The reply header; interim 1xx replies (but a switch of protocols) are skipped. The parser
  // runs on into the body with what has arrived, so a failure may already belong to the body.
  boost::system::error_code parseError;
  for (;;) {
    parseError = {};
    bool fed = feed(parseError);
    if (parser->is_header_done()) {
      int status = static_cast<int>(parser->get().result_int());
      // An interim reply has no body, so whatever is left in pending belongs to the next one.
      // After "103 Early Hints" and "200 OK" arrive in one read, the fresh parser starts at the
      // 200.
      if (fed && status >= 100 && status < 200 && status != 101) {
        // Start over with a fresh parser on what follows the interim reply.
        freshParser();
        continue;
      }
      break;
    }
    // A stream that ends or fails before a complete header counts as a failed exchange, since
    // there is no status to report.
    if (!fed || eof || !readMore()) return exchangeFailed();
    if (eof && pending.empty()) return exchangeFailed();
  }
  const int status = static_cast<int>(parser->get().result_int());

  // The body, through the 1024-byte limit: one more byte is a failure of its own.
  bool bodyRead = !parseError;
  while (bodyRead && !parser->is_done()) {
    boost::system::error_code ec;
    if (!feed(ec)) {
      bodyRead = false;
      break;
    }
    if (parser->is_done()) break;
    if (eof) {
      // The end of the stream completes a body sent without a length, but is an error when a
      // declared length or a chunk is still outstanding.
      parser->put_eof(ec);
      if (ec || !parser->is_done()) bodyRead = false;
      break;
    }
    if (!readMore()) bodyRead = false;
  }
  // Taken before the status and the address are judged, so those outcomes carry a full latency
  // too.
  t.latencyMs = elapsedMs();
  // A body that is too long or cut short is reported with its status, so the message can say HTTP
  // 200 on a failed test.
  if (!bodyRead || status != 200) {
    t.message = statusMessage(status);
    return t;
  }
  auto ip = exitAddressOf(parser->get().body());
  // A missing address arrives here as an empty string and fails this check like other text that is
  // not an IP address.
  if (!ip || !proxytunnel::isIPLiteral(*ip)) {
    t.message = std::string(proxyTestReplyInvalid);
    return t;
  }
  t.ok = true;
  t.exitIp = *ip;
  t.message = std::string(proxyTestPassed);
  return t;
}

namespace {

Error invalidConfiguration() {
  return Error::fromApi(apiError{400, "invalid_input", "代理配置无效"});
}

}  // namespace

Result<ProxyTest> testProxyConfig(const Context& ctx, const proxytunnel::Config& config,
                                  std::string_view lookupURL) {
  if (config.Relay) return testVIPProxyConfig(ctx, config, lookupURL);
  const auto start = Clock::now();
  ProxyTest t;
  t.checkedAt = now();
  auto dialer = proxytunnel::NewDialer(config);
  if (!dialer) return fail(invalidConfiguration());
  ProbeClient client;
  client.dial = [d = *dialer](const Context& c, std::string_view network,
                              std::string_view address) {
    return d.DialContext(c, network, address);
  };
  return readProxyTest(ctx, client, lookupURL, start, std::move(t));
}

Result<ProxyTest> testVIPProxyConfig(const Context& ctx, const proxytunnel::Config& config,
                                     std::string_view lookupURL) {
  auto [probeCtx, cancel] = withCancel(ctx);
  proxyCheckTransport transport(cancel);
  auto dialer = proxytunnel::NewDialer(config);
  if (!dialer) {
    cancel();
    return fail(invalidConfiguration());
  }
  ProbeDialFunc dialFn = [d = *dialer](const Context& c, std::string_view network,
                                       std::string_view address) {
    return d.DialContext(c, network, address);
  };
  ProbeClient client;
  // Captures by reference, which holds because the client is used only inside this function and is
  // destroyed before transport and dialFn.
  client.dial = [&transport, &dialFn](const Context& c, std::string_view network,
                                      std::string_view address) {
    return transport.dial(c, dialFn, network, address);
  };
  const auto start = Clock::now();
  ProxyTest t;
  t.checkedAt = now();
  t = readProxyTest(probeCtx, client, lookupURL, start, std::move(t));
  cancel();
  // A failed close replaces even a passed test. readProxyTest() already closed the connection and
  // dropped the result, but the tracked connection kept it, so it is returned again here.
  if (auto closed = transport.closeAndWait(); !closed) return fail(closed.error());
  return t;
}

Result<ProxyTest> testProxy(const Context& ctx, const RuntimeProxy& proxy,
                            std::string_view lookupURL) {
  return testProxyConfig(ctx, proxyTestConfig(proxy), lookupURL);
}

}  // namespace halvestra
