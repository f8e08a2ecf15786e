/*
 * Runs blocking TCP operations with deadlines over non-blocking sockets, and builds the outgoing
 * dial and the IPv4 listener on top. An operation raises ops_ under mu_, works on the descriptor
 * without the lock, and sleeps in waitFor when the kernel would block. close() only marks the
 * object closed and signals while ops_ is above zero; the last operation to finish then releases
 * the descriptors, so their numbers cannot be reused under a running call. The dial is a TcpConn
 * whose write deadline stands for the connect limit, and accept() follows the same counting scheme
 * with one wake descriptor.
 */
#include "internal/proxytunnel/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "internal/proxytunnel/host.h"

namespace halvestra::proxytunnel {

namespace {

std::string sockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return joinHostPort(buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return joinHostPort(buf, ntohs(a->sin6_port));
  }
  return "";
}

std::string localText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss);
}

// Empty while the socket has no peer, as during a connect in progress; refreshAddresses fills it
// in later.
std::string remoteText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss);
}

// Milliseconds to wait in poll for a deadline, rounded up so that a wake-up is never early.
int pollTimeout(const Deadline& d) {
  // No deadline gives -1, which poll takes as "wait for ever". With 1.2 ms left the result is 2,
  // and a wait too long for an int is cut to INT_MAX, after which waitFor computes the rest.
  if (!d) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now()).count();
  if (left < 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// A deadline equal to the present moment has passed, so setting one to Clock::now() ends an
// operation at once.
bool passed(const Deadline& d) { return d && *d <= Clock::now(); }

// A deadline that comes sooner than the one it replaces must wake a waiter; a later one is
// noticed when the wait times out and looks again.
bool sooner(const Deadline& now, const Deadline& before) {
  return now && (!before || *now < *before);
}

// Adds one to the eventfd counter, which keeps poll reporting it readable until drain runs. A
// signal sent before the waiter reaches poll is therefore not lost.
void signal(int efd) {
  uint64_t one = 1;
  (void)!::write(efd, &one, sizeof one);
}

// One read resets the counter to zero, so several signals end in a single wake-up. The descriptor
// is non-blocking, so an empty counter does not hang the caller.
void drain(int efd) {
  uint64_t v;
  (void)!::read(efd, &v, sizeof v);
}

}  // namespace

std::string joinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  // A colon marks an IPv6 literal: "::1" with port 443 becomes "[::1]:443". The host must come
  // without brackets, or it would get a second pair.
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

// ---- TcpConn ----------------------------------------------------------------------------------

Result<std::shared_ptr<TcpConn>> TcpConn::adopt(int fd) {
  // Owns fd from the first line: each failure path closes it, so a caller must not close it again.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return fail(systemError("tcp: set non-blocking", e));
  }
  // One eventfd per direction, so that each direction clears only its own signal.
  int rw = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Tried only if the first one succeeded, so errno below belongs to the call that failed.
  int ww = rw < 0 ? -1 : ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (rw < 0 || ww < 0) {
    int e = errno;
    if (rw >= 0) ::close(rw);
    ::close(fd);
    return fail(systemError("tcp: eventfd", e));
  }
  std::shared_ptr<TcpConn> c(new TcpConn(fd, rw, ww));
  c->local_ = localText(fd);
  c->remote_ = remoteText(fd);
  return c;
}

TcpConn::~TcpConn() {
  std::unique_lock lock(mu_);
  if (!closed_) (void)closeLocked(lock);
  if (fd_ >= 0) releaseLocked();
}

// Each success must be matched by one end(), or a later close() would never release the
// descriptors.
Result<void> TcpConn::begin() {
  std::lock_guard lock(mu_);
  if (closed_) return fail(closedConnection());
  ++ops_;
  return {};
}

void TcpConn::end() {
  std::lock_guard lock(mu_);
  // Only the last operation out of a closed connection releases; on an open one the count merely
  // returns to zero.
  if (--ops_ == 0 && closed_ && fd_ >= 0) releaseLocked();
}

