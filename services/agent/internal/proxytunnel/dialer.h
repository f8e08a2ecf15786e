// The upstream proxy dialer: one TCP tunnel to a destination through exactly one upstream
// proxy (HTTP CONNECT, HTTP CONNECT inside TLS, or SOCKS5, each with optional credentials),
// optionally reached through a relay hop. It never connects directly and never reads proxy
// settings of the system or the environment.
//
// Only the proxy component's own code and its direct users (the proxy test, the launch) include
// this header; it pulls in no network library.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/secure_buffer.h"
#include "internal/proxytunnel/conn.h"
#include "internal/proxytunnel/errors.h"
#include "internal/proxytunnel/relay.h"
#include "internal/proxytunnel/tls_conn.h"

namespace halvestra::proxytunnel {

// One upstream proxy as the dialer and the adapter take it. The agent's callers (the launch, the
// relay binding, the proxy test and checks) fill Scheme, Host, Port and the credentials from the
// stored proxy, set Timeout to 8 seconds and leave the rest at their zero values; only the relay
// binding sets Relay.
struct Config {
  std::string Scheme;  // "http", "https" or "socks5", any letter case
  std::string Host;    // an IPv4 or IPv6 literal (no brackets, no zone) or a host name
  int64_t Port = 0;    // 1 to 65535
  // Clear credentials, wiped with the record. An empty Username means no authentication.
  SecureBuffer Username;
  SecureBuffer Password;
  // Limit for establishing one tunnel, and the adapter's header and handshake waits; 0 means
  // 15 seconds.
  std::chrono::nanoseconds Timeout{0};
  // The adapter's idle limit; 0 means 120 seconds.
  std::chrono::nanoseconds IdleTimeout{0};
  // The adapter's concurrency limit; 0 means 128, otherwise 1 to 4096.
  int64_t MaxConnections = 0;
  // Base TLS settings for an "https" proxy; settings that switch verification off are refused.
  std::optional<TLSConfig> TLS;
  // A relay hop in front of the proxy; "socks5" only.
  std::optional<RelayConfig> Relay;

  Config() = default;
  // Copies carry their own wiped copies of the credentials.
  Config(const Config& o);
  Config& operator=(const Config& o);
  Config(Config&&) = default;
  Config& operator=(Config&&) = default;
};

// The dialer: a validated private copy of a Config. Immutable; any number of threads may dial
// through one dialer (and its copies) at once.
class Dialer {
 public:
  // Opens one tunnel to address ("host:port", an IPv6 host in square brackets) over network
  // "tcp", "tcp4" or "tcp6" (the upstream is always reached over plain TCP). The tunnel has no
  // deadline and belongs to the caller. Failures: invalidProxyConfiguration() for a bad network
  // or destination (nothing sent); upstreamAuthenticationFailed(); upstreamConnectionFailed(),
  // paired with the cancellation or deadline error when the token ended or Timeout passed.
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) const;

  // The validated configuration (scheme in lower case, defaults applied).
  const Config& config() const { return *config_; }

 private:
  friend Result<Dialer> NewDialer(const Config& config);
  explicit Dialer(std::shared_ptr<const Config> c) : config_(std::move(c)) {}
  std::shared_ptr<const Config> config_;
};

// Validates and copies a configuration; invalidProxyConfiguration() when a rule is broken.
// Nothing is dialled.
Result<Dialer> NewDialer(const Config& config);

struct HostPort {
  std::string host;  // without brackets
  uint16_t port = 0;
};

// Splits and checks a destination "host:port": an IPv6 host must stand in square brackets and
// nothing else may; the host passes validHost and the port is decimal, 1 to 65535. Anything else
// is invalidProxyConfiguration().
Result<HostPort> destination(std::string_view address);

}  // namespace halvestra::proxytunnel
