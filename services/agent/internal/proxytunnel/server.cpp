/*
 * Runs an HTTP proxy on a loopback port and carries a local browser's traffic through tunnels
 * opened by a Dialer. A detached accept loop gives each connection a thread, which reads one
 * request header after another and passes it to connect(), which copies bytes both ways, or
 * forward(), which rewrites the request and relays the reply. Upstream connections come from
 * dial() as trackedConns, and forward() may park them in an idle pool. mu guards the connection
 * table and poolMu the pool; trackedConns are closed with neither held. close() shuts everything
 * down once, and CloseAndWait() then waits for the remaining work.
 */
#include "internal/proxytunnel/server.h"

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/platform/socket_peer.h"
#include "internal/proxytunnel/dialer.h"
#include "internal/proxytunnel/tcp.h"

namespace halvestra::proxytunnel {

namespace http = boost::beast::http;
namespace beast = boost::beast;
using namespace std::chrono_literals;

namespace {

// Bytes held per read in each tunnel direction, and per body piece in forward().
constexpr size_t kCopyBuffer = 32 * 1024;
// Applies to the browser's request headers and to the origin's reply headers.
constexpr uint32_t kMaxHeader = 65536;
constexpr size_t kMaxIdleTotal = 16;
// Four hosts with four idle connections each fill the pool of 16; parking one for a fifth host
// then pushes out the oldest.
constexpr size_t kMaxIdlePerHost = 4;
constexpr auto kContinueWait = 1s;

// ---- Beast over a Conn --------------------------------------------------------------------------

// Lets Beast's synchronous readers run on a Conn. The failure behind the last error code is kept
// so that a timeout can be told from the end of the stream.
class ConnStream {
 public:
  explicit ConnStream(Conn& c) : c_(&c) {}
  void reset(Conn& c) { c_ = &c; }

