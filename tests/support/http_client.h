// A small HTTP/1.1 client over plain sockets for talking to the agent on 127.0.0.1.
//
//   HttpClient http(ready->port, ready->token);
//   HttpResponse r = http.request("GET", "/local/v1/health");
//   r.status; r.header("Content-Type"); r.body;
//
// Every request carries the defaults Host "127.0.0.1:<port>" and, when the client has a token,
// Authorization "Bearer <token>"; a body gets Content-Length. A header passed with the same name
// (any letter case) replaces a default, and one passed without a value removes it, so
// admission refusals are easy to provoke:
//
//   http.request("GET", "/local/v1/health", {{"Authorization", std::nullopt}});
//   http.request("GET", "/local/v1/health", {{"Host", "localhost:1"}});
//
// HttpClient opens one connection per request and sends "Connection: close". HttpConnection
// keeps one socket for several requests (keep-alive), and can also send raw bytes and read
// responses, for malformed, partial or slow requests. rawExchange sends bytes on a fresh
// connection and returns everything read until the server closes it.
//
// A connection failure or a timeout throws std::runtime_error. A reply is awaited up to the
// tests' outer bound unless a shorter timeout is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/waits.h"

namespace halvestra::testing {

using namespace std::chrono_literals;

struct HttpHeader {
  std::string name;
  std::optional<std::string> value;  // none: leave this default header out
};
using HttpHeaders = std::vector<HttpHeader>;

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;  // chunked bodies already decoded

  // The first value of the header (name compared without regard to case), or "".
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// The request text the client would send.
std::string formatRequest(uint16_t port, const std::string& token, std::string_view method,
                          std::string_view target, const HttpHeaders& headers, std::string_view body,
                          bool keepAlive);

class HttpConnection {
 public:
  // Connects to 127.0.0.1:port.
  HttpConnection(uint16_t port, std::string token = "");
  ~HttpConnection();
  HttpConnection(HttpConnection&& o) noexcept;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends one request on this connection (no "Connection: close") and reads its response.
  HttpResponse request(std::string_view method, std::string_view target, const HttpHeaders& headers = {},
                       std::string_view body = {}, std::chrono::milliseconds timeout = kEventBound);

  // Writes bytes as they are. Throws when the peer has closed.
  void send(std::string_view bytes);
  // Reads one response. forHead: the response to a HEAD request carries no body.
  HttpResponse readResponse(std::chrono::milliseconds timeout = kEventBound, bool forHead = false);
  // True when the server closes the connection (end of file or reset) within the timeout;
  // bytes that arrive meanwhile are discarded.
  bool waitClosed(std::chrono::milliseconds timeout = kEventBound);
  // Everything received (including bytes not yet consumed) until the server closes the
  // connection or the timeout passes.
  std::string readUntilClosed(std::chrono::milliseconds timeout = kEventBound);
  // Stops sending (half-close), leaving the read side open.
  void shutdownWrite();

 private:
  // Reads more bytes into buf_; false at end of file.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  uint16_t port_ = 0;
  std::string token_;
  std::string buf_;  // received, not yet consumed
};

class HttpClient {
 public:
  explicit HttpClient(uint16_t port, std::string token = "") : port_(port), token_(std::move(token)) {}

  HttpResponse request(std::string_view method, std::string_view target, const HttpHeaders& headers = {},
                       std::string_view body = {}, std::chrono::milliseconds timeout = kEventBound) const;

  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  uint16_t port_;
  std::string token_;
};

// Sends bytes on a new connection, then reads until the server closes it or time runs out.
std::string rawExchange(uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout = kEventBound);

}  // namespace halvestra::testing
