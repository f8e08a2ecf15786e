/*
 * Checks how the tracked transport behaves when closing meets dialling, reading and failing
 * closes. Counting inner connections show which calls got through, and latches hold a dial or a
 * read at a known point while the test thread closes the transport. Several checks run before the
 * helper thread is joined, since only then do they prove that closeAndWait() itself did the
 * waiting.
 */
#include "proxyprobe/probe_transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <thread>

#include "internal/base/sync.h"
#include "internal/proxytunnel/tcp.h"

namespace halvestra {
namespace {

using proxytunnel::closedConnection;
using proxytunnel::ConnPtr;

// An inner connection that counts what reaches it and fails its close when told to.
class CountingConn final : public proxytunnel::Conn {
 public:
  explicit CountingConn(std::optional<Error> closeError = std::nullopt)
      : closeError_(std::move(closeError)) {}
  Result<size_t> read(std::span<uint8_t>) override {
    ++reads;
    return 0u;
  }
  using Conn::write;
  Result<void> write(std::span<const uint8_t>) override {
    ++writes;
    return {};
  }
  Result<void> close() override {
    ++closes;
    if (closeError_) return fail(*closeError_);
    return {};
  }
  void setReadDeadline(proxytunnel::Deadline) override {}
  void setWriteDeadline(proxytunnel::Deadline) override {}
  std::string localAddr() const override { return ""; }
  std::string remoteAddr() const override { return ""; }

  std::atomic<int> reads{0}, writes{0}, closes{0};

 private:
  std::optional<Error> closeError_;
};

TEST(ProbeTransport, ADialAfterTheCloseFailsWithoutDialling) {
  // An empty cancel function is accepted, because closeAndWait() calls it only when it is set.
  proxyCheckTransport t(nullptr);
  ASSERT_TRUE(t.closeAndWait());
  int calls = 0;
  auto c = t.dial(
      Context::background(),
      [&](const Context&, std::string_view, std::string_view) -> Result<ConnPtr> {
        ++calls;
        return ConnPtr(std::make_shared<CountingConn>());
      },
      "tcp", "example.com:443");
  ASSERT_FALSE(c);
  EXPECT_TRUE(isError(c.error(), closedConnection()));
  EXPECT_EQ(calls, 0);
}

TEST(ProbeTransport, AConnectionArrivingAfterTheCloseBeganIsClosedBeforeTheCloseReturns) {
  auto [probeCtx, cancel] = withCancel(Context::background());
  proxyCheckTransport t(cancel);
  auto late = std::make_shared<CountingConn>();
  Latch dialling;
  // Starts as a different error, so the closedConnection() check at the end cannot pass on a value
  // the dialer thread never replaced.
  Result<ConnPtr> dialResult = fail("not run");
  std::thread dialer([&, ctx = probeCtx] {
    dialResult = t.dial(
        ctx,
        [&](const Context& dctx, std::string_view, std::string_view) -> Result<ConnPtr> {
          dialling.trigger();
          dctx.wait();  // ended by closeAndWait; the connection arrives anyway
          return ConnPtr(late);
        },
        "tcp", "example.com:443");
  });
  // By now the dial is registered and inside dialFn. Closing earlier could make dial() refuse at
  // the door, and the late-arrival branch would not be exercised.
  dialling.wait();
  ASSERT_TRUE(t.closeAndWait());
  // closeAndWait has returned: the late connection is closed already.
  EXPECT_EQ(late->closes.load(), 1);
  // Joined only after the close count was checked: once the dialer has finished, the count would
  // be 1 even if closeAndWait() had not waited for it.
  dialer.join();
  ASSERT_FALSE(dialResult);
  EXPECT_TRUE(isError(dialResult.error(), closedConnection()));
}

TEST(ProbeTransport, UsesAfterCloseNeverReachTheInnerConnection) {
  auto inner = std::make_shared<CountingConn>();
  proxyCheckConn c(inner);
  ASSERT_TRUE(c.close());
  uint8_t b[4];
  auto r = c.read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isError(r.error(), closedConnection()));
  auto w = c.write("x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(isError(w.error(), closedConnection()));
  // operation() tests closed_ before it calls into the inner connection, so both counters stay at
  // 0.
  EXPECT_EQ(inner->reads.load(), 0);
  EXPECT_EQ(inner->writes.load(), 0);
  // The second close returns the stored result; call_once keeps the inner count at 1.
  EXPECT_TRUE(c.close());
  EXPECT_EQ(inner->closes.load(), 1);
}

// A socket whose reads tell the test when they block and when they come back.
class WatchedConn final : public proxytunnel::Conn {
 public:
  explicit WatchedConn(ConnPtr inner) : inner_(std::move(inner)) {}
  Result<size_t> read(std::span<uint8_t> b) override {
    reading.trigger();
    auto r = inner_->read(b);
    // Set before operation() lowers its count, so the flag is already true when the close stops
    // waiting.
    returned = true;
    return r;
  }
  using Conn::write;
  Result<void> write(std::span<const uint8_t> d) override { return inner_->write(d); }
  Result<void> close() override { return inner_->close(); }
  void setReadDeadline(proxytunnel::Deadline d) override { inner_->setReadDeadline(d); }
  void setWriteDeadline(proxytunnel::Deadline d) override { inner_->setWriteDeadline(d); }
  std::string localAddr() const override { return ""; }
  std::string remoteAddr() const override { return ""; }

