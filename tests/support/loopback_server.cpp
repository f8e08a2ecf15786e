/*
 * Runs a TCP or TLS server inside the test process, with one acceptor thread and one thread per
 * connection. Each connection is wrapped in a common read and write interface and handed to a raw
 * handler; startHttp supplies one that parses requests and calls an HTTP handler until the
 * connection should close. Bytes read too far are kept in the connection's pending buffer for the
 * next read. stop wakes the acceptor, shuts the live sockets down and joins every thread before
 * freeing what they use.
 */
#include "tests/support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace halvestra::testing {

namespace {

class PlainConnection : public Connection {
 public:
  std::string readSome(size_t max) override {
    // Pending bytes come back whole, even when there are more than max, so callers must cope with
    // a longer piece, as readExact does.
    if (!pending.empty()) return std::exchange(pending, {});
    std::string buf(max, '\0');
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      // End of file and errors look the same to callers: an empty string means nothing more will
      // come.
      if (n <= 0) return {};
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
  }
  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE rather than
      // return an error.
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void shutdownWrite() override { ::shutdown(fd, SHUT_WR); }
};

// Owns the SSL object but not the socket: SSL_set_fd leaves closing the descriptor to serve.
class TlsConnection : public Connection {
 public:
  explicit TlsConnection(SSL* ssl) : ssl_(ssl) {}
  ~TlsConnection() override { SSL_free(ssl_); }
  std::string readSome(size_t max) override {
    if (!pending.empty()) return std::exchange(pending, {});
    std::string buf(max, '\0');
    int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Sends the TLS close notice and leaves the socket itself open.
  void shutdownWrite() override { SSL_shutdown(ssl_); }
  // OpenSSL may already hold decrypted bytes that poll on the socket would not report, so a caller
  // that waits with poll must check this first.
  bool hasBuffered() const override { return !pending.empty() || SSL_pending(ssl_) > 0; }

 private:
  SSL* ssl_;
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because tolower is undefined for negative char values other than
           // EOF.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

}  // namespace

// Gathers exactly n bytes and puts any surplus back: with n = 10 and 14 bytes pending, it returns
// 10 and leaves 4. If the stream ends early, the result is empty and the bytes already gathered
// are dropped.
std::optional<std::string> Connection::readExact(size_t n) {
  std::string out;
  while (out.size() < n) {
    std::string piece = readSome(n - out.size());
    if (piece.empty()) return std::nullopt;
    if (out.size() + piece.size() > n) {
      pending = piece.substr(n - out.size());
      piece.resize(n - out.size());
    }
    out += piece;
  }
  return out;
}

std::optional<std::string> Connection::readHeaders(size_t limit) {
  std::string out;
  for (;;) {
    size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      // A read may run past the blank line into the body or the next request. Those bytes go back
      // to pending, where readExact or the next readHeaders finds them.
      pending = out.substr(end + 4) + pending;
      out.resize(end + 4);
      return out;
    }
    // Checked between reads, so the text can exceed the limit by one piece before it is refused; a
    // complete head found first is still returned.
    if (out.size() > limit) return std::nullopt;
    std::string piece = readSome(16384);
    if (piece.empty()) return std::nullopt;
    out += piece;
  }
}

// Returns the first match. No value means the header is absent, which differs from a header that
// is present but empty.
std::optional<std::string> HttpExchange::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Sends head and body in one write. The length always comes from body, so callers should not pass
// Content-Length themselves; Content-Type defaults to JSON unless given.
bool HttpExchange::respond(int status, std::string_view body,
                           const std::vector<std::pair<std::string, std::string>>& extraHeaders) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  bool hasType = false;
  for (const auto& [k, v] : extraHeaders) {
    out += k + ": " + v + "\r\n";
    if (iequals(k, "Content-Type")) hasType = true;
  }
  if (!hasType) out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return connection->write(out);
}

