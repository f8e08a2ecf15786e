// A byte-stream connection with deadlines: what every tunnel, TLS layer and wrapper of the
// proxy component is, whatever lies beneath it (a TCP socket, TLS over a tunnel, a relayed
// stream). Reads and writes block; a deadline makes a blocked or later operation fail with
// ioTimeout(), and close() makes them fail with closedConnection().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace halvestra::proxytunnel {

using Clock = std::chrono::steady_clock;
// No value: no deadline.
using Deadline = std::optional<Clock::time_point>;

// "use of closed network connection": any use of a connection after its close, and a second
// close. Recognised with isError.
const Error& closedConnection();
// "i/o timeout": a deadline passed before the operation could finish.
const Error& ioTimeout();

class Conn {
 public:
  virtual ~Conn() = default;

  // Up to buf.size() bytes (buf is not empty); 0 only at the end of the stream.
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
  // All of data, or an error.
  virtual Result<void> write(std::span<const uint8_t> data) = 0;
  // Releases the connection; blocked operations return closedConnection(). The first call
  // reports the close's own outcome, later ones closedConnection().
  virtual Result<void> close() = 0;
  // Whether closeWrite() can end the sending direction alone.
  virtual bool canCloseWrite() const { return false; }
  // Ends the sending direction, leaving the receiving one open.
  virtual Result<void> closeWrite() { return fail(closedConnection()); }

  // Both deadlines, or one of them. A deadline that is already past makes blocked operations
  // return at once.
  virtual void setDeadline(Deadline d) {
    setReadDeadline(d);
    setWriteDeadline(d);
  }
  virtual void setReadDeadline(Deadline d) = 0;
  virtual void setWriteDeadline(Deadline d) = 0;

  // "host:port" of each end, an IPv6 host in square brackets; empty when unknown.
  virtual std::string localAddr() const = 0;
  virtual std::string remoteAddr() const = 0;

  // Whether the close can reset the connection rather than end it gracefully, and the setting
  // that makes it do so (linger zero).
  virtual bool canSetLinger() const { return false; }
  virtual Result<void> setLingerZero() { return fail(closedConnection()); }

  Result<void> write(std::string_view text) {
    return write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
};

using ConnPtr = std::shared_ptr<Conn>;

// Exactly buf.size() bytes; the end of the stream before that is "unexpected EOF".
Result<void> readFull(Conn& c, std::span<uint8_t> buf);

// Ends the sending direction when the connection can half-close, otherwise closes it.
Result<void> closeWrite(Conn& c);

// A connection whose first reads come from bytes already received from the peer (what a
// handshake read past its end); everything else goes to the inner connection unchanged.
class bufferedConn : public Conn {
 public:
  bufferedConn(ConnPtr inner, std::vector<uint8_t> buffered)
      : inner_(std::move(inner)), buf_(std::move(buffered)) {}

  Result<size_t> read(std::span<uint8_t> buf) override;
  using Conn::write;
  Result<void> write(std::span<const uint8_t> data) override { return inner_->write(data); }
  Result<void> close() override { return inner_->close(); }
  bool canCloseWrite() const override { return inner_->canCloseWrite(); }
  Result<void> closeWrite() override { return inner_->closeWrite(); }
  void setDeadline(Deadline d) override { inner_->setDeadline(d); }
  void setReadDeadline(Deadline d) override { inner_->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { inner_->setWriteDeadline(d); }
  std::string localAddr() const override { return inner_->localAddr(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }
  bool canSetLinger() const override { return inner_->canSetLinger(); }
  Result<void> setLingerZero() override { return inner_->setLingerZero(); }

  const ConnPtr& inner() const { return inner_; }
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  ConnPtr inner_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
};

}  // namespace halvestra::proxytunnel
