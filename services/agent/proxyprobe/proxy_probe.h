// The proxy test: the exit address of an upstream proxy, fetched from the public-address lookup
// service over HTTPS with every connection opened through that proxy (never directly, never
// through a proxy setting of the system or the environment). The result is never stored.
//
// Entry points:
// - testProxy: one stored proxy, for POST /local/v1/proxies/{id}/test.
// - testProxyConfig: the exact adapter configuration of a start (with its relay hop when the
//   relay route binds the start); the launch calls it before Server::Start with the same Config.
// - readProxyTest: the probe itself, for callers with a client of their own (the proxy check
//   batches give it a client whose dial goes through their proxyCheckTransport).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/proxies.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/proxytunnel/dialer.h"
#include "proxyprobe/probe_transport.h"

namespace halvestra {

inline constexpr std::string_view proxyTestPassed = "已通过所选代理访问 HTTPS 出口检测服务";
inline constexpr std::string_view proxyTestExchangeFailed =
    "代理连接、认证或 TLS 检测失败；未回退直连";
inline constexpr std::string_view proxyTestReplyInvalid = "出口检测响应无效";

// The outcome of one test. A proxy that fails its test is a result with ok false, not an error.
struct ProxyTest {
  bool ok = false;
  // Whole milliseconds from the start of the test until the exchange failed or the reply body
  // was read.
  int64_t latencyMs = 0;
  // The lookup service's "ip" exactly as received; left out of the JSON when empty.
  std::string exitIp;
  // When the test began (now()).
  std::string checkedAt;
  std::string message;

  template <class F>
  void fields(F&& f) {
    f("ok", ok);
    f("latencyMs", latencyMs);
    f("exitIp", exitIp, json::omitEmpty);
    f("checkedAt", checkedAt);
    f("message", message);
  }
};

// The HTTP client of one probe: how it opens its connections, and its limits. The client keeps
// no connection alive and follows no redirect.
struct ProbeClient {
  ProbeDialFunc dial;
  std::chrono::steady_clock::duration tlsHandshakeTimeout = std::chrono::seconds(5);
  // The whole exchange, reply body included.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
};

// The test configuration of a stored proxy (also what the launch starts the adapter with): its
// scheme, host, port and opened credentials, Timeout 8 seconds, every other limit at its
// default, no TLS settings, no relay.
proxytunnel::Config proxyTestConfig(const RuntimeProxy& proxy);

// Sends "GET /?format=json" to the lookup service at lookupURL (an https URL with no path but
// "/"; empty: no service, and nothing is dialled) with the client, under ctx, and fills ok,
// latencyMs (measured from start), exitIp and message into initial, whose checkedAt the caller
// has set. Never fails: every outcome is a result.
ProxyTest readProxyTest(const Context& ctx, const ProbeClient& client, std::string_view lookupURL,
                        std::chrono::steady_clock::time_point start, ProxyTest initial);

// Tests a configuration: one with a Relay through testVIPProxyConfig, any other directly. Fails
// only when the test cannot run (the dialer refuses the configuration: 400 "invalid_input"
// "代理配置无效") or, on the relay path, when a tracked connection failed to close.
Result<ProxyTest> testProxyConfig(const Context& ctx, const proxytunnel::Config& config,
                                  std::string_view lookupURL);

// The relay path: every connection through a proxyCheckTransport, which is closed and waited for
// on every path; its close failure is the test's error.
Result<ProxyTest> testVIPProxyConfig(const Context& ctx, const proxytunnel::Config& config,
                                     std::string_view lookupURL);

// Tests a stored proxy (credentials opened by the caller).
Result<ProxyTest> testProxy(const Context& ctx, const RuntimeProxy& proxy,
                            std::string_view lookupURL);

}  // namespace halvestra
