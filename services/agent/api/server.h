// The loopback HTTP/1.1 server. The HTTP library stays inside server.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/durable_files.h"

namespace halvestra::api {

class AdmittingHandler;

// A bound, listening IPv4 TCP socket; closed on destruction.
class Listener {
 public:
  // host must be a literal IPv4 address; port 0 lets the system choose.
  static Result<Listener> listen(std::string_view host, uint16_t port);
  Listener() = default;
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // "127.0.0.1:<port>", the address actually bound.
  std::string address() const;
  int fd() const;
  // Hands the socket over (the server owns it from then on).
  int release();
  void close();

 private:
  platform::FileHandle fd_;
  std::string address_;
};

struct ServerSettings {
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds readTimeout{15000};
  std::chrono::milliseconds writeTimeout{45000};  // counted from the end of the request headers
  std::chrono::milliseconds idleTimeout{30000};
  size_t maxHeaderBytes = 16384;
  // Connections open at once; one accepted beyond this is closed at once and the listener goes
  // on serving.
  size_t maxConnections = 1024;
  // Request-body bytes held at once across every connection. Must be at least the largest body
  // limit of the admission table, so that any one request can always be read.
  size_t maxHeldBodyBytes = 64 * 1024 * 1024;
  // Threads that run blocking handlers, and threads that run the sockets; 0 sizes them from the
  // processor count.
  size_t workerThreads = 0;
  size_t ioThreads = 0;
};

// Payload of the error serve() returns after shutdown() or close().
struct ServerClosed {};

class HttpServer {
 public:
  HttpServer(std::shared_ptr<const AdmittingHandler> handler, ServerSettings settings = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves until shutdown() or close(); then returns a ServerClosed error. Any other error is a
  // server failure. Takes ownership of the listener's socket.
  Result<void> serve(Listener& listener);
  // Stops accepting, closes idle connections and waits for requests in flight until they end or
  // ctx is done. Returns the context's error when time ran out.
  Result<void> shutdown(const Context& ctx);
  // Closes everything at once.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvestra::api
