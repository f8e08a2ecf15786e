// Upstream proxies and their neighbours for the proxy tests, all on 127.0.0.1 ports the tests
// pick:
//
// - real proxies as the agent meets them: squid (HTTP CONNECT, Basic through basic_ncsa_auth),
//   tinyproxy (HTTP CONNECT with Basic) and dante (SOCKS5 without authentication), each started
//   from a configuration written into a folder of its own and stopped by its pid;
// - small servers of our own where a fault must be injected or no package does the job: a
//   SOCKS5 server with user name and password authentication, a TLS front that turns a plain
//   proxy into an HTTPS proxy, a relay node (TLS, a bearer CONNECT, then the byte stream), an
//   echo server and a sink.
//
//   auto squid = ProxyDaemon::squid({.user = "u", .password = "p"});
//   squid->port();
//
// Failures of the harness throw std::runtime_error.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

namespace halvestra::testing {

class ProxyDaemon {
 public:
  struct Options {
    std::string user;  // empty: no authentication
    std::string password;
  };
  // squid with "cache deny all" and no disk cache.
  static std::unique_ptr<ProxyDaemon> squid(const Options& options);
  static std::unique_ptr<ProxyDaemon> tinyproxy(const Options& options);
  // dante without authentication (its user name method checks system accounts).
  static std::unique_ptr<ProxyDaemon> dante();
  ~ProxyDaemon();
  ProxyDaemon(const ProxyDaemon&) = delete;
  ProxyDaemon& operator=(const ProxyDaemon&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The daemon's own log (and its standard output and error), for failure messages.
  std::string log() const;
  // Stops the daemon and everything it started; waits for it.
  void stop();

 private:
  ProxyDaemon() = default;
  using ConfigWriter =
      std::function<std::vector<std::string>(const std::string& dir, uint16_t port)>;
  static std::unique_ptr<ProxyDaemon> launch(const std::string& name, const ConfigWriter& write);

  TempDir dir_;
  std::string name_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Copies bytes both ways between a test connection and a descriptor until both directions have
// ended; a direction that ends passes the half-close on.
void relayBytes(Connection& c, int fd);
// A TCP connection to 127.0.0.1:port; throws when refused.
int connectLoopback(uint16_t port);

// A SOCKS5 server (RFC 1928 CONNECT) that really connects to the requested address; with a user
// it accepts only user name and password authentication (RFC 1929) with these credentials.
struct Socks5Options {
  std::string user;
  std::string password;
  // The loopback address its onward connections come from (127.0.0.N); empty: any.
  std::string sourceAddress;
};
std::unique_ptr<LoopbackServer> startSocks5Server(const Socks5Options& options);

// TLS in front of a plain TCP service: each connection's TLS stream is relayed to targetPort.
std::unique_ptr<LoopbackServer> startTlsFront(const TlsFiles& tls, uint16_t targetPort);

// A relay node: TLS, then "CONNECT target" with "Proxy-Authorization: Bearer <token>". A token
// the check accepts gets `reply` (by default 200 with no headers) and the stream relayed to the
// target; any other gets 407. Every request header received is kept.
struct RelayNode {
  std::unique_ptr<LoopbackServer> server;
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> requests = std::make_shared<std::vector<std::string>>();
  std::vector<std::string> received() const;
};
struct RelayNodeOptions {
  std::function<bool(const std::string& token)> accept;
  std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
};
RelayNode startRelayNode(const TlsFiles& tls, RelayNodeOptions options);

// Echoes every byte back; half-closes when the client does.
std::unique_ptr<LoopbackServer> startEchoServer();

// A port on 127.0.0.1 that was free a moment ago.
uint16_t freeLoopbackPort();

}  // namespace halvestra::testing
