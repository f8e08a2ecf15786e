#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "internal/base/text.h"

namespace halvestra::testing {

namespace {

bool equalFold(std::string_view a, std::string_view b) { return equalFoldAscii(a, b); }

// Strips spaces and tabs only. The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes the error number as an argument, since a cleanup call before the throw may change errno.
[[noreturn]] void throwErrno(const std::string& what, int err) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

// Never negative, because poll takes a negative timeout as waiting without end.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// Gives the first header of that name, in any letter case. A missing header and an empty one both
// give ""; hasHeader tells them apart.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return "";
}

bool HttpResponse::hasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.first, name)) return true;
  }
  return false;
}

// Starts from default headers and lets the caller's take their place. Content-Length describes
// body unless the caller overrides it, which allows requests that are wrong on purpose.
std::string formatRequest(uint16_t port, const std::string& token, std::string_view method,
                          std::string_view target, const HttpHeaders& headers, std::string_view body,
                          bool keepAlive) {
  std::vector<HttpHeader> all;
  all.push_back({"Host", "127.0.0.1:" + std::to_string(port)});
  if (!token.empty()) all.push_back({"Authorization", "Bearer " + token});
  // A POST, PUT or PATCH without a body still says Content-Length: 0, while a GET without one
  // sends no length.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    all.push_back({"Content-Length", std::to_string(body.size())});
  }
  if (!keepAlive) all.push_back({"Connection", "close"});
  for (const HttpHeader& h : headers) {
    bool replaced = false;
    for (HttpHeader& d : all) {
      // The search also covers headers added earlier in this loop, so of two caller headers with
      // one name only the later value is sent.
      if (equalFold(d.name, h.name)) {
        d.value = h.value;
        replaced = true;
      }
    }
    if (!replaced) all.push_back(h);
  }
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const HttpHeader& h : all) {
    // A header without a value is left out, so a caller can remove a default such as Host.
    if (h.value) out.append(h.name).append(": ").append(*h.value).append("\r\n");
  }
  out.append("\r\n");
  out.append(body);
  return out;
}

// Connects at once and throws when nothing listens on the port.
HttpConnection::HttpConnection(uint16_t port, std::string token) : port_(port), token_(std::move(token)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throwErrno("socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Kept before the close, which may overwrite errno.
    int e = errno;
    ::close(fd_);
    fd_ = -1;
    throwErrno("connect 127.0.0.1:" + std::to_string(port), e);
  }
  // Small writes go out at once and are not held back to be joined with later ones.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor does not close the descriptor. Bytes already
// received move along with it.
HttpConnection::HttpConnection(HttpConnection&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), port_(o.port_), token_(std::move(o.token_)), buf_(std::move(o.buf_)) {}

void HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
    // test program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("send", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Ends only the sending side; the response can still be read.
void HttpConnection::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Waits for one batch of bytes and appends it to buf_. Returns false when the connection has ended
// and throws when the deadline passes.
bool HttpConnection::fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, remainingMs(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      throwErrno("poll", errno);
    }
    if (r == 0) throw std::runtime_error("timed out waiting for the server");
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A reset counts as the end of the connection, so waitClosed reports true for it as well.
      if (errno == ECONNRESET) return false;
      throwErrno("recv", errno);
    }
    if (n == 0) return false;
    buf_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

