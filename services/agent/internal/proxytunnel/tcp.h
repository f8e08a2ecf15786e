// TCP for the proxy component: connections with deadlines, the system resolver bounded by a
// token, the dial with keep-alive probes, and a loopback listener.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/proxytunnel/conn.h"

namespace halvestra::proxytunnel {

// One TCP socket. Blocking reads and writes run on a non-blocking descriptor and wait in poll,
// together with a wake descriptor per direction that close() and a sooner deadline signal, so
// either ends a blocked operation at once. The descriptor is released when the last operation
// in flight has returned, never under it. At most one read and one write run at a time.
class TcpConn final : public Conn {
 public:
  // Takes the connected descriptor over.
  static Result<std::shared_ptr<TcpConn>> adopt(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  Result<size_t> read(std::span<uint8_t> buf) override;
  using Conn::write;
  Result<void> write(std::span<const uint8_t> data) override;
  Result<void> close() override;
  bool canCloseWrite() const override { return true; }
  Result<void> closeWrite() override;
  void setReadDeadline(Deadline d) override;
  void setWriteDeadline(Deadline d) override;
  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }
  bool canSetLinger() const override { return true; }
  Result<void> setLingerZero() override;

  // TCP keep-alive with the idle time and probe interval both set to the period.
  Result<void> setKeepAlive(std::chrono::seconds period);
  // The descriptor, for questions about the socket (its peer's owner); -1 once closed.
  int fd() const;
  // Waits until the socket is writable (a connect in progress completed) or the write deadline
  // passes; used by the dial.
  Result<void> waitWritable();
  // Reads both addresses again (after a connect in progress has completed).
  void refreshAddresses();

 private:
  TcpConn(int fd, int wakeRead, int wakeWrite)
      : fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}
  enum class Dir { Read, Write };
  // Counts an operation in flight; refused once the connection is closed.
  Result<void> begin();
  void end();
  Result<void> waitFor(Dir dir);
  Result<void> closeLocked(std::unique_lock<std::mutex>& lock);
  void releaseLocked();

  mutable std::mutex mu_;
  int fd_;
  int wakeRead_;
  int wakeWrite_;
  bool closed_ = false;
  int ops_ = 0;
  Deadline readDeadline_;
  Deadline writeDeadline_;
  std::string local_;
  std::string remote_;
};

// The addresses of a host name, in the system resolver's order, both families; an IP literal
// is its own answer. The lookup runs through Asio's resolver; when the token ends first its
// error is returned at once and a late answer is dropped.
Result<std::vector<std::string>> resolveHost(const Context& ctx, const std::string& host);

// A TCP connection to host:port: the name resolved by the system resolver, each address tried
// in turn until one connects, within limit and the token; keep-alive 30 s, no Nagle delay.
Result<std::shared_ptr<TcpConn>> dialTCP(const Context& ctx, const std::string& host, uint16_t port,
                                         Clock::duration limit);
// The same to one IP literal, no resolution.
Result<std::shared_ptr<TcpConn>> dialTCPAddress(const Context& ctx, const std::string& ip,
                                                uint16_t port, Clock::duration limit);

// A listening TCP socket on an IPv4 address. accept() blocks until a connection arrives or
// close() is called (then it returns closedConnection()).
class TcpListener {
 public:
  static Result<std::unique_ptr<TcpListener>> listen(const std::string& ipv4, uint16_t port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  Result<std::shared_ptr<TcpConn>> accept();
  void close();
  // "ip:port" as bound.
  const std::string& address() const { return address_; }

 private:
  TcpListener() = default;
  std::mutex mu_;
  int fd_ = -1;
  int wake_ = -1;
  bool closed_ = false;
  int ops_ = 0;
  std::string address_;
};

// "host:port" with an IPv6 host in square brackets.
std::string joinHostPort(std::string_view host, uint16_t port);

}  // namespace halvestra::proxytunnel