  // One call does at most one read: it fills the first non-empty buffer, perhaps only partly, and
  // returns, which is all Beast asks of read_some. A read of zero bytes from the Conn becomes eof.
  // If no buffer has room the result is 0 without an error.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = c_->read(std::span<uint8_t>(static_cast<uint8_t*>(b.data()), b.size()));
      if (!n) {
        last_ = n.error();
        // The distinction matters to forward(), which takes timed_out from an origin it has given
        // a short wait as leave to send the body, and any other error as a failed attempt.
        ec = isError(n.error(), ioTimeout()) ? boost::asio::error::timed_out
                                             : boost::asio::error::connection_reset;
        return 0;
      }
      if (*n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      return *n;
    }
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // Goes through all the buffers, unlike the read side, since Conn::write reports success or
  // failure and no partial count. After a failure the total covers just the buffers written before
  // it.
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (auto w =
              c_->write(std::span<const uint8_t>(static_cast<const uint8_t*>(b.data()), b.size()));
          !w) {
        last_ = w.error();
        ec = boost::asio::error::connection_reset;
        return total;
      }
      total += b.size();
    }
    return total;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Conn* c_;
  std::optional<Error> last_;
};

// ---- Header helpers ----------------------------------------------------------------------------

// "content-type" -> "Content-Type"; a name with characters outside a token stays as it is.
std::string canonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    // Returns a fresh copy of the input rather than out, whose earlier letters may already have
    // been changed.
    if (u <= ' ' || u >= 0x7f || c == ':') return std::string(name);
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The letter after a hyphen starts a new word, so "x-forwarded-FOR" becomes "X-Forwarded-For".
    upper = c == '-';
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Field {
  std::string name;
  std::string value;
};

// The fields of a message without its hop-by-hop headers: every header a "Connection" value
// names, then the fixed list. The browser's own proxy credentials never leave the adapter.
template <class Fields>
std::vector<Field> endToEnd(const Fields& fields) {
  // The list is completed in a first pass before any field is copied, because a Connection header
  // may come after the fields it names. "Connection: close, X-Trace" adds both items, and an
  // X-Trace field is then dropped wherever it stands.
  std::vector<std::string> drop = {"Connection",
                                   "Proxy-Connection",
                                   "Keep-Alive",
                                   "Proxy-Authenticate",
                                   "Proxy-Authorization",
                                   "TE",
                                   "Trailer",
                                   "Transfer-Encoding",
                                   "Upgrade"};
  for (const auto& f : fields) {
    if (!equalFoldAscii(f.name_string(), "Connection")) continue;
    std::string_view v = f.value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = trim(v.substr(0, comma));
      if (!item.empty()) drop.emplace_back(item);
      // Without a further comma the rest is emptied, which ends the loop; otherwise it moves on
      // past the comma.
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  std::vector<Field> out;
  for (const auto& f : fields) {
    bool hop = false;
    for (const std::string& d : drop) hop = hop || equalFoldAscii(f.name_string(), d);
    if (!hop) out.push_back({canonicalName(f.name_string()), std::string(f.value())});
  }
  return out;
}

template <class Fields>
bool hasField(const Fields& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (equalFoldAscii(f.name_string(), name)) return true;
  }
  return false;
}

// Whether the request's body, if any, is framed in a way the adapter can carry: no transfer
// coding, or "chunked" alone. The body is re-framed for the origin and Transfer-Encoding is a
// hop-by-hop header, so another coding would reach the origin undeclared, and a body whose end
// the adapter cannot find would be read as the next request on the connection.
template <class Fields>
bool carriedTransferCoding(const Fields& fields) {
  // Codings are counted over all Transfer-Encoding fields and all their items, so spreading them
  // over two headers changes nothing. "chunked" counts 1 and passes, "gzip, chunked" counts 2 and
  // fails, and "gzip" alone fails because it clears the chunked flag. Empty items are not counted.
  int codings = 0;
  bool chunked = true;
  for (const auto& f : fields) {
    if (!equalFoldAscii(f.name_string(), "Transfer-Encoding")) continue;
    std::string_view v = f.value();
    while (true) {
      const size_t comma = v.find(',');
      std::string_view item = trim(v.substr(0, comma));
      if (!item.empty()) {
        ++codings;
        chunked = chunked && equalFoldAscii(item, "chunked");
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return codings == 0 || (codings == 1 && chunked);
}

std::string reasonPhrase(int status) {
  std::string_view r = http::obsolete_reason(static_cast<http::status>(status));
  // Beast has no phrase for a code such as 299 and returns a marker text instead, which must not
  // end up in a status line.
  if (r.empty() || r == "<unknown-status>") return "Status";
  return std::string(r);
}

// A plain-text refusal: the message and a line feed.
std::string plainReply(int status, std::string_view message, bool close) {
  // The line feed counts towards Content-Length: "Bad Request" has 11 characters and is announced
  // as 12.
  std::string body = std::string(message) + "\n";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

using ReplyParser = http::response_parser<http::buffer_body>;

// A Beast parser takes a single message, so every reply header, interim ones included, needs a new
// parser with its limits set again. The body limit is lifted because Beast's default would fail a
// long download; forward() streams the body in pieces and never holds it whole.
void freshReply(std::optional<ReplyParser>& p, bool forHead) {
  p.emplace();
  p->header_limit(kMaxHeader);
  p->body_limit(boost::none);
  // A reply to HEAD has no body whatever its header says.
  if (forHead) p->skip(true);
}

// 32768 bytes go out as the size line "8000", the data and a line break, joined into one write.
// The data must not be empty, because a chunk of size zero marks the end of the body; both callers
// skip empty pieces.
Result<void> writeChunk(Conn& c, std::span<const uint8_t> data) {
  char head[24];
  int n = std::snprintf(head, sizeof head, "%zx\r\n", data.size());
  std::string framed(head, static_cast<size_t>(n));
  framed.append(reinterpret_cast<const char*>(data.data()), data.size());
  framed += "\r\n";
  return c.write(framed);
}

}  // namespace

// ---- The adapter
// -----------------------------------------------------------------------------------

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  // cfg is bound to what dialer.config() returns, so dialer must stay declared before it.
  explicit Impl(Dialer d) : dialer(std::move(d)), cfg(dialer.config()) {}

  Dialer dialer;
  const Config& cfg;
  std::unique_ptr<TcpListener> listener;
  std::string url;
  Context ctx;
  CancelFunc cancel;
  std::function<bool()> stopWatch;

  // Guards connections, closed and vipCloseErr. A trackedConn takes this lock while it closes, so
  // the lock must not be held when one is closed.
  mutable std::mutex mu;
  // Weak, so that the table keeps no connection alive; it is there for close() to reach those
  // still open. Browser connections and upstream ones both count, parked ones included.
  std::unordered_map<Conn*, std::weak_ptr<Conn>> connections;
  bool closed = false;
  std::optional<Error> vipCloseErr;

  // Set by the first close(). closeDone is triggered when that call has finished, and later
  // callers that want to wait do so on it.
  std::atomic<bool> closeStarted{false};
  Latch closeDone;
  // Holds one count for the accept loop and one for each connection thread, admitted request and
  // dial under way.
  WaitGroup work;
  // Tunnels and forwarded requests under way. It can read above cfg.MaxConnections for a moment,
  // while a refused request takes its own addition back.
  std::atomic<int64_t> slotsInUse{0};

  // ---- Forwarding transport: idle upstream connections of plain requests, per host.
  struct Idle {
    // Grows with every parking, so a lower id was parked earlier, and a connection that is parked
    // again gets a new id.
    uint64_t id;
    ConnPtr conn;
    std::function<bool()> stopTimer;
  };
  std::mutex poolMu;
  // Keyed by host and port. Each deque runs from the oldest at the front to the newest at the
  // back, and no empty deque is left once the lock is released.
  std::map<std::string, std::deque<Idle>> pool;
  // The sum of all deque lengths; every insertion and removal must adjust it under poolMu.
  size_t pooled = 0;
  uint64_t nextIdle = 0;
  bool poolClosed = false;

  // ---- Admission and tracking

  bool beginWork() {
    // The check and the count share one lock. Once close() has set closed, nothing more can be
    // counted here, so the wait in CloseAndWait() cannot reach zero with a late starter still to
    // come.
    std::lock_guard lock(mu);
    if (closed) return false;
    work.add();
    return true;
  }

  // Refuses when the table is full as well as after close(): with MaxConnections at 10, the 31st
  // connection is turned away. On false the caller still holds the connection and must close it.
  bool track(const ConnPtr& c) {
    std::lock_guard lock(mu);
    if (closed || connections.size() >= static_cast<size_t>(3 * cfg.MaxConnections)) return false;
    connections.emplace(c.get(), c);
    return true;
  }

  void forget(Conn* c) {
    std::lock_guard lock(mu);
    connections.erase(c);
  }

  // Keeps just the first failure, and only when cfg.Relay is set. Finding the connection already
  // closed does not count as a failure. CloseAndWait() returns what is kept here.
  void recordVIPCloseError(const Result<void>& r) {
    if (r || isError(r.error(), closedConnection()) || !cfg.Relay) return;
    std::lock_guard lock(mu);
    if (!vipCloseErr) vipCloseErr = r.error();
  }

  // The order matters. closed is set first, so that no connection can enter the table after the
  // snapshot is taken; then the token, the listener and the pool end, and closing the snapshot
  // lets the threads that use those connections finish.
  void close(bool wait) {
    if (closeStarted.exchange(true)) {
      // The token watch runs inside the close's own cancellation and must not wait for itself.
      if (wait) closeDone.wait();
      return;
    }
    // Strong references, closed after mu is released, because trackedConn::close() calls forget(),
    // which locks mu again. Parked connections are both here and in the pool; their second close
    // does nothing.
    std::vector<ConnPtr> snapshot;
    {
      std::lock_guard lock(mu);
      closed = true;
      for (auto& [raw, weak] : connections) {
        if (auto c = weak.lock()) snapshot.push_back(std::move(c));
      }
    }
    cancel();
    listener->close();
    closeIdle();
    for (const ConnPtr& c : snapshot) (void)c->close();
    closeDone.trigger();
  }

  // ---- Upstream dial

  Result<ConnPtr> dial(const Context& caller, std::string_view network, std::string_view address);

  // ---- Pool

  void closeIdle() {
    std::vector<ConnPtr> drop;
    {
      std::lock_guard lock(poolMu);
      // From here on putIdle() closes what it is handed, so a request that finishes late cannot
      // leave a connection behind in the pool.
      poolClosed = true;
      for (auto& [host, list] : pool) {
        for (Idle& i : list) {
          i.stopTimer();
          drop.push_back(std::move(i.conn));
        }
      }
      pool.clear();
      pooled = 0;
    }
    for (const ConnPtr& c : drop) (void)c->close();
  }

  // An idle connection to host, newest first, or none.
  ConnPtr takeIdle(const std::string& host) {
    std::lock_guard lock(poolMu);
    auto it = pool.find(host);
    if (it == pool.end() || it->second.empty()) return nullptr;
    // The newest has had the least time to be closed by the origin. It leaves the pool with its
    // timer stopped and now belongs to the caller, who must park it again or close it.
    Idle i = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) pool.erase(it);
    --pooled;
    i.stopTimer();
    return i.conn;
  }

  void putIdle(const std::string& host, ConnPtr c) {
    std::vector<ConnPtr> drop;
    {
      std::lock_guard lock(poolMu);
      // Makes an empty list for a new host; the last step under the lock erases it again if
      // nothing was added.
      auto& list = pool[host];
      if (poolClosed || list.size() >= kMaxIdlePerHost) {
        drop.push_back(std::move(c));
      } else {
        // A full pool stays at 16: the oldest connection goes, which makes 15, and the new one is
        // added below.
        if (pooled >= kMaxIdleTotal) {
          // Make room by the oldest idle connection of any host.
          auto oldest = pool.end();
          // Each list has its oldest entry at the front, so comparing the fronts alone finds the
          // lowest id in the pool.
          for (auto it = pool.begin(); it != pool.end(); ++it) {
            if (!it->second.empty() &&
                (oldest == pool.end() || it->second.front().id < oldest->second.front().id)) {
              oldest = it;
            }
          }
          if (oldest != pool.end()) {
            oldest->second.front().stopTimer();
            drop.push_back(std::move(oldest->second.front().conn));
            oldest->second.pop_front();
            --pooled;
            // The list just emptied may be the one for host itself. It has to survive, because the
            // reference taken above still points to it and the new entry goes into it below.
            if (oldest->second.empty() && oldest->first != host) pool.erase(oldest);
          }
        }
        uint64_t id = ++nextIdle;
        // Closed when it has been idle for IdleTimeout.
        auto [timer, stopTimerCtx] = withTimeout(Context::background(), cfg.IdleTimeout);
        // Weak, so that a running timer does not keep the adapter alive.
        std::weak_ptr<Impl> self = weak_from_this();
        auto stop = afterFunc(timer, [self, host, id] {
          if (auto s = self.lock()) s->expireIdle(host, id);
        });
        // The callback is withdrawn before the timer's token is cancelled. In the other order the
        // cancellation would itself end the token and set off expireIdle().
        list.push_back(Idle{id, std::move(c), [stop, cancel = stopTimerCtx] {
                              bool stopped = stop();
                              cancel();
                              return stopped;
                            }});
        ++pooled;
      }
      if (list.empty()) pool.erase(host);
    }
    for (const ConnPtr& d : drop) (void)d->close();
  }

  // The timer may fire just as takeIdle() removes the connection. The search goes by id and not by
  // pointer, so a late call finds nothing, even if the same connection has since been parked
  // again.
  void expireIdle(const std::string& host, uint64_t id) {
    ConnPtr drop;
    {
      std::lock_guard lock(poolMu);
      auto it = pool.find(host);
      if (it == pool.end()) return;
      for (auto i = it->second.begin(); i != it->second.end(); ++i) {
        if (i->id != id) continue;
        drop = std::move(i->conn);
        it->second.erase(i);
        --pooled;
        // The erase has invalidated the iterator, so the loop must not go on.
        break;
      }
      if (it->second.empty()) pool.erase(it);
    }
    if (drop) (void)drop->close();
  }

  // ---- Serving

  void serveLoop();
  void serveConnection(std::shared_ptr<TcpConn> tcp);
  // Tells serveConnection whether to read another request from the browser or to close its
  // connection.
  enum class Next { KeepAlive, Close };
  Next serveRequest(const ConnPtr& conn, beast::flat_buffer& buf,
                    http::request_parser<http::empty_body>& parser);
  Next connect(const Context& rctx, const ConnPtr& conn, beast::flat_buffer& buf,
               http::request_parser<http::empty_body>& parser);
  Next forward(const Context& rctx, const ConnPtr& conn, beast::flat_buffer& buf,
               http::request_parser<http::empty_body>& parser);
};

namespace {

// An upstream tunnel of the adapter: every read and write first moves its deadline IdleTimeout
// ahead (or to a sooner limit a step has set); its single close reports to the adapter.
class trackedConn final : public Conn {
 public:
  trackedConn(ConnPtr inner, std::weak_ptr<Server::Impl> owner, Clock::duration idle)
      : inner_(std::move(inner)), owner_(std::move(owner)), idle_(idle) {}

  Result<size_t> read(std::span<uint8_t> buf) override {
    inner_->setDeadline(next());
    return inner_->read(buf);
  }
  using Conn::write;
  Result<void> write(std::span<const uint8_t> data) override {
    inner_->setDeadline(next());
    return inner_->write(data);
  }
  Result<void> close() override;
  bool canCloseWrite() const override { return true; }
  Result<void> closeWrite() override { return proxytunnel::closeWrite(*inner_); }
  void setReadDeadline(Deadline d) override { inner_->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { inner_->setWriteDeadline(d); }
  std::string localAddr() const override { return inner_->localAddr(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }

  // A sooner limit for the reads and writes that follow (a wait for a reply header); none clears
  // it.
  void setLimit(Deadline limit) {
    // The two directions of a tunnel work out their deadlines on two threads, so limit_ is read
    // and written under mu_.
    std::lock_guard lock(mu_);
    limit_ = limit;
  }

 private:
  Deadline next() {
    // With an idle time of 60 seconds and a limit one second away, the limit is returned. With no
    // limit set, the deadline slides forward on every call.
    Clock::time_point d = Clock::now() + idle_;
    std::lock_guard lock(mu_);
    if (limit_ && *limit_ < d) return limit_;
    return d;
  }

  ConnPtr inner_;
  // Weak, so that a tunnel does not keep the adapter alive; if the adapter is already gone,
  // close() still closes the inner connection and skips the report.
  std::weak_ptr<Server::Impl> owner_;
  Clock::duration idle_;
  std::mutex mu_;
  Deadline limit_;
  std::once_flag once_;
};

// The first call closes, reports the outcome and leaves the table. Later calls return success even
// if the first one failed, so one failure is seen once. For a connection that was never tracked,
// forget() finds nothing to erase.
Result<void> trackedConn::close() {
  bool first = false;
  Result<void> r;
  std::call_once(once_, [&] {
    first = true;
    r = inner_->close();
    if (auto owner = owner_.lock()) {
      owner->recordVIPCloseError(r);
      owner->forget(this);
    }
  });
  if (!first) return {};
  return r;
}

// The browser's side of a tunnel: every read and write first moves the deadline ahead.
class activityConn final : public Conn {
 public:
  activityConn(ConnPtr inner, Clock::duration timeout)
      : inner_(std::move(inner)), timeout_(timeout) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    inner_->setDeadline(Clock::now() + timeout_);
    return inner_->read(buf);
  }
  using Conn::write;
  Result<void> write(std::span<const uint8_t> data) override {
    inner_->setDeadline(Clock::now() + timeout_);
    return inner_->write(data);
  }
  Result<void> close() override { return inner_->close(); }
  bool canCloseWrite() const override { return true; }
  Result<void> closeWrite() override { return proxytunnel::closeWrite(*inner_); }
  void setReadDeadline(Deadline d) override { inner_->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { inner_->setWriteDeadline(d); }
  std::string localAddr() const override { return inner_->localAddr(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }

 private:
  ConnPtr inner_;
  Clock::duration timeout_;
};

// One direction of a tunnel: the end of the stream half-closes the destination; a failure
// closes both sides, which ends the other direction too.
void copyDirection(Conn& from, Conn& to) {
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    // Both ends of a tunnel set a deadline before each read, and a read that runs into it fails,
    // so a tunnel gone idle ends by way of the closes below.
    auto n = from.read(buf);
    if (!n) break;
    if (*n == 0) {
      (void)closeWrite(to);
      return;
    }
    if (!to.write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  (void)from.close();
  (void)to.close();
}

}  // namespace

Result<ConnPtr> Server::Impl::dial(const Context& caller, std::string_view network,
                                   std::string_view address) {
  if (!beginWork()) return fail(proxyAdapterClosed());
  struct Done {
    WaitGroup& wg;
    ~Done() { wg.done(); }
  } done{work};
  // The caller's token, also ended as soon as the adapter's is.
  auto [dctx, cancelDial] = withCancel(caller);
  auto stopLink = afterFunc(ctx, cancelDial);
  auto tunnel = dialer.DialContext(dctx, network, address);
  // With the dial over, its link to the adapter's token is removed and its own token ended. From
  // here on it is the connection table that lets close() reach the tunnel.
  stopLink();
  cancelDial();
  if (!tunnel) return fail(tunnel.error());
  auto tracked = std::make_shared<trackedConn>(*tunnel, weak_from_this(), cfg.IdleTimeout);
  // close() may have taken its snapshot while the dial was running. The table then refuses the new
  // tunnel, which has to be closed here because nothing else knows of it.
  if (!track(tracked)) {
    (void)tracked->close();
    return fail(proxyAdapterClosed());
  }
  return ConnPtr(tracked);
}

void Server::Impl::serveLoop() {
  for (;;) {
    auto accepted = listener->accept();
    // Any failure to accept ends the loop, whether close() shut the listener or it failed by
    // itself, and the whole adapter is then closed below.
    if (!accepted) break;
    std::shared_ptr<TcpConn> conn = *accepted;
    {
      // As in beginWork(), the check and the count share the lock, so a connection accepted during
      // the shutdown is either counted before closed is set or closed at once.
      std::lock_guard lock(mu);
      if (closed) {
        (void)conn->close();
        break;
      }
      work.add();
    }
    try {
      // The thread's own reference keeps the Impl, and with it the counter, alive through
      // work.done(), after which a waiting CloseAndWait() may return and the Server go away.
      std::thread([self = shared_from_this(), conn] {
        self->serveConnection(conn);
        self->work.done();
      }).detach();
    } catch (const std::system_error&) {
      (void)conn->close();
      // No thread started, so the count taken for it above is given back here.
      work.done();
    }
  }
  close(false);
}

void Server::Impl::serveConnection(std::shared_ptr<TcpConn> tcp) {
  // Another user's program that found the port must not tunnel through this profile's upstream
  // on its credentials: unless the connecting socket is ours, close before reading a byte.
  auto owner = platform::tcpPeerOwner(tcp->fd());
  // An owner that cannot be determined is treated like a foreign one.
  if (!owner || *owner != platform::currentUser()) {
    (void)tcp->close();
    return;
  }
  ConnPtr conn = tcp;
  if (!track(conn)) {
    (void)conn->close();
    return;
  }
  // Lives across requests: a read may bring in more than the current header, such as a body, the
  // next request or early tunnel data, and those bytes wait here.
  beast::flat_buffer buf;
  ConnStream stream(*conn);
  for (bool first = true;; first = false) {
    // The first request gets no idle wait; its header falls under Timeout from the start. A later
    // request that has already begun to arrive in buf skips the wait too.
    if (!first && buf.size() == 0) {
      // Idle between requests: the next one must begin within IdleTimeout.
      conn->setReadDeadline(Clock::now() + cfg.IdleTimeout);
      boost::system::error_code ec;
      size_t n = stream.read_some(buf.prepare(4096), ec);
      if (ec || n == 0) break;
      buf.commit(n);
    }
    // One fixed deadline for the whole header: the reads below do not move it, so a header sent
    // byte by byte gains no extra time.
    conn->setReadDeadline(Clock::now() + cfg.Timeout);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxHeader);
    boost::system::error_code ec;
    http::read_header(stream, buf, parser, ec);
    if (ec) {
      // A header that is too large or malformed gets a reply. When the browser has gone or fallen
      // silent, the connection is closed without one.
      if (ec == http::error::header_limit) {
        (void)conn->write(plainReply(431, "Request Header Fields Too Large", true));
      } else if (ec != http::error::end_of_stream && ec != boost::asio::error::eof &&
                 ec != boost::asio::error::timed_out &&
                 ec != boost::asio::error::connection_reset) {
        (void)conn->write(plainReply(400, "Bad Request", true));
      }
      break;
    }
    // The header's deadline would otherwise stay in force during the steps that follow.
    conn->setReadDeadline(std::nullopt);
    if (!carriedTransferCoding(parser.get())) {
      (void)conn->write(plainReply(501, "Unsupported transfer coding", true));
      break;
    }
    if (serveRequest(conn, buf, parser) == Next::Close) break;
  }
  // The browser's connection does not leave the table by itself when it closes, as a trackedConn
  // does.
  forget(conn.get());
  (void)conn->close();
}

Server::Impl::Next Server::Impl::serveRequest(const ConnPtr& conn, beast::flat_buffer& buf,
                                              http::request_parser<http::empty_body>& parser) {
  const auto& req = parser.get();
  const bool isConnect = req.method() == http::verb::connect;
  // After a refusal the connection serves on only when nothing of this request is left unread.
  const bool bodyLeft =
      parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
  auto refuse = [&](int status, std::string_view message) {
    // Unread body bytes would be parsed as the next request, so they rule out keeping the
    // connection, as does any refused CONNECT.
    bool close = isConnect || bodyLeft || !req.keep_alive();
    (void)conn->write(plainReply(status, message, close));
    return close ? Next::Close : Next::KeepAlive;
  };
  if (!beginWork()) return refuse(503, "Proxy adapter closed");
  struct Done {
    WaitGroup& wg;
    ~Done() { wg.done(); }
  } done{work};
  // The token may have ended while close() has not yet set closed.
  if (ctx.done()) return refuse(503, "Proxy adapter closed");
  // Adding first and judging by the previous value keeps two threads from both taking the last
  // slot. With MaxConnections at 2, a third request sees 2, takes its addition back and gets a
  // 503.
  if (slotsInUse.fetch_add(1) >= cfg.MaxConnections) {
    slotsInUse.fetch_sub(1);
    return refuse(503, "Proxy connection limit reached");
  }
  struct Slot {
    std::atomic<int64_t>& n;
    ~Slot() { n.fetch_sub(1); }
  } slot{slotsInUse};
  // Ends with the adapter's token or when this function returns. The guards run in reverse order:
  // the token is cancelled, then the slot is freed, then the work count drops.
  auto [rctx, rcancel] = withCancel(ctx);
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancelOnReturn{rcancel};
  if (isConnect) return connect(rctx, conn, buf, parser);
  return forward(rctx, conn, buf, parser);
}

Server::Impl::Next Server::Impl::connect(const Context& rctx, const ConnPtr& conn,
                                         beast::flat_buffer& buf,
                                         http::request_parser<http::empty_body>& parser) {
  const std::string authority(parser.get().target());
  // Whatever follows a CONNECT header is passed on as tunnel data, so a request that announces a
  // body by length is refused.
  const bool withBody = parser.content_length() && *parser.content_length() > 0;
  if (!destination(authority) || withBody) {
    (void)conn->write(plainReply(400, "Invalid CONNECT target", true));
    return Next::Close;
  }
  auto tunnel = dial(rctx, "tcp", authority);
  if (!tunnel) {
    (void)conn->write(plainReply(502, "Upstream proxy connection failed", true));
    return Next::Close;
  }
  ConnPtr upstream = *tunnel;
  // Covers every return below. copyDirection may have closed the tunnel already, which is harmless
  // because a trackedConn closes once.
  struct CloseUpstream {
    ConnPtr& c;
    ~CloseUpstream() { (void)c->close(); }
  } closeUpstream{upstream};

  // Bounds the write of the 200 reply; after that, activityConn sets a new deadline before each
  // read and write.
  conn->setDeadline(Clock::now() + cfg.Timeout);
  if (!conn->write(std::string_view("HTTP/1.1 200 Connection Established\r\n\r\n")))
    return Next::Close;

  // Bytes the browser sent right after its request (an early TLS hello) go first.
  std::vector<uint8_t> early(buf.size());
  boost::asio::buffer_copy(boost::asio::buffer(early), buf.data());
  buf.consume(buf.size());
  auto browser = std::make_shared<activityConn>(
      std::make_shared<bufferedConn>(conn, std::move(early)), cfg.IdleTimeout);

  // Browser to upstream runs on a second thread and upstream to browser on this one, so each
  // direction can block without holding up the other.
  std::thread up;
  try {
    up = std::thread([browser, upstream] { copyDirection(*browser, *upstream); });
  } catch (const std::system_error&) {
    return Next::Close;
  }
  copyDirection(*upstream, *browser);
  // A half-close ends one direction only, so the browser may still be sending when the copy above
  // returns. The request's slot stays taken until both directions are done.
  up.join();
  return Next::Close;
}

Server::Impl::Next Server::Impl::forward(const Context& rctx, const ConnPtr& conn,
                                         beast::flat_buffer& buf,
                                         http::request_parser<http::empty_body>& headerParser) {
  const auto& req = headerParser.get();
  const bool bodyLeft = headerParser.chunked() ||
                        (headerParser.content_length() && *headerParser.content_length() > 0);
  // What the rest needs of the request, kept before its parser moves on to the body.
  const bool requestKeepAlive = req.keep_alive();
  const bool browserHttp11 = req.version() >= 11;
  const bool isHead = req.method() == http::verb::head;
  // Decides whether the browser's connection can serve another request. It turns true in sendBody,
  // once the whole body has been read and written to the origin.
  bool browserBodyDone = !bodyLeft;
  auto refuse = [&](int status, std::string_view message) {
    bool close = !browserBodyDone || !requestKeepAlive;
    (void)conn->write(plainReply(status, message, close));
    return close ? Next::Close : Next::KeepAlive;
  };

  auto parsed =
      boost::urls::parse_absolute_uri(std::string_view(req.target().data(), req.target().size()));
  if (!parsed || !equalFoldAscii(parsed->scheme(), "http") || !parsed->has_authority() ||
      parsed->host().empty() || parsed->has_userinfo() || parsed->has_fragment()) {
    return refuse(400, "Absolute HTTP URL required");
  }
  const auto& u = *parsed;
  if (hasField(req, "Upgrade")) return refuse(501, "Use a CONNECT tunnel for upgraded connections");
  std::string host;
  if (u.host_type() == boost::urls::host_type::ipv6) {
    host = std::string(u.host_address());
  } else if (u.host_type() == boost::urls::host_type::ipvfuture) {
    host.clear();
  } else {
    host = std::string(u.encoded_host());
  }
  const std::string port = u.has_port() ? std::string(u.port()) : "80";
  const std::string target =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  if (!destination(target)) return refuse(400, "Invalid proxy target");

  // The request as the origin gets it: origin form, Host from the URL, no hop-by-hop header.
  std::string head = std::string(req.method_string()) + " ";
  head += u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) head += "?" + std::string(u.encoded_query());
  head += " HTTP/1.1\r\nHost: " + std::string(u.encoded_host_and_port()) + "\r\n";
  for (const Field& f : endToEnd(req)) {
    // Host has already been written from the URL, and a second one from the browser could
    // contradict it.
    if (equalFoldAscii(f.name, "Host")) continue;
    head += f.name + ": " + f.value + "\r\n";
  }
  const bool chunkedBody = headerParser.chunked();
  // Expect is not in the hop-by-hop list, so the origin normally sees it as well and may answer
  // with its own 100.
  const bool expectContinue = [&] {
    for (const auto& f : req) {
      if (equalFoldAscii(f.name_string(), "Expect") &&
          equalFoldAscii(trim(f.value()), "100-continue"))
        return true;
    }
    return false;
  }();
  // endToEnd() removed the browser's Transfer-Encoding, and the body is chunked anew below. A body
  // with a known length is framed by its Content-Length, which was copied along with the other
  // fields.
  if (chunkedBody) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";

  // The browser's body, read as the origin takes it.
  http::request_parser<http::buffer_body> bodyParser(std::move(headerParser));
  ConnStream browserStream(*conn);
  bool continueSent = false;
  // Returns true at once when there is no body left to send. On false either side may have failed
  // with part of the body gone, so the callers close the origin connection and end the request
  // with a 502.
  auto sendBody = [&](Conn& origin) -> bool {
    if (browserBodyDone) return true;
    if (expectContinue && !continueSent) {
      // The browser may be holding its body back until it sees a 100. The adapter sends its own,
      // at most once, because the origin's is consumed here and not passed on.
      continueSent = true;
      if (!conn->write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"))) return false;
    }
    std::vector<uint8_t> piece(kCopyBuffer);
    while (!bodyParser.is_done()) {
      bodyParser.get().body().data = piece.data();
      bodyParser.get().body().size = piece.size();
      conn->setReadDeadline(Clock::now() + cfg.IdleTimeout);
      boost::system::error_code ec;
      http::read(browserStream, buf, bodyParser, ec);
      // The parser reports need_buffer when the piece is full, which is the normal way to get the
      // body in parts and not a failure.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return false;
      // body().size now holds the room left in the piece: 20000 left of 32768 means that 12768
      // bytes were read.
      size_t n = piece.size() - bodyParser.get().body().size;
      if (n == 0) continue;
      auto w = chunkedBody ? writeChunk(origin, std::span<const uint8_t>(piece.data(), n))
                           : origin.write(std::span<const uint8_t>(piece.data(), n));
      if (!w) return false;
    }
    conn->setReadDeadline(std::nullopt);
    // The end marker goes out only after the whole body has been read, so an origin never takes a
    // broken-off body for a complete one.
    if (chunkedBody && !origin.write(std::string_view("0\r\n\r\n"))) return false;
    browserBodyDone = true;
    return true;
  };

  // Sends the request on a pooled connection, or a new one; a pooled connection that the origin
  // closed meanwhile is replaced once when nothing of the request had to be read from the browser.
  ConnPtr origin;
  std::optional<ReplyParser> reply;
  beast::flat_buffer originBuf;
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    origin = takeIdle(target);
    if (origin) {
      reused = true;
    } else {
      auto d = dial(rctx, "tcp", target);
      if (!d) return refuse(502, "Upstream proxy request failed");
      origin = *d;
    }
    // Origins come from dial(), directly or by way of the pool that is filled from here, so the
    // object is a trackedConn.
    auto* tracked = static_cast<trackedConn*>(origin.get());
    // A parked connection may have been closed by the origin just before it was used, which says
    // nothing about the request itself. A request with a body is not repeated, since the browser's
    // bytes can be read just once.
    const bool canRetry = reused && attempt == 0 && !bodyLeft;
    // A second attempt must not see bytes or parser state from the first.
    originBuf.consume(originBuf.size());
    freshReply(reply, isHead);
    ConnStream originStream(*origin);
    boost::system::error_code ec;
    bool sent = static_cast<bool>(origin->write(head));
    if (sent && expectContinue && !browserBodyDone) {
      // Up to a second for the origin's go-ahead before the body; an origin that answers at once
      // with its final reply gets no body.
      tracked->setLimit(Clock::now() + kContinueWait);
      http::read_header(originStream, originBuf, *reply, ec);
      tracked->setLimit(std::nullopt);
      // Silence counts as consent, because an origin that ignores Expect would wait for the body
      // for as long as the adapter waits for the 100.
      bool goAhead = ec == boost::asio::error::timed_out;
      if (!ec && reply->get().result_int() == 100) {
        goAhead = true;
        // The 100 has used up this parser, and the final reply needs a new one.
        freshReply(reply, isHead);
      }
      if (goAhead) {
        ec = {};
        sent = sendBody(*origin);
        if (!sent && !browserBodyDone) {
          (void)origin->close();
          return refuse(502, "Upstream proxy request failed");
        }
      } else if (ec) {
        sent = false;
      }
    } else if (sent) {
      sent = sendBody(*origin);
      if (!sent && !browserBodyDone) {
        (void)origin->close();
        return refuse(502, "Upstream proxy request failed");
      }
    }
    // Skipped when the origin gave its final reply instead of a go-ahead, since that header has
    // already been read.
    if (sent && !reply->is_header_done()) {
      // The reply header must begin arriving within Timeout; interim replies are passed over.
      tracked->setLimit(Clock::now() + cfg.Timeout);
      for (;;) {
        http::read_header(originStream, originBuf, *reply, ec);
        if (ec) break;
        int status = static_cast<int>(reply->get().result_int());
        // Interim replies such as 103 are dropped and the loop reads on under the same limit. A
        // 101 ends the loop like a final status.
        if (status < 100 || status >= 200 || status == 101) break;
        freshReply(reply, isHead);
      }
      // If the limit stayed, it would cut off the reply body once Timeout had passed, however
      // steadily the body arrived.
      tracked->setLimit(std::nullopt);
      if (ec) sent = false;
    }
    if (sent) break;
    (void)origin->close();
    // Bytes in the buffer mean that the origin had begun to answer, so the request is then not
    // sent a second time.
    if (canRetry && originBuf.size() == 0) continue;
    return refuse(502, "Upstream proxy request failed");
  }

  // The reply: the origin's status and end-to-end headers, then its body as it arrives.
  const auto& res = reply->get();
  const int status = static_cast<int>(res.result_int());
  // These replies end with their header, even if it announces a length, so no framing is added and
  // no body is read.
  const bool bodyless = isHead || status == 204 || status == 304 || (status >= 100 && status < 200);
  const bool knownLength = reply->content_length().has_value() && !reply->chunked();
  // An origin may answer without taking the body. The browser's unread body then stands in the way
  // of another request on its connection.
  bool browserKeepAlive = requestKeepAlive && browserBodyDone;
  bool chunkToBrowser = false;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  for (const Field& f : endToEnd(res)) out += f.name + ": " + f.value + "\r\n";
  // The origin's Transfer-Encoding was dropped and no length is known, so the end of the body has
  // to be marked anew. An HTTP/1.1 browser gets chunks; for an older one the closing of the
  // connection is the end.
  if (!bodyless && !knownLength) {
    if (browserHttp11) {
      chunkToBrowser = true;
      out += "Transfer-Encoding: chunked\r\n";
    } else {
      browserKeepAlive = false;
    }
  }
  if (!browserKeepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  conn->setWriteDeadline(Clock::now() + cfg.IdleTimeout);
  if (!conn->write(out)) {
    (void)origin->close();
    return Next::Close;
  }
  bool complete = true;
  if (!bodyless) {
    ConnStream originStream(*origin);
    std::vector<uint8_t> piece(kCopyBuffer);
    while (!reply->is_done()) {
      reply->get().body().data = piece.data();
      reply->get().body().size = piece.size();
      boost::system::error_code ec;
      http::read(originStream, originBuf, *reply, ec);
      if (ec == http::error::need_buffer) ec = {};
      size_t n = piece.size() - reply->get().body().size;
      // Bytes that came in together with an error are passed on before the error is looked at, so
      // the end of a body is not lost.
      if (n > 0) {
        // Renewed for every piece, so a long download may take any time as long as the browser
        // keeps accepting data.
        conn->setWriteDeadline(Clock::now() + cfg.IdleTimeout);
        auto w = chunkToBrowser ? writeChunk(*conn, std::span<const uint8_t>(piece.data(), n))
                                : conn->write(std::span<const uint8_t>(piece.data(), n));
        // The browser can no longer be written to, so the rest of the body is not fetched and both
        // connections are given up.
        if (!w) {
          complete = false;
          browserKeepAlive = false;
          break;
        }
      }
      if (ec) {
        // A body that ends with the connection has ended; anything else was cut short.
        complete = ec == http::error::end_of_stream && reply->is_done();
        break;
      }
    }
    // The closing chunk is sent only for a body that arrived whole. Leaving it out lets the
    // browser recognize a body that was cut short.
    if (complete && reply->is_done() && chunkToBrowser) {
      conn->setWriteDeadline(Clock::now() + cfg.IdleTimeout);
      if (!conn->write(std::string_view("0\r\n\r\n"))) browserKeepAlive = false;
    }
    // With a Content-Length already sent, closing the connection is the only way left to show the
    // browser that the body is incomplete.
    if (!reply->is_done()) {
      complete = false;
      browserKeepAlive = false;
    }
  }
  conn->setWriteDeadline(std::nullopt);
  // A connection is parked only when both messages are finished and the origin agrees to keep it
  // open. Bytes left in originBuf belong to no request sent on it, and the buffer is local, so the
  // next user would never see them.
  if (complete && reply->is_done() && reply->keep_alive() && originBuf.size() == 0 &&
      browserBodyDone) {
    putIdle(target, origin);
  } else {
    (void)origin->close();
  }
  return browserKeepAlive ? Next::KeepAlive : Next::Close;
}

// ---- Server
// --------------------------------------------------------------------------------------

Result<std::shared_ptr<Server>> Server::Start(const Context& ctx, const Config& config) {
  auto dialer = NewDialer(config);
  if (!dialer) return fail(dialer.error());
  if (auto e = ctx.err()) return fail(*e);
  // Port 0 lets the system choose a free port, which URL() then reports; the loopback address
  // keeps other machines from connecting. The configuration is checked before this, so a bad one
  // opens no port.
  auto listener = TcpListener::listen("127.0.0.1", 0);
  if (!listener) return fail(listener.error());
  auto impl = std::make_shared<Impl>(std::move(*dialer));
  impl->listener = std::move(*listener);
  impl->url = "http://" + impl->listener->address();
  auto [actx, cancel] = withCancel(ctx);
  impl->ctx = actx;
  impl->cancel = cancel;
  // Counted before the thread exists; otherwise a CloseAndWait() right after Start could find zero
  // while the loop is only about to run.
  impl->work.add();
  try {
    std::thread([impl] {
      impl->serveLoop();
      impl->work.done();
    }).detach();
  } catch (const std::system_error& e) {
    // The thread that would have given this count back never started.
    impl->work.done();
    impl->close(true);
    return fail(std::string("proxy adapter: ") + e.what());
  }
  // The token watch: the end of the token given to Start closes the adapter.
  std::weak_ptr<Impl> weak = impl;
  // The Impl holds the token this function is registered on, so the function refers to the Impl
  // only weakly and does not keep it alive. It passes false because the cancellation inside
  // close() can set it off.
  impl->stopWatch = afterFunc(impl->ctx, [weak] {
    if (auto s = weak.lock()) s->close(false);
  });
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

// Blocks until the accept loop and all connection threads have finished. The result is discarded,
// so a caller who wants the close failure must call CloseAndWait() first.
Server::~Server() { (void)CloseAndWait(); }

std::string Server::URL() const { return impl_->url; }

// The token can end a moment before the watch has run close(), so both are checked.
bool Server::Active() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->closed && !impl_->ctx.done();
}

// Returns when the connections have been closed, which may be before the threads that used them
// have finished.
void Server::Close() { impl_->close(true); }

// Closing comes first, because it makes the blocked threads finish. The recorded failure is read
// after the wait, when tunnels closed by those threads have reported too. A call from one of the
// counted threads would wait for itself.
Result<void> Server::CloseAndWait() {
  Close();
  impl_->work.wait();
  if (!impl_->cfg.Relay) return {};
  std::lock_guard lock(impl_->mu);
  if (impl_->vipCloseErr) return fail(*impl_->vipCloseErr);
  return {};
}

}  // namespace halvestra::proxytunnel
