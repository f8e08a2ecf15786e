// The system resolver behind resolveHost: getaddrinfo through Asio's resolver, on one
// process-wide I/O thread, so that a caller whose token ends stops waiting at once while the
// lookup finishes (and is dropped) in the background.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/proxytunnel/host.h"
#include "internal/proxytunnel/tcp.h"

namespace halvestra::proxytunnel {

namespace asio = boost::asio;

namespace {

// The function-local static starts the thread on the first lookup that needs the system resolver.
// At process exit the destructor stops the loop and joins the thread before io_ is destroyed.
class ResolverThread {
 public:
  static ResolverThread& instance() {
    static ResolverThread r;
    return r;
  }
  asio::io_context& io() { return io_; }
  ~ResolverThread() {
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Members are initialized in declaration order, so io_ and guard_ exist before the thread calls
  // run(). The guard counts as work; without it run() could return before the first lookup is
  // queued.
  ResolverThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Held through a shared_ptr by both the waiting caller and the resolver's handler, because the
// caller may return first. mu guards the other fields.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  boost::system::error_code ec;
  std::vector<std::string> addrs;
};

}  // namespace

Result<std::vector<std::string>> resolveHost(const Context& ctx, const std::string& host) {
  if (isIPLiteral(host)) return std::vector<std::string>{host};
  if (auto e = ctx.err()) return fail(*e);
  auto lookup = std::make_shared<Lookup>();
  try {
    auto& io = ResolverThread::instance().io();
    // The handler holds the resolver too: destroying an Asio resolver cancels its pending lookups,
    // and this scope may end before the answer arrives.
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(io);
    resolver->async_resolve(host, "", asio::ip::resolver_base::flags{},
                            [lookup, resolver](const boost::system::error_code& ec,
                                               asio::ip::tcp::resolver::results_type results) {
                              std::lock_guard lock(lookup->mu);
                              lookup->ec = ec;
                              for (const auto& entry : results) {
                                lookup->addrs.push_back(entry.endpoint().address().to_string());
                              }
                              lookup->done = true;
                              lookup->cv.notify_all();
                            });
  } catch (const std::exception& e) {
    return fail(std::string("lookup ") + host + ": " + e.what());
  }
  // Taking mu before notifying closes the gap between the waiter's check of ctx.done() and its
  // going to sleep; a notification sent in that gap would be lost.
  auto stop = afterFunc(ctx, [lookup] {
    std::lock_guard lock(lookup->mu);
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  lookup->cv.wait(lock, [&] { return lookup->done || ctx.done(); });
  // An answer that is already in wins over a token that ended at the same moment.
  bool answered = lookup->done;
  auto ec = lookup->ec;
  auto addrs = lookup->addrs;
  lock.unlock();
  stop();
  if (!answered) return fail(*ctx.err());
  if (ec) return fail("lookup " + host + ": " + ec.message());
  // getaddrinfo repeats an address once per socket type it could serve; keep the first of each.
  std::vector<std::string> unique;
  // The resolver's order is kept: a, a, b becomes a, b.
  for (auto& a : addrs) {
    bool seen = false;
    for (auto& u : unique) seen = seen || u == a;
    if (!seen) unique.push_back(std::move(a));
  }
  if (unique.empty()) return fail("lookup " + host + ": no such host");
  return unique;
}

}  // namespace halvestra::proxytunnel
