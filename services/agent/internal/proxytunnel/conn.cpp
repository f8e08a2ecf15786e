/*
 * Holds the shared connection errors, the helpers for exact reads and half-closing, and the read
 * side of the wrapper that replays bytes a handshake received beyond its own end.
 */
#include "internal/proxytunnel/conn.h"

#include <algorithm>
#include <cstring>

namespace halvestra::proxytunnel {

const Error& closedConnection() {
  static const Error e("use of closed network connection");
  return e;
}

const Error& ioTimeout() {
  static const Error e("i/o timeout");
  return e;
}

Result<void> readFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = c.read(buf.subspan(got));
    if (!n) return fail(n.error());
    if (*n == 0) return fail("unexpected EOF");
    got += *n;
  }
  return {};
}

Result<void> closeWrite(Conn& c) {
  if (c.canCloseWrite()) return c.closeWrite();
  return c.close();
}

Result<size_t> bufferedConn::read(std::span<uint8_t> buf) {
  if (pos_ < buf_.size()) {
    // A read is served from the buffer alone, even when that is shorter than asked, so it never
    // blocks while buffered bytes remain.
    size_t n = std::min(buf.size(), buf_.size() - pos_);
    std::memcpy(buf.data(), buf_.data() + pos_, n);
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      buf_.shrink_to_fit();
      pos_ = 0;
    }
    return n;
  }
  return inner_->read(buf);
}

}  // namespace halvestra::proxytunnel
