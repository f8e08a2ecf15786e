// The tracked transport of a proxy probe: the dial hook of the probe's HTTP client. It records
// every dial in flight and every connection handed out, and when the probe is over it ends them
// all and waits until each has returned, so that a probe provably leaves nothing behind.
//
//   auto [probeCtx, cancel] = withCancel(ctx);
//   proxyCheckTransport transport(cancel);
//   client.dial = [&](const Context& c, std::string_view n, std::string_view a) {
//     return transport.dial(c, dialFn, n, a);
//   };
//   ... run the exchange ...
//   cancel();
//   Result<void> closed = transport.closeAndWait();  // the probe's error when it failed
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/proxytunnel/conn.h"

namespace halvestra {

using ProbeDialFunc = std::function<Result<proxytunnel::ConnPtr>(
    const Context&, std::string_view network, std::string_view address)>;

// A connection handed to the probe's client. Reads and writes are counted while they run; the
// one close of the inner connection waits for them, and every later use answers
// proxytunnel::closedConnection().
class proxyCheckConn final : public proxytunnel::Conn {
 public:
  explicit proxyCheckConn(proxytunnel::ConnPtr inner) : inner_(std::move(inner)) {}

  Result<size_t> read(std::span<uint8_t> buf) override;
  using Conn::write;
  Result<void> write(std::span<const uint8_t> data) override;
  // Runs once: marks the connection closed, closes the inner one, waits for the reads and writes
  // in progress. Every call returns the inner close's result.
  Result<void> close() override;
  bool canCloseWrite() const override { return inner_->canCloseWrite(); }
  Result<void> closeWrite() override;
  void setDeadline(proxytunnel::Deadline d) override { inner_->setDeadline(d); }
  void setReadDeadline(proxytunnel::Deadline d) override { inner_->setReadDeadline(d); }
  void setWriteDeadline(proxytunnel::Deadline d) override { inner_->setWriteDeadline(d); }
  std::string localAddr() const override { return inner_->localAddr(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }

 private:
  template <class F>
  auto operation(F&& f) -> decltype(f());

  proxytunnel::ConnPtr inner_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int io_ = 0;
  std::once_flag once_;
  Result<void> err_;
};

class proxyCheckTransport {
 public:
  // cancel ends the probe's token; closeAndWait calls it.
  explicit proxyCheckTransport(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  proxyCheckTransport(const proxyCheckTransport&) = delete;
  proxyCheckTransport& operator=(const proxyCheckTransport&) = delete;

  // Dials through dialFn under a token of its own, which closeAndWait ends. After closeAndWait
  // has begun, no dial starts and a connection that arrives late is closed;
  // proxytunnel::closedConnection() is returned for both.
  Result<proxytunnel::ConnPtr> dial(const Context& ctx, const ProbeDialFunc& dialFn,
                                    std::string_view network, std::string_view address);

  // Ends the probe's token and every dial in flight, closes every tracked connection (each close
  // waits for its reads and writes), then waits for the dials. Returns the last close failure
  // that is not the use of a closed connection, or none.
  Result<void> closeAndWait();

 private:
  std::mutex mu_;
  bool closed_ = false;
  WaitGroup dials_;
  uint64_t nextDial_ = 0;
  std::map<uint64_t, CancelFunc> activeDials_;
  std::map<uint64_t, std::shared_ptr<proxyCheckConn>> connections_;  // in the order dialled
  CancelFunc cancel_;
};

}  // namespace halvestra