// Reads one response: the head first, then a body whose end is found by chunks, by Content-Length
// or by the close. The timeout covers the whole response, not each read.
HttpResponse HttpConnection::readResponse(std::chrono::milliseconds timeout, bool forHead) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) throw std::runtime_error("connection closed before a complete response head");
  }
  std::string head = buf_.substr(0, end);
  // Removes the head and its empty line, four bytes; what remains is the start of the body or of
  // the next response.
  buf_.erase(0, end + 4);

  HttpResponse resp;
  size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = std::string_view(head).substr(0, lineEnd);
  // "HTTP/1.1 200" has 12 characters, the least that holds a status. The code stands at offset 9
  // and the reason at 13.
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12) {
    throw std::runtime_error("bad status line: " + std::string(statusLine));
  }
  resp.status = std::stoi(std::string(statusLine.substr(9, 3)));
  if (statusLine.size() > 13) resp.reason = std::string(statusLine.substr(13));
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    // The last header line has no line break left, since the head was cut before it.
    if (next == std::string::npos) next = head.size();
    std::string_view line = std::string_view(head).substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    pos = next + 2;
  }

  // These responses have no body, whatever their headers say, and waiting for one would run into
  // the timeout. A 1xx is returned by itself, so the final response takes another call.
  if (forHead || resp.status / 100 == 1 || resp.status == 204 || resp.status == 304) return resp;

  if (equalFold(resp.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos) {
        if (!fill(deadline)) throw std::runtime_error("connection closed inside a chunked body");
      }
      // The size is hexadecimal, and stoul stops at the first other character: "1a;x=1" gives 26.
      size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
      buf_.erase(0, le + 2);
      if (size == 0) {
        // Trailers, up to the empty line.
        for (;;) {
          while ((le = buf_.find("\r\n")) == std::string::npos) {
            if (!fill(deadline)) throw std::runtime_error("connection closed inside chunk trailers");
          }
          // An empty line has its line break at position 0 and ends the trailers.
          bool last = le == 0;
          buf_.erase(0, le + 2);
          if (last) return resp;
        }
      }
      // The line break after the data is awaited too: for "hello" that is 5 + 2 = 7 bytes, of
      // which 5 go to the body.
      while (buf_.size() < size + 2) {
        if (!fill(deadline)) throw std::runtime_error("connection closed inside a chunk");
      }
      resp.body.append(buf_, 0, size);
      buf_.erase(0, size + 2);
    }
  }
  // Asked first because a missing header reads as "", which stoul rejects by throwing.
  if (resp.hasHeader("Content-Length")) {
    size_t length = std::stoul(resp.header("Content-Length"));
    while (buf_.size() < length) {
      if (!fill(deadline)) throw std::runtime_error("connection closed inside the body");
    }
    resp.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return resp;
  }
  // With no length given, the body is all that arrives until the server closes.
  while (fill(deadline)) {
  }
  resp.body = std::move(buf_);
  buf_.clear();
  return resp;
}

// Keeps the connection open for further requests. A HEAD response may state a length but brings no
// body, so readResponse is told.
HttpResponse HttpConnection::request(std::string_view method, std::string_view target, const HttpHeaders& headers,
                                     std::string_view body, std::chrono::milliseconds timeout) {
  send(formatRequest(port_, token_, method, target, headers, body, true));
  return readResponse(timeout, method == "HEAD");
}

// Drops whatever arrives while it waits. A timeout and a failed receive both give false.
bool HttpConnection::waitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  try {
    while (fill(deadline)) buf_.clear();
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// Sends Connection: close and uses a connection of its own, which the destructor closes on return
// or on a throw.
HttpResponse HttpClient::request(std::string_view method, std::string_view target, const HttpHeaders& headers,
                                 std::string_view body, std::chrono::milliseconds timeout) const {
  HttpConnection c(port_, token_);
  c.send(formatRequest(port_, token_, method, target, headers, body, false));
  return c.readResponse(timeout, method == "HEAD");
}

std::string HttpConnection::readUntilClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  try {
    while (fill(deadline)) {
    }
  } catch (const std::runtime_error&) {
    // Time ran out: hand back what arrived.
  }
  // Leaves buf_ empty, so a second call does not return the same bytes.
  return std::exchange(buf_, {});
}

// Sends the bytes exactly as given, without formatRequest, so a test can send a malformed request
// and see the raw answer.
std::string rawExchange(uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout) {
  HttpConnection c(port);
  c.send(bytes);
  return c.readUntilClosed(timeout);
}

}  // namespace halvestra::testing
