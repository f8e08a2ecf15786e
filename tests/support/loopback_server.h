// Loopback servers that tests start and stop: a TCP or TLS listener on 127.0.0.N with one
// thread per connection, either handing the test raw bytes (fake proxies, SOCKS servers,
// faults of every kind) or parsing HTTP/1.1 requests for a handler that answers with whatever
// bytes it likes (an HTTPS lookup, an account service, a ranged download, a start page).
//
//   auto server = LoopbackServer::startHttp({.tls = ca.issue("lookup", {}, {"127.0.0.1"})},
//       [](HttpExchange& ex) { ex.respond(200, R"({"ip":"192.0.2.7"})"); });
//   server->port();
//
// stop() (also run by the destructor) closes the listener, shuts every open connection down
// and joins every thread. Failures of the harness throw std::runtime_error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_ca.h"

namespace halvestra::testing {

// One accepted connection, after the TLS handshake when the server speaks TLS.
class Connection {
 public:
  virtual ~Connection() = default;
  // Up to max bytes; empty when the peer closed or the server stops.
  virtual std::string readSome(size_t max = 16384) = 0;
  // Exactly n bytes, or empty when the stream ended first.
  std::optional<std::string> readExact(size_t n);
  // Up to and including the first "\r\n\r\n" (at most limit bytes), or empty.
  std::optional<std::string> readHeaders(size_t limit = 65536);
  virtual bool write(std::string_view bytes) = 0;
  // Ends the sending direction (close_notify on TLS), the connection stays readable.
  virtual void shutdownWrite() = 0;
  // Whether bytes already received wait in the connection (decrypted TLS data that a poll on
  // fd would not announce).
  virtual bool hasBuffered() const { return !pending.empty(); }
  // Bytes read past what a read helper returned, handed out first.
  std::string pending;
  // "127.0.0.1:port" of the client.
  std::string peer;
  int fd = -1;
};

struct HttpExchange {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Connection* connection = nullptr;
  // Set by the handler to close the connection after this exchange.
  bool close = false;

  // The first header of that name (ASCII case ignored), or empty.
  std::optional<std::string> header(std::string_view name) const;
  // A whole response with Content-Length and the extra headers given.
  bool respond(int status, std::string_view body,
               const std::vector<std::pair<std::string, std::string>>& extraHeaders = {});
  // Raw bytes, for replies a well-behaved server would never send.
  bool write(std::string_view bytes) { return connection->write(bytes); }
};

class LoopbackServer {
 public:
  struct Options {
    std::optional<TlsFiles> tls;
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 0;
  };
  using RawHandler = std::function<void(Connection&)>;
  using HttpHandler = std::function<void(HttpExchange&)>;

  static std::unique_ptr<LoopbackServer> startRaw(const Options& options, RawHandler handler);
  static std::unique_ptr<LoopbackServer> startHttp(const Options& options, HttpHandler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  // "bindAddress:port"
  std::string address() const;
  int connectionsAccepted() const { return accepted_.load(); }
  // Connections whose handler has not returned yet.
  int connectionsOpen() const { return open_.load(); }
  void stop();

 private:
  LoopbackServer() = default;
  void acceptLoop();
  void serve(int fd, std::string peer);

  Options options_;
  RawHandler handler_;
  void* sslCtx_ = nullptr;  // SSL_CTX*
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> liveFds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace halvestra::testing