void TcpConn::releaseLocked() {
  ::close(fd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
  fd_ = wakeRead_ = wakeWrite_ = -1;
}

// The caller must already be counted in ops_, since fd_ and the wake descriptors are used here
// without the lock. Success means only that the socket is worth trying again: poll also reports
// errors and hang-ups, and the caller's next system call brings out which it was.
Result<void> TcpConn::waitFor(Dir dir) {
  const bool reading = dir == Dir::Read;
  for (;;) {
    int timeout;
    {
      std::lock_guard lock(mu_);
      if (closed_) return fail(closedConnection());
      // Read afresh on each pass, so a deadline changed during the wait takes effect here.
      const Deadline& d = reading ? readDeadline_ : writeDeadline_;
      if (passed(d)) return fail(ioTimeout());
      timeout = pollTimeout(d);
    }
    pollfd fds[2] = {{fd_, static_cast<short>(reading ? POLLIN : POLLOUT), 0},
                     {reading ? wakeRead_ : wakeWrite_, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("tcp: poll", errno));
    }
    // The wake descriptor is looked at before the socket, so a close or an expired deadline wins
    // over data that arrived at the same time.
    if (fds[1].revents != 0) {
      drain(fds[1].fd);
      continue;  // the top of the loop looks at what changed
    }
    if (fds[0].revents != 0) return {};
    // Timed out: the deadline may have moved on meanwhile; the top of the loop decides.
  }
}

Result<size_t> TcpConn::read(std::span<uint8_t> buf) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(closedConnection());
    // Checked before trying the socket, so an expired deadline fails the read even when data is
    // waiting.
    if (passed(readDeadline_)) return fail(ioTimeout());
    ++ops_;
  }
  // Declared after the block above has dropped mu_, because end() takes that mutex again. It
  // covers each way out of the loop.
  struct End {
    TcpConn* c;
    ~End() { c->end(); }
  } guard{this};
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    // Zero for a non-empty buffer means that the peer has finished sending.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = waitFor(Dir::Read); !w) return fail(w.error());
      continue;
    }
    return fail(systemError("read tcp " + remote_, errno));
  }
}

Result<void> TcpConn::write(std::span<const uint8_t> data) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(closedConnection());
    if (passed(writeDeadline_)) return fail(ioTimeout());
    ++ops_;
  }
  struct End {
    TcpConn* c;
    ~End() { c->end(); }
  } guard{this};
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // The kernel may take only part: if 4 KB of 10 KB went out, the loop goes on with the other
      // 6 KB. An error after that leaves the first part sent, and the caller is not told how much.
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = waitFor(Dir::Write); !w) return fail(w.error());
      continue;
    }
    return fail(systemError("write tcp " + remote_, errno));
  }
  return {};
}

Result<void> TcpConn::waitWritable() {
  if (auto b = begin(); !b) return b;
  struct End {
    TcpConn* c;
    ~End() { c->end(); }
  } guard{this};
  return waitFor(Dir::Write);
}

// Called with mu_ held and closed_ still false. With operations in flight it returns success
// before the descriptor is closed, so an error from that later close is not reported.
Result<void> TcpConn::closeLocked(std::unique_lock<std::mutex>&) {
  closed_ = true;
  signal(wakeRead_);
  signal(wakeWrite_);
  if (ops_ > 0) return {};  // the last operation to return releases the descriptor
  int r = ::close(fd_);
  int e = errno;
  fd_ = -1;
  ::close(wakeRead_);
  ::close(wakeWrite_);
  wakeRead_ = wakeWrite_ = -1;
  // Linux has already freed the descriptor when close gives EINTR, so this counts as closed; a
  // retry could hit a number since reused.
  if (r != 0 && e != EINTR) return fail(systemError("close tcp " + remote_, e));
  return {};
}

Result<void> TcpConn::close() {
  std::unique_lock lock(mu_);
  if (closed_) return fail(closedConnection());
  return closeLocked(lock);
}

Result<void> TcpConn::closeWrite() {
  if (auto b = begin(); !b) return b;
  int r = ::shutdown(fd_, SHUT_WR);
  // Saved before end(), which may close descriptors and overwrite errno. The two option setters
  // below do the same.
  int e = errno;
  end();
  if (r != 0) return fail(systemError("shutdown tcp " + remote_, e));
  return {};
}

Result<void> TcpConn::setLingerZero() {
  if (auto b = begin(); !b) return b;
  // Linger on with zero seconds: closing then drops unsent data and sends a reset instead of the
  // normal shutdown.
  linger l{1, 0};
  int r = ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  int e = errno;
  end();
  if (r != 0) return fail(systemError("setsockopt SO_LINGER", e));
  return {};
}