  Latch reading;
  std::atomic<bool> returned{false};

 private:
  ConnPtr inner_;
};

TEST(ProbeTransport, ABlockedReadEndsWithTheCloseAndTheCloseWaitsForIt) {
  int fds[2];
  // Nothing is written to fds[1], so a read on the other end blocks until its connection is
  // closed.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto socket = proxytunnel::TcpConn::adopt(fds[0]);
  ASSERT_TRUE(socket);
  auto watched = std::make_shared<WatchedConn>(*socket);
  proxyCheckTransport t(nullptr);
  auto c = t.dial(
      Context::background(),
      [&](const Context&, std::string_view, std::string_view) -> Result<ConnPtr> {
        return ConnPtr(watched);
      },
      "tcp", "example.com:443");
  ASSERT_TRUE(c);
  std::thread reader([&] {
    std::vector<uint8_t> buf(16);
    auto r = (*c)->read(buf);
    EXPECT_FALSE(r);
  });
  // The read is counted by the time this latch fires. If the close came first, the read would be
  // refused and never reach the watched connection.
  watched->reading.wait();
  ASSERT_TRUE(t.closeAndWait());
  // Checked before the join, which would make it true in any case.
  EXPECT_TRUE(watched->returned.load());
  reader.join();
  ::close(fds[1]);
}

TEST(ProbeTransport, CloseFailuresAreReportedOnceAndTheLastOneWins) {
  proxyCheckTransport t(nullptr);
  auto first = std::make_shared<CountingConn>(Error("first close failed"));
  auto second = std::make_shared<CountingConn>(Error("second close failed"));
  auto quiet = std::make_shared<CountingConn>();
  std::vector<ConnPtr> handed;
  // The dials run one after another and get ids 1, 2 and 3, which is also the order in which
  // closeAndWait() closes them.
  for (const ConnPtr& inner : std::vector<ConnPtr>{first, quiet, second}) {
    auto c = t.dial(
        Context::background(),
        [&](const Context&, std::string_view, std::string_view) -> Result<ConnPtr> {
          return inner;
        },
        "tcp", "example.com:443");
    ASSERT_TRUE(c);
    handed.push_back(*c);
  }
  // The client closed the first one already and saw its failure.
  auto own = handed[0]->close();
  ASSERT_FALSE(own);
  // Id 1 returns its stored failure again and is kept, id 2 closes without error and changes
  // nothing, and id 3 replaces the kept error, so "second close failed" is reported.
  auto r = t.closeAndWait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "second close failed");
  EXPECT_EQ(first->closes.load(), 1);
  EXPECT_EQ(second->closes.load(), 1);
  EXPECT_EQ(quiet->closes.load(), 1);

  // A connection whose only failure is having been closed already reports nothing.
  proxyCheckTransport clean(nullptr);
  // This inner close fails with closedConnection() itself, the one error closeAndWait() leaves
  // out.
  auto already = std::make_shared<CountingConn>(closedConnection());
  ASSERT_TRUE(clean.dial(
      Context::background(),
      [&](const Context&, std::string_view, std::string_view) -> Result<ConnPtr> {
        return ConnPtr(already);
      },
      "tcp", "example.com:443"));
  EXPECT_TRUE(clean.closeAndWait());
}

}  // namespace
}  // namespace halvestra