std::unique_ptr<LoopbackServer> LoopbackServer::startRaw(const Options& options, RawHandler handler) {
  std::unique_ptr<LoopbackServer> s(new LoopbackServer());
  s->options_ = options;
  s->handler_ = std::move(handler);
  if (options.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_file(ctx, options.tls->certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options.tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx != nullptr) SSL_CTX_free(ctx);
      throw std::runtime_error("cannot load the test server's certificate");
    }
    s->sslCtx_ = ctx;
  }
  s->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s->listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  if (::inet_pton(AF_INET, options.bindAddress.c_str(), &addr.sin_addr) != 1 ||
      ::bind(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s->listenFd_, 512) != 0) {
    throw std::runtime_error("cannot listen on " + options.bindAddress + ": " + std::strerror(errno));
  }
  // Port 0 lets the system choose a free port, so the real number has to be read back from the
  // socket.
  socklen_t len = sizeof addr;
  ::getsockname(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  s->port_ = ntohs(addr.sin_port);
  // The pipe lets stop interrupt a poll that has no time limit.
  if (::pipe2(s->wakeFds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last, as the loop uses the socket, pipe, handler and TLS context at once. The plain
  // pointer stays valid because stop joins this thread before the server is destroyed.
  s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

std::unique_ptr<LoopbackServer> LoopbackServer::startHttp(const Options& options, HttpHandler handler) {
  return startRaw(options, [handler = std::move(handler)](Connection& c) {
    for (;;) {
      auto head = c.readHeaders();
      if (!head) return;
      HttpExchange ex;
      ex.connection = &c;
      size_t lineEnd = head->find("\r\n");
      std::string line = head->substr(0, lineEnd);
      size_t sp1 = line.find(' ');
      // The target lies between the first and last space: "GET /a HTTP/1.1" has them at 3 and 6,
      // giving "/a". With fewer than two spaces the connection is dropped without an answer.
      size_t sp2 = line.rfind(' ');
      if (sp1 == std::string::npos || sp2 == sp1) return;
      ex.method = line.substr(0, sp1);
      ex.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = lineEnd + 2;
      // The last two bytes are the blank line. For "GET / HTTP/1.1" with the single header "Host:
      // a", the head is 27 bytes and pos goes from 16 to 25, where the loop ends.
      while (pos < head->size() - 2) {
        size_t e = head->find("\r\n", pos);
        std::string h = head->substr(pos, e - pos);
        pos = e + 2;
        size_t colon = h.find(':');
        if (colon == std::string::npos) continue;
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        ex.headers.emplace_back(h.substr(0, colon), value);
      }
      if (auto cl = ex.header("Content-Length")) {
        // A length that is not a number makes stoull throw; serve catches that and closes the
        // connection.
        auto body = c.readExact(static_cast<size_t>(std::stoull(*cl)));
        if (!body) return;
        ex.body = *body;
      }
      // Set before the handler runs, so respond can announce the close. The handler may also set
      // it to end the connection after its answer.
      if (auto conn = ex.header("Connection"); conn && iequals(*conn, "close")) ex.close = true;
      handler(ex);
      if (ex.close) return;
    }
  });
}

void LoopbackServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || stopping_) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    std::string peerText = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
    // Counted before the thread exists, so its decrement of open_ cannot come first.
    ++accepted_;
    ++open_;
    // The descriptor and its thread are added under one lock, so stop sees both or neither, and
    // serve cannot look for the descriptor before it is listed.
    std::lock_guard lock(mu_);
    liveFds_.push_back(fd);
    threads_.emplace_back([this, fd, peerText] {
      serve(fd, peerText);
      --open_;
    });
  }
}

void LoopbackServer::serve(int fd, std::string peer) {
  // TLS writes go through write(2), which raises SIGPIPE once the client has gone; blocked in this
  // thread it stays pending here and vanishes with the thread instead of ending the test.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::unique_ptr<Connection> conn;
  if (sslCtx_ != nullptr) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
    SSL_set_fd(ssl, fd);
    // Wrapped before the handshake so that a failed one still frees the SSL object. In that case
    // conn stays null, the handler is skipped and only the socket is closed.
    auto tls = std::make_unique<TlsConnection>(ssl);
    if (SSL_accept(ssl) == 1) conn = std::move(tls);
  } else {
    conn = std::make_unique<PlainConnection>();
  }
  if (conn) {
    conn->fd = fd;
    conn->peer = std::move(peer);
    // An exception leaving a thread would end the whole process; here it ends just this
    // connection.
    try {
      handler_(*conn);
    } catch (...) {
    }
    // Destroyed while the descriptor is still open, since the connection refers to it.
    conn.reset();
  }
  // Removing and closing under one lock keeps stop from shutting down a descriptor number that the
  // system has already given to something else.
  std::lock_guard lock(mu_);
  auto it = std::find(liveFds_.begin(), liveFds_.end(), fd);
  if (it != liveFds_.end()) liveFds_.erase(it);
  ::close(fd);
}

std::string LoopbackServer::address() const { return options_.bindAddress + ":" + std::to_string(port_); }

// Only the first call does the work; a later one returns at once. It must not be called from a
// handler, because it joins that handler's thread.
void LoopbackServer::stop() {
  if (stopping_.exchange(true)) return;
  char c = 1;
  (void)::write(wakeFds_[1], &c, 1);
  // Once the acceptor has ended, no new connections or threads can be added behind the steps
  // below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // shutdown wakes threads blocked in a read, which then see the end of the stream. Closing
    // stays with serve.
    for (int fd : liveFds_) ::shutdown(fd, SHUT_RDWR);
    // Moved out so the joins run without mu_; serve needs that lock to finish, and holding it here
    // would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
  // Freed after the joins, when no connection can still be using the context.
  if (sslCtx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

LoopbackServer::~LoopbackServer() { stop(); }

}  // namespace halvestra::testing