Result<void> TcpConn::setKeepAlive(std::chrono::seconds period) {
  if (auto b = begin(); !b) return b;
  int one = 1;
  int secs = static_cast<int>(period.count());
  int r = ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // Each option is tried only if the one before it succeeded, so errno describes the first
  // failure.
  if (r == 0) r = ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  if (r == 0) r = ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  int e = errno;
  end();
  if (r != 0) return fail(systemError("setsockopt keep-alive", e));
  return {};
}

void TcpConn::refreshAddresses() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  local_ = localText(fd_);
  remote_ = remoteText(fd_);
}

int TcpConn::fd() const {
  std::lock_guard lock(mu_);
  // Gives -1 from the moment of close(), even while an operation still holds the descriptor. The
  // call is not counted in ops_, so the caller must keep the connection open while it uses the
  // number.
  return closed_ ? -1 : fd_;
}

void TcpConn::setReadDeadline(Deadline d) {
  std::lock_guard lock(mu_);
  bool wake = sooner(d, readDeadline_);
  readDeadline_ = d;
  // After close the wake descriptors may be gone, and close has signalled the waiters anyway.
  if (wake && !closed_) signal(wakeRead_);
}

void TcpConn::setWriteDeadline(Deadline d) {
  std::lock_guard lock(mu_);
  bool wake = sooner(d, writeDeadline_);
  writeDeadline_ = d;
  if (wake && !closed_) signal(wakeWrite_);
}

// ---- Dialling ---------------------------------------------------------------------------------

namespace {

bool toSockaddr(const std::string& ip, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  // inet_pton accepts only literals, so a host name fails both attempts and the function returns
  // false.
  if (::inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Shared by a dial and the watch on its token, so that a token ending after the dial has
// finished never touches the connection handed to the caller.
struct DialWatch {
  std::mutex mu;
  // Set under mu once the wait is over. The callback tests it under the same mutex, so it acts
  // either wholly before that point or not at all.
  bool finished = false;
};

}  // namespace

Result<std::shared_ptr<TcpConn>> dialTCPAddress(const Context& ctx, const std::string& ip,
                                                uint16_t port, Clock::duration limit) {
  if (auto e = ctx.err()) return fail(*e);
  const std::string target = joinHostPort(ip, port);
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!toSockaddr(ip, port, ss, len)) return fail("dial tcp " + target + ": not an IP address");
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(systemError("dial tcp " + target + ": socket", errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool pending = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect. An immediate success skips the
    // waiting below.
    if (errno != EINPROGRESS) {
      int e = errno;
      ::close(fd);
      return fail(systemError("dial tcp " + target + ": connect", e));
    }
    pending = true;
  }
  auto made = TcpConn::adopt(fd);
  // adopt has closed fd on failure, so nothing is left to release.
  if (!made) return fail(made.error());
  std::shared_ptr<TcpConn> conn = *made;
  if (pending) {
    Deadline deadline = Clock::now() + limit;
    // The earlier of the two ends the wait: a limit of 10 s under a token with 3 s left gives 3 s.
    if (auto cd = ctx.deadline(); cd && *cd < *deadline) deadline = cd;
    conn->setWriteDeadline(deadline);
    auto watch = std::make_shared<DialWatch>();
    auto stop = afterFunc(ctx, [watch, conn] {
      std::lock_guard lock(watch->mu);
      // Moving the write deadline to now wakes waitWritable, which then fails with a timeout.
      if (!watch->finished) conn->setWriteDeadline(Clock::now());
    });
    Result<void> w = conn->waitWritable();
    stop();
    {
      std::lock_guard lock(watch->mu);
      watch->finished = true;
    }
    // Comes before the look at w, so the caller gets the token's own error and not the timeout it
    // caused.
    if (auto e = ctx.err()) {
      (void)conn->close();
      return fail(*e);
    }
    if (!w) {
      (void)conn->close();
      return fail(wrap(w.error(), "dial tcp " + target));
    }
    // A failed connect makes the socket writable too, so only SO_ERROR tells success from refusal.
    int soErr = 0;
    socklen_t sl = sizeof soErr;
    int cfd = conn->fd();
    if (cfd < 0 || ::getsockopt(cfd, SOL_SOCKET, SO_ERROR, &soErr, &sl) != 0)
      soErr = errno ? errno : EBADF;
    if (soErr != 0) {
      (void)conn->close();
      return fail(systemError("dial tcp " + target + ": connect", soErr));
    }
    // The connect limit must not stay behind as a write deadline on the connection. The callback
    // cannot set one again, as finished is already true.
    conn->setWriteDeadline(std::nullopt);
    conn->refreshAddresses();
  }
  if (auto k = conn->setKeepAlive(std::chrono::seconds(30)); !k) {
    (void)conn->close();
    return fail(k.error());
  }
  return conn;
}

Result<std::shared_ptr<TcpConn>> dialTCP(const Context& ctx, const std::string& host, uint16_t port,
                                         Clock::duration limit) {
  // One deadline covers the lookup and all attempts. With a limit of 10 s, a lookup of 2 s leaves
  // the first address 8 s; if that fails after 3 s, the second gets 5 s. An address that never
  // answers can use up the whole remainder.
  const auto deadline = Clock::now() + limit;
  std::vector<std::string> addrs;
  if (isIPLiteral(host)) {
    addrs.push_back(host);
  } else {
    auto [rctx, cancel] = withDeadline(ctx, deadline);
    auto r = resolveHost(rctx, host);
    cancel();
    if (!r) return fail(r.error());
    addrs = std::move(*r);
  }
  if (addrs.empty()) return fail("dial tcp " + joinHostPort(host, port) + ": no addresses");
  std::optional<Error> last;
  for (const std::string& a : addrs) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
      return fail(wrap(ioTimeout(), "dial tcp " + joinHostPort(host, port)));
    auto c = dialTCPAddress(ctx, a, port, left);
    if (c) return c;
    last = c.error();
    if (ctx.done()) break;
  }
  // last is set here: the list is not empty, and each pass that does not return stores its error.
  return fail(*last);
}

// ---- Listener ---------------------------------------------------------------------------------

Result<std::unique_ptr<TcpListener>> TcpListener::listen(const std::string& ipv4, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4.c_str(), &a.sin_addr) != 1)
    return fail("listen tcp: not an IPv4 address");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(systemError("listen tcp: socket", errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0) {
    int e = errno;
    ::close(fd);
    return fail(systemError("listen tcp " + joinHostPort(ipv4, port), e));
  }
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return fail(systemError("listen tcp: eventfd", e));
  }
  std::unique_ptr<TcpListener> l(new TcpListener());
  l->fd_ = fd;
  l->wake_ = wake;
  // Read back from the socket, so port 0 shows the port the kernel picked.
  l->address_ = localText(fd);
  return l;
}

