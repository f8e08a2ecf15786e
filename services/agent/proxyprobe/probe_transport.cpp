/*
 * Wraps dialled connections so that their reads and writes are counted, and records them so that
 * one call can end everything. dial() checks closed_ and registers its cancel function under one
 * lock, runs dialFn without it, then records the connection and drops the registration.
 * closeAndWait() sets closed_ under that lock, cancels, closes the recorded connections after
 * releasing it, and lastly waits for dials still running.
 */
#include "proxyprobe/probe_transport.h"

#include <vector>

namespace halvestra {

using proxytunnel::closedConnection;
using proxytunnel::ConnPtr;

// Runs f outside the lock, so close() can get in while f blocks; the count taken first lets
// close() wait for it.
template <class F>
auto proxyCheckConn::operation(F&& f) -> decltype(f()) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(closedConnection());
    ++io_;
  }
  auto r = f();
  {
    std::lock_guard lock(mu_);
    if (--io_ == 0) idle_.notify_all();
  }
  return r;
}

Result<size_t> proxyCheckConn::read(std::span<uint8_t> buf) {
  return operation([&] { return inner_->read(buf); });
}

Result<void> proxyCheckConn::write(std::span<const uint8_t> data) {
  return operation([&] { return inner_->write(data); });
}

Result<void> proxyCheckConn::closeWrite() {
  return operation([&] { return inner_->closeWrite(); });
}

Result<void> proxyCheckConn::close() {
  std::call_once(once_, [this] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    // The inner close comes before the wait because it is what makes a blocked read return;
    // waiting first could hang.
    err_ = inner_->close();
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return io_ == 0; });
  });
  return err_;
}

Result<ConnPtr> proxyCheckTransport::dial(const Context& ctx, const ProbeDialFunc& dialFn,
                                          std::string_view network, std::string_view address) {
  auto [dialCtx, cancelDial] = withCancel(ctx);
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      cancelDial();
      return fail(closedConnection());
    }
    id = ++nextDial_;
    activeDials_.emplace(id, cancelDial);
    dials_.add();
  }
  auto cleanUp = [&, cancelDial = cancelDial] {
    cancelDial();
    {
      std::lock_guard lock(mu_);
      activeDials_.erase(id);
    }
    dials_.done();
  };
  auto conn = dialFn(dialCtx, network, address);
  if (!conn) {
    cleanUp();
    return fail(conn.error());
  }
  auto tracked = std::make_shared<proxyCheckConn>(*conn);
  bool late = false;
  {
    std::lock_guard lock(mu_);
    // A closeAndWait() that began during dialFn has already copied connections_, so a connection
    // added now would be missed; it is closed here instead.
    if (closed_) {
      late = true;
    } else {
      connections_.emplace(id, tracked);
    }
  }
  if (late) {
    // The dial stays counted until its connection is closed, so closeAndWait cannot return
    // while it is still open.
    (void)tracked->close();
    cleanUp();
    return fail(closedConnection());
  }
  cleanUp();
  return ConnPtr(tracked);
}

Result<void> proxyCheckTransport::closeAndWait() {
  std::vector<std::shared_ptr<proxyCheckConn>> conns;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (cancel_) cancel_();
    for (auto& [id, cancel] : activeDials_) cancel();
    for (auto& [id, c] : connections_) conns.push_back(c);
  }
  std::optional<Error> kept;
  // In the order dialled; the failure of the one closed last is the one reported.
  for (const auto& c : conns) {
    auto r = c->close();
    if (!r && !isError(r.error(), closedConnection())) kept = r.error();
  }
  dials_.wait();
  if (kept) return fail(*kept);
  return {};
}

}  // namespace halvestra