TcpListener::~TcpListener() {
  close();
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    ::close(wake_);
    fd_ = wake_ = -1;
  }
}

void TcpListener::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  // accept() never drains this signal, so it stays readable and wakes each blocked accept.
  signal(wake_);
  if (ops_ == 0) {
    ::close(fd_);
    ::close(wake_);
    fd_ = wake_ = -1;
  }
}

Result<std::shared_ptr<TcpConn>> TcpListener::accept() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(closedConnection());
    ++ops_;
  }
  struct End {
    TcpListener* l;
    ~End() {
      std::lock_guard lock(l->mu_);
      if (--l->ops_ == 0 && l->closed_ && l->fd_ >= 0) {
        ::close(l->fd_);
        ::close(l->wake_);
        l->fd_ = l->wake_ = -1;
      }
    }
  } guard{this};
  int backoffMs = 5;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return fail(closedConnection());
    }
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return TcpConn::adopt(fd);
    }
    int e = errno;
    int waitMs = -1;
    // These concern an interrupted call or one lost connection, not the listener, so it tries the
    // next at once.
    if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      // Out of descriptors or memory for a moment: wait a little instead of spinning.
      waitMs = backoffMs;
      // Waits of 5, 10, 20 and so on up to 640 ms, then 1000 ms. Each call of accept starts again
      // at 5.
      backoffMs = std::min(backoffMs * 2, 1000);
    } else if (e != EAGAIN && e != EWOULDBLOCK) {
      return fail(systemError("accept tcp " + address_, e));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // The waiting connection keeps the listener readable, so polling for it would return at once
    // and defeat the pause. The wake descriptor still cuts the pause short.
    if (waitMs >= 0) fds[0].events = 0;
    int r = ::poll(fds, 2, waitMs);
    if (r < 0 && errno != EINTR) return fail(systemError("accept tcp: poll", errno));
  }
}

}  // namespace halvestra::proxytunnel
