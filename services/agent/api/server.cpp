#include "api/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/admission.h"
#include "api/api.h"
#include "internal/base/parallel.h"
#include "internal/platform/durable_files.h"
#include "internal/platform/handle_inheritance.h"
#include "internal/platform/memory.h"

namespace halvestra::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// ---- Listener -------------------------------------------------------------------------------

Result<Listener> Listener::listen(std::string_view host, uint16_t port) {
  std::string where = "listen tcp " + std::string(host) + ":" + std::to_string(port);
  error_code ec;
  const asio::ip::address_v4 ip = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return fail(where + ": not an IPv4 address");
  try {
    // The acceptor only sets the socket up here; the server adopts the descriptor into its own
    // event loop when it starts serving.
    asio::io_context setUp(1);
    tcp::acceptor acceptor(setUp);
    auto failWith = [&](const char* what) { return fail(wrap(systemError(what, ec.value()), where)); };
    acceptor.open(tcp::v4(), ec);
    if (ec) return failWith("socket");
    // The processes the agent starts must never hold the API's socket.
    if (auto kept = platform::keepFromChildProcesses(acceptor.native_handle()); !kept) {
      return fail(wrap(kept.error(), where));
    }
    acceptor.bind(tcp::endpoint(ip, port), ec);
    if (ec) return failWith("bind");
    acceptor.listen(tcp::acceptor::max_listen_connections, ec);
    if (ec) return failWith("listen");
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    if (ec) return failWith("getsockname");
    const int fd = acceptor.release(ec);
    if (ec) return failWith("release");
    Listener l;
    l.fd_ = platform::FileHandle(fd);
    l.address_ = bound.address().to_string() + ":" + std::to_string(bound.port());
    return l;
  } catch (const std::exception& e) {
    // Only the set-up loop's own creation throws: the system had no event queue to give.
    return fail(wrap(Error(e.what()), where));
  }
}

Listener::Listener(Listener&& o) noexcept = default;

Listener& Listener::operator=(Listener&& o) noexcept = default;

Listener::~Listener() = default;

std::string Listener::address() const { return address_; }

int Listener::fd() const { return fd_.fd(); }

int Listener::release() { return fd_.release(); }

void Listener::close() { fd_ = platform::FileHandle(); }

namespace {

Error serverClosed() { return Error::withPayload(ServerClosed{}, "http: Server closed"); }

// Data read ahead while a handler runs is kept for the next request, up to this much.
constexpr size_t kMaxReadAhead = 64 * 1024;
constexpr size_t kReadChunk = 4096;
// After answering with "Connection: close" the rest of the request is read and dropped for a
// while, so that closing with unread data does not reset the connection before the client
// has read the answer.
constexpr std::chrono::milliseconds kLingerTime{500};

bool equalFold(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

bool safeHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// ---- Worker pool ----------------------------------------------------------------------------

// Handlers may block for a long time, so they run here rather than on the I/O threads. The
// database has one connection, so threads beyond a few per processor would only queue on it:
// the pool grows while every worker is busy up to its limit, and past that tasks wait in order.
// A task is handed to the worker that went idle last, which is woken alone on a signal of its
// own: its caches are the warmest, and the others sleep on. A worker idle for a minute ends and
// is joined by the next submit or by stop().
class WorkerPool {
 public:
  explicit WorkerPool(size_t limit) : limit_(std::max<size_t>(limit, 1)) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { stop(); }

  // False when the task cannot run: the pool is stopping or no thread could be started.
  bool submit(std::function<void()> task) {
    std::vector<std::thread> ended;
    Idle* woken = nullptr;
    bool ok = true;
    {
      std::lock_guard lock(mu_);
      ended.swap(ended_);
      if (stopping_) {
        ok = false;
      } else if (!idle_.empty()) {
        // An idle worker means nothing is queued: the task goes straight to it.
        woken = idle_.back();
        idle_.pop_back();
        woken->task = std::move(task);
        woken->handed = true;
      } else {
        tasks_.push_back(std::move(task));
        if (threads_.size() < limit_) {
          try {
            std::thread t([this] { loop(); });
            threads_.emplace(t.get_id(), std::move(t));
          } catch (...) {
            // Without a new thread the task waits for a busy worker; with no worker at all it
            // cannot run.
            if (threads_.empty()) {
              tasks_.pop_back();
              ok = false;
            }
          }
        }
      }
      // Signalled under the lock: once it is released the worker may go on, and end, at once.
      if (woken) woken->cv.notify_one();
    }
    for (std::thread& t : ended) t.join();
    return ok;
  }

  // Runs what is queued, then joins every worker.
  void stop() {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (Idle* w : idle_) w->cv.notify_one();
      for (auto& [id, t] : threads_) all.push_back(std::move(t));
      threads_.clear();
    }
    for (std::thread& t : all) t.join();
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      ended.swap(ended_);
    }
    for (std::thread& t : ended) t.join();
  }

 private:
  // A waiting worker: where submit puts its task, and the signal that wakes it alone.
  struct Idle {
    std::condition_variable cv;
    std::function<void()> task;
    bool handed = false;
  };

  void loop() {
    Idle self;
    std::unique_lock lock(mu_);
    while (true) {
      std::function<void()> task;
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      } else {
        if (stopping_) return;
        idle_.push_back(&self);
        bool woke = self.cv.wait_for(lock, std::chrono::minutes(1), [&] { return stopping_ || self.handed; });
        if (!self.handed) {
          // Not handed anything: stopping, or idle for a minute.
          std::erase(idle_, &self);
          if (stopping_) return;
          if (!woke) {
            // Hand this thread's handle over to be joined, then end.
            auto node = threads_.extract(std::this_thread::get_id());
            if (!node.empty()) ended_.push_back(std::move(node.mapped()));
            return;
          }
          continue;
        }
        self.handed = false;
        task = std::move(self.task);
        self.task = nullptr;
      }
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  const size_t limit_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  // Waiting workers, the one that went idle last at the back.
  std::vector<Idle*> idle_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> ended_;
  bool stopping_ = false;
};

size_t processorCount() { return usableCores(); }

// Blocking handlers mostly wait on the one database connection or on other processes: two per
// processor keeps the processors busy without piling threads up behind that connection. Never
// fewer than eight, so that the four launches the runtime admits at once, each waiting on its
// browser or upstream, still leave workers for the requests that would refuse or stop them.
size_t workerLimit(const ServerSettings& s) {
  return s.workerThreads != 0 ? s.workerThreads : std::max<size_t>(8, 2 * processorCount());
}

// The sockets need little processor time of their own: half the processors, at most four.
// Each I/O thread runs an event loop of its own and every connection stays on one of them, so
// the completions of one request never pass from thread to thread: a loop shared by several
// threads would wake a second thread for its reactor at nearly every completion.
size_t ioThreadCount(const ServerSettings& s) {
  return s.ioThreads != 0 ? s.ioThreads : std::clamp<size_t>(processorCount() / 2, 1, 4);
}

// ---- Response buffering ---------------------------------------------------------------------

class BufferedWriter final : public ResponseWriter {
 public:
  void setHeader(std::string_view name, std::string_view value) override {
    std::erase_if(headers_, [&](const Header& h) { return equalFold(h.name, name); });
    addHeader(name, value);
  }
  void addHeader(std::string_view name, std::string_view value) override {
    // A line break would let a value start a header of its own.
    if (!safeHeaderText(name) || !safeHeaderText(value) || name.empty()) return;
    headers_.push_back(Header{std::string(name), std::string(value)});
  }
  std::string getHeader(std::string_view name) const override {
    for (const Header& h : headers_) {
      if (equalFold(h.name, name)) return h.value;
    }
    return {};
  }
  void write(int status, std::string body) override {
    if (written_) return;
    written_ = true;
    status_ = status;
    body_ = std::move(body);
  }
  bool written() const override { return written_; }
  bool setWriteDeadline(std::chrono::steady_clock::time_point at) override {
    if (!onDeadline_) return false;
    deadline_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    onDeadline_(at);
    return true;
  }
  std::optional<std::chrono::steady_clock::time_point> writeDeadline() const override {
    const auto at = deadline_.load(std::memory_order_relaxed);
    if (at == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
  }
  // Set by the connection when the request's headers have been read.
  void startWriteWindow(std::chrono::steady_clock::time_point at) {
    deadline_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void onWriteEnd(std::function<void(bool sent)> done) override { writeEnd_ = std::move(done); }
  // The connection takes the request once, when it knows how the write ended.
  std::function<void(bool sent)> takeWriteEnd() { return std::exchange(writeEnd_, nullptr); }
  // Set by the connection: moves its write deadline on its own executor.
  std::function<void(std::chrono::steady_clock::time_point)> onDeadline_;

  int status() const { return status_; }
  const std::vector<Header>& headers() const { return headers_; }
  const std::string& body() const { return body_; }

 private:
  std::vector<Header> headers_;
  int status_ = 200;
  std::string body_;
  bool written_ = false;
  std::function<void(bool sent)> writeEnd_;
  // The write deadline in steady-clock ticks, 0 while none is known; a handler thread reads it
  // while the connection may move it.
  std::atomic<std::chrono::steady_clock::rep> deadline_{0};
};

// The status line and headers of a response; the body is written from the writer's own bytes.
std::string serializeHead(const BufferedWriter& w, unsigned version, bool keepAlive) {
  int status = w.status();
  std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += std::string_view(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
  out += "\r\n";
  for (const Header& h : w.headers()) {
    if (equalFold(h.name, "Content-Length") || equalFold(h.name, "Connection") ||
        equalFold(h.name, "Transfer-Encoding")) {
      continue;
    }
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  if (bodyAllowed) {
    // HEAD answers carry the length the GET body would have had.
    out += "Content-Length: ";
    out += std::to_string(w.body().size());
    out += "\r\n";
  }
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

bool bodySent(const BufferedWriter& w, bool head) {
  int status = w.status();
  return !head && status >= 200 && status != 204 && status != 304;
}

// After a reply at least this large the freed memory goes back to the system.
constexpr size_t kReleaseAfterReplyBytes = 256 * 1024;

void refuseBusy(ResponseWriter& w) {
  writeError(w, Error::fromApi(apiError{503, "server_busy", "本地服务繁忙，请稍后重试"}));
}

}  // namespace

// ---- Server state and connections -----------------------------------------------------------

namespace {

class Connection;

// What the server shares with its connections.

struct ServerState {
  ServerState(std::shared_ptr<const AdmittingHandler> h, ServerSettings s)
      : handler(std::move(h)),
        settings(s),
        pool(workerLimit(s)) {
    auto [ctx, cancel] = withCancel(Context::background());
    baseCtx = ctx;
    baseCancel = cancel;
    const size_t loops = ioThreadCount(s);
    for (size_t i = 0; i < loops; ++i) {
      // One thread runs each loop.
      iocs.push_back(std::make_unique<asio::io_context>(1));
      work.push_back(asio::make_work_guard(*iocs.back()));
    }
    acceptorStrand = asio::make_strand(*iocs.front());
    acceptor = std::make_unique<tcp::acceptor>(acceptorStrand);
    acceptRetry = std::make_unique<asio::steady_timer>(acceptorStrand);
  }
  ~ServerState();

  void startAccept();
  void onAccept(const error_code& ec, tcp::socket socket);
  void closeAll();
  void connectionGone(uint64_t id);
  bool draining() const { return drainingFlag.load(std::memory_order_acquire); }
  // Takes n bytes of the body budget; false when that would go over it.
  bool reserveBody(size_t n) {
    size_t held = heldBodyBytes.load(std::memory_order_relaxed);
    do {
      if (n > settings.maxHeldBodyBytes || held > settings.maxHeldBodyBytes - n) return false;
    } while (!heldBodyBytes.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void releaseBody(size_t n) { heldBodyBytes.fetch_sub(n, std::memory_order_relaxed); }

  const std::shared_ptr<const AdmittingHandler> handler;
  const ServerSettings settings;
  Context baseCtx;  // parent of every request's context; cancelled by close()
  CancelFunc baseCancel;

  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::weak_ptr<Connection>> conns;
  uint64_t nextId = 1;
  bool serving = false;
  bool closed = false;
  std::optional<Error> failure;
  std::atomic<bool> drainingFlag{false};
  std::chrono::milliseconds acceptDelay{0};
  std::atomic<size_t> heldBodyBytes{0};
  // The most connections open at once since memory was last handed back.
  size_t mostConnections = 0;
  static constexpr size_t kCrowd = 64;

  WorkerPool pool;
  // The event loops, one per I/O thread; the first also runs the acceptor.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // The loops that have a thread; new connections go to them in turn, the acceptor's own loop
  // last (acceptor strand only).
  size_t runningLoops = 1;
  size_t nextLoop = 1;
  asio::any_io_executor acceptorStrand;  // the acceptor and its retry timer run here
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> acceptRetry;
};

// One accepted connection. Everything except the handler runs on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerState& server, tcp::socket socket, uint64_t id)
      : server_(server),
        id_(id),
        exec_(socket.get_executor()),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        acceptedAt_(Clock::now()) {}
  ~Connection() {
    releaseBody();
    server_.connectionGone(id_);
  }

  // The connection's strand; safe to use from any thread.
  const asio::any_io_executor& executor() const { return exec_; }

  void start() {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // Accepted sockets must not leak into the processes the agent starts.
    (void)platform::keepFromChildProcesses(socket_.native_handle());
    awaitRequest();
  }

  // Closes the connection when it waits for a request that has not begun.
  void closeIfIdle() {
    if (phase_ == Phase::Idle && buffer_.size() == 0) closeNow();
  }

  void closeNow() {
    if (phase_ == Phase::Closed) return;
    // A reply still being written never arrives whole. While the handler runs the writer is its
    // own; onHandlerDone tells it then.
    if (phase_ == Phase::Writing) reportWriteEnd(false);
    phase_ = Phase::Closed;
    closed_.store(true, std::memory_order_release);
    if (cancelRequest_) cancelRequest_();
    timer_.cancel();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  enum class Phase { Idle, Header, Continue, Body, Handling, Writing, Next, Lingering, Closed };

  void armTimer(Clock::time_point at) {
    uint64_t gen = ++timerGen_;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
      if (ec || gen != self->timerGen_) return;
      self->onTimeout();
    });
  }

  void onTimeout() {
    switch (phase_) {
      case Phase::Lingering:
      case Phase::Idle:
      case Phase::Header:
      case Phase::Continue:
      case Phase::Body:
      case Phase::Writing:
      case Phase::Handling:  // closeNow cancels the handler's context
        closeNow();
        break;
      case Phase::Next:
      case Phase::Closed:
        break;
    }
  }

  void awaitRequest() {
    if (phase_ == Phase::Closed) return;
    if (server_.draining()) return closeNow();
    phase_ = Phase::Idle;
    if (buffer_.size() > 0) return beginRequest(first_ ? acceptedAt_ : Clock::now());
    // The first request's header time runs from the accept; later ones wait idle first.
    armTimer(first_ ? acceptedAt_ + server_.settings.readHeaderTimeout
                    : Clock::now() + server_.settings.idleTimeout);
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](const error_code& ec, size_t n) {
                              self->onFirstBytes(ec, n);
                            });
  }

  void onFirstBytes(const error_code& ec, size_t n) {
    if (phase_ != Phase::Idle) return;
    buffer_.commit(n);
    if (ec) return closeNow();
    beginRequest(first_ ? acceptedAt_ : Clock::now());
  }

  void beginRequest(Clock::time_point t0) {
    phase_ = Phase::Header;
    const ServerSettings& s = server_.settings;
    requestDeadline_ = t0 + s.readTimeout;
    armTimer(std::min(t0 + s.readHeaderTimeout, requestDeadline_));
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(s.maxHeaderBytes, UINT32_MAX)));
    // The body limit is known only after admission, which needs the headers.
    parser_->body_limit(boost::none);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](const error_code& ec, size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(const error_code& ec) {
    if (phase_ != Phase::Header) return;
    if (ec) return answerReadFailure(ec);
    writeDeadline_ = Clock::now() + server_.settings.writeTimeout;
    auto& msg = parser_->get();
    version_ = msg.version();
    keepAlive_ = msg.keep_alive();
    req_ = std::make_shared<Request>();
    req_->method = std::string(msg.method_string());
    if (!req_->setTarget(std::string_view(msg.target()))) return answerBadRequest();
    for (const auto& f : msg) {
      req_->headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
    }
    head_ = req_->method == "HEAD";
    // Two Host headers leave the request's authority ambiguous; the message is malformed.
    if (msg.count(http::field::host) > 1) return answerBadRequest();
    writer_ = std::make_shared<BufferedWriter>();
    writer_->startWriteWindow(writeDeadline_);
    writer_->onDeadline_ = [weak = weak_from_this()](Clock::time_point at) {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->executor(), [self, at] {
        if (self->phase_ != Phase::Handling) return;
        self->writeDeadline_ = at;
        self->armTimer(at);
      });
    };

    // Admission runs here on the I/O thread: a refusal costs no thread and no body read.
    admission_ = server_.handler->admit(*req_, *writer_);
    bool bodyPending = !parser_->is_done();
    if (admission_.answered) {
      // The unread body would be taken for the next request.
      if (bodyPending) keepAlive_ = false;
      return writeResponse();
    }
    if (!bodyPending) return dispatch();
    auto length = parser_->content_length();
    if (length && *length > admission_.bodyLimit) {
      req_->bodyOverLimit = true;
      keepAlive_ = false;
      return dispatch();
    }
    // The body's bytes count against what all connections may hold at once; a chunked body may
    // grow to its limit, so that much is taken for it.
    size_t reserve = length ? static_cast<size_t>(*length) : admission_.bodyLimit;
    if (!server_.reserveBody(reserve)) {
      refuseBusy(*writer_);
      keepAlive_ = false;
      return writeResponse();
    }
    reservedBody_ = reserve;
    parser_->body_limit(admission_.bodyLimit);
    if (version_ >= 11 && equalFold(msg[http::field::expect], "100-continue")) {
      phase_ = Phase::Continue;
      armTimer(std::min(requestDeadline_, writeDeadline_));
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](const error_code& ec, size_t) {
                          if (self->phase_ != Phase::Continue) return;
                          if (ec) return self->closeNow();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    phase_ = Phase::Body;
    armTimer(std::min(requestDeadline_, writeDeadline_));
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](const error_code& ec, size_t) {
                       self->onBody(ec);
                     });
  }

  void onBody(const error_code& ec) {
    if (phase_ != Phase::Body) return;
    if (ec == http::error::body_limit) {
      // The handler sees the error when it reads the body; the rest is never read.
      req_->bodyOverLimit = true;
      keepAlive_ = false;
    } else if (ec) {
      // A chunk size that is not hexadecimal or overflows, a bad chunk extension or trailer:
      // the message cannot be framed any further, the same as a malformed header.
      return answerReadFailure(ec);
    }
    req_->bodyBytes = std::move(parser_->get().body());
    dispatch();
  }

  void dispatch() {
    phase_ = Phase::Handling;
    armTimer(writeDeadline_);
    auto [ctx, cancel] = withCancel(server_.baseCtx);
    req_->ctx = ctx;
    cancelRequest_ = cancel;
    parser_.reset();
    if (admission_.nonBlocking) {
      server_.handler->run(admission_, *req_, *writer_);
      return onHandlerDone();
    }
    auto self = shared_from_this();
    bool started = server_.pool.submit([self, req = req_, writer = writer_, admission = admission_] {
      // A request that waited for a worker past its write deadline, or whose client went away
      // and was closed meanwhile, has no one left to answer.
      if (!self->closed_.load(std::memory_order_acquire)) {
        self->server_.handler->run(admission, *req, *writer);
      }
      asio::post(self->executor(), [self] { self->onHandlerDone(); });
    });
    if (!started) {
      writeError(*writer_, Error("no worker to run the handler"));
      keepAlive_ = false;
      return writeResponse();
    }
    readAhead();
  }

  // While a handler runs a read stays pending, so a client that goes away cancels the
  // handler's context; what arrives meanwhile is kept for the next request.
  void readAhead() {
    if (reading_ || buffer_.size() >= kMaxReadAhead) return;
    reading_ = true;
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](const error_code& ec, size_t n) {
                              self->onReadAhead(ec, n);
                            });
  }

  void onReadAhead(const error_code& ec, size_t n) {
    reading_ = false;
    switch (phase_) {
      case Phase::Handling:
      case Phase::Writing:
        buffer_.commit(n);
        if (ec) {
          if (cancelRequest_) cancelRequest_();
          keepAlive_ = false;
          // The client closed or reset its side: a reply written from now on may well be
          // taken by the kernel and still never be read.
          peerGone_ = true;
          return;
        }
        return readAhead();
      case Phase::Next:
        // Cancelled by the end of the response, or completed just before it.
        buffer_.commit(n);
        if (ec && ec != asio::error::operation_aborted) return closeNow();
        return awaitRequest();
      case Phase::Lingering:
        if (ec) return closeNow();
        return linger();
      default:
        return;
    }
  }

  void onHandlerDone() {
    if (phase_ != Phase::Handling) {
      // Closed while the handler ran: its reply goes nowhere.
      reportWriteEnd(false);
      return;
    }
    // The handler has returned: its context has done its work.
    if (cancelRequest_) cancelRequest_();
    writeResponse();
  }

  void answerBadRequest() { answerFramingRefusal(400, "400 Bad Request"); }

  // How a failed read of the request ends: a malformed message gets a plain 400 and header
  // fields past the limit a plain 431, each closing the connection; a timeout or a client that
  // went away get nothing.
  void answerReadFailure(const error_code& ec) {
    if (ec == http::error::header_limit) {
      return answerFramingRefusal(431, "431 Request Header Fields Too Large");
    }
    bool malformed = ec.category() == make_error_code(http::error::bad_target).category() &&
                     ec != http::error::end_of_stream && ec != http::error::partial_message &&
                     ec != http::error::need_more && ec != http::error::buffer_overflow;
    if (malformed) return answerBadRequest();
    closeNow();
  }

  // A request the server cannot frame: a short plain-text answer, then the connection closes
  // (the rest of what the client sends is read and dropped while it lingers).
  void answerFramingRefusal(int status, std::string_view text) {
    writer_ = std::make_shared<BufferedWriter>();
    writer_->setHeader("Cache-Control", "no-store");
    writer_->setHeader("X-Content-Type-Options", "nosniff");
    writer_->setHeader("Content-Type", "text/plain; charset=utf-8");
    writer_->write(status, std::string(text));
    keepAlive_ = false;
    head_ = false;
    if (version_ != 10) version_ = 11;
    writeResponse();
  }

  void writeResponse() {
    phase_ = Phase::Writing;
    if (server_.draining()) keepAlive_ = false;
    if (writeDeadline_ == Clock::time_point{}) writeDeadline_ = Clock::now() + server_.settings.writeTimeout;
    armTimer(writeDeadline_);
    // Never an empty 200: a handler that answered nothing has failed.
    if (!writer_->written()) writeError(*writer_, Error("handler wrote no response"));
    out_ = serializeHead(*writer_, version_, keepAlive_);
    // The body is sent from the writer's own string; the writer lives until the write ends.
    const std::string& body = bodySent(*writer_, head_) ? writer_->body() : kNoBody;
    replyBytes_ = body.size();
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out_), asio::buffer(body)};
    asio::async_write(socket_, buffers, [self = shared_from_this()](const error_code& ec, size_t) {
      self->onWritten(ec);
    });
  }

  void releaseBody() {
    if (reservedBody_ != 0) server_.releaseBody(reservedBody_);
    reservedBody_ = 0;
  }

  // Hands the handler's request to be told how the write ended to a worker, since it may block
  // (on the database, say); run here only when no worker can take it any more.
  void reportWriteEnd(bool sent) {
    if (!writer_) return;
    std::function<void(bool)> done = writer_->takeWriteEnd();
    if (!done) return;
    if (!server_.pool.submit([done, sent] { done(sent); })) done(sent);
  }

  void onWritten(const error_code& ec) {
    if (phase_ != Phase::Writing) return;
    reportWriteEnd(!ec && !peerGone_);
    peerGone_ = false;
    out_.clear();
    req_.reset();
    writer_.reset();
    releaseBody();
    if (replyBytes_ >= kReleaseAfterReplyBytes) platform::releaseFreedMemory();
    replyBytes_ = 0;
    cancelRequest_ = nullptr;
    parser_.reset();
    writeDeadline_ = {};
    first_ = false;
    if (ec) return closeNow();
    if (!keepAlive_) return startLinger();
    phase_ = Phase::Next;
    if (reading_) {
      error_code ignored;
      socket_.cancel(ignored);  // onReadAhead moves on to the next request
      return;
    }
    awaitRequest();
  }

  void startLinger() {
    phase_ = Phase::Lingering;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    armTimer(Clock::now() + kLingerTime);
    if (!reading_) linger();
  }

  void linger() {
    buffer_.consume(buffer_.size());
    reading_ = true;
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](const error_code& ec, size_t n) {
                              self->onReadAhead(ec, n);
                            });
  }

  ServerState& server_;
  const uint64_t id_;
  const asio::any_io_executor exec_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  uint64_t timerGen_ = 0;
  const Clock::time_point acceptedAt_;
  Phase phase_ = Phase::Idle;
  bool first_ = true;
  bool reading_ = false;
  bool peerGone_ = false;  // a read saw the client's end while its request was handled

  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Clock::time_point requestDeadline_{};
  Clock::time_point writeDeadline_{};
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
  std::shared_ptr<Request> req_;
  std::shared_ptr<BufferedWriter> writer_;
  AdmittingHandler::Admission admission_;
  CancelFunc cancelRequest_;
  std::string out_;
  size_t replyBytes_ = 0;
  size_t reservedBody_ = 0;
  // Set with the Closed phase, for the worker that runs the handler.
  std::atomic<bool> closed_{false};
  static inline const std::string kNoBody;
};

ServerState::~ServerState() {
  closeAll();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !serving; });
  }
  // Handlers hold their connections; they end once their contexts are cancelled.
  pool.stop();
  // Run what the handlers posted after the I/O threads ended; each finds its connection
  // closed and lets it go.
  for (auto& ioc : iocs) {
    try {
      ioc->restart();
      ioc->poll();
    } catch (...) {
    }
  }
  acceptRetry.reset();
  acceptor.reset();
  acceptorStrand = asio::any_io_executor();
  // Destroying the I/O context drops what is still queued, which releases the last
  // connections while conns and mu are still alive.
  iocs.clear();
}

void ServerState::startAccept() {
  if (nextLoop >= runningLoops) nextLoop = 0;
  asio::io_context& loop = *iocs[nextLoop++];
  acceptor->async_accept(asio::make_strand(loop), [this](const error_code& ec, tcp::socket s) {
    onAccept(ec, std::move(s));
  });
}

void ServerState::onAccept(const error_code& ec, tcp::socket socket) {
  if (ec) {
    if (draining() || ec == asio::error::operation_aborted) return;
    int e = ec.value();
    bool transient = ec.category() == boost::system::system_category() &&
                     (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM ||
                      e == ECONNABORTED || e == EPROTO || e == EINTR || e == EPERM);
    if (!transient) {
      {
        std::lock_guard lock(mu);
        if (!failure) failure = Error("http: accept: " + ec.message());
      }
      closeAll();
      return;
    }
    // Out of descriptors or buffers: wait a little, like any server must, then accept again.
    acceptDelay = acceptDelay.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(acceptDelay * 2, std::chrono::milliseconds(1000));
    acceptRetry->expires_after(acceptDelay);
    acceptRetry->async_wait([this](const error_code& e) {
      if (!e && !draining()) startAccept();
    });
    return;
  }
  acceptDelay = std::chrono::milliseconds(0);
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu);
    // Past the connection limit the new connection is closed unanswered; the ones already open
    // go on being served.
    if (!draining() && conns.size() < settings.maxConnections) {
      uint64_t id = nextId++;
      conn = std::make_shared<Connection>(*this, std::move(socket), id);
      conns.emplace(id, conn);
    }
  }
  if (conn) {
    asio::dispatch(conn->executor(), [conn] { conn->start(); });
  } else {
    error_code ignored;
    socket.close(ignored);
  }
  startAccept();
}

void ServerState::connectionGone(uint64_t id) {
  bool release = false;
  {
    std::lock_guard lock(mu);
    conns.erase(id);
    mostConnections = std::max(mostConnections, conns.size() + 1);
    // Once a crowd of connections has gone again, what their buffers and bodies took goes back
    // to the system rather than staying with the process.
    if (mostConnections >= kCrowd && conns.size() <= kCrowd / 8) {
      mostConnections = conns.size();
      release = true;
    }
    cv.notify_all();
  }
  if (release) platform::releaseFreedMemory();
}

void ServerState::closeAll() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mu);
    closed = true;
    drainingFlag.store(true, std::memory_order_release);
    for (auto& [id, w] : conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  baseCancel();
  asio::post(acceptorStrand, [this] {
    error_code ignored;
    acceptor->close(ignored);
    acceptRetry->cancel();
  });
  for (auto& c : live) {
    asio::post(c->executor(), [c] { c->closeNow(); });
  }
  live.clear();
  std::lock_guard lock(mu);
  // With nothing left to do, the I/O threads return and serve() ends.
  work.clear();
  cv.notify_all();
}

}  // namespace

// ---- HttpServer -----------------------------------------------------------------------------

struct HttpServer::Impl : ServerState {
  using ServerState::ServerState;
};

HttpServer::HttpServer(std::shared_ptr<const AdmittingHandler> handler, ServerSettings settings)
    : impl_(std::make_unique<Impl>(std::move(handler), settings)) {}

HttpServer::~HttpServer() = default;

Result<void> HttpServer::serve(Listener& listener) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed || s.draining()) {
      listener.close();
      return fail(serverClosed());
    }
    if (s.serving) return fail("http: server is already serving");
    platform::FileHandle socket(listener.release());
    error_code ec;
    s.acceptor->assign(tcp::v4(), socket.fd(), ec);
    if (ec) return fail("http: adopting the listener: " + ec.message());
    // The acceptor owns the socket from here on.
    (void)socket.release();
    s.serving = true;
  }
  auto runLoop = [](asio::io_context& ioc) {
    while (true) {
      try {
        ioc.run();
        return;
      } catch (...) {
        // A completion handler threw; the context carries on with the rest.
      }
    }
  };
  std::vector<std::thread> others;
  for (size_t i = 1; i < s.iocs.size(); ++i) {
    try {
      others.emplace_back(runLoop, std::ref(*s.iocs[i]));
    } catch (...) {
      // Fewer I/O threads serve too, only with less overlap; a loop without a thread gets no
      // connection.
      break;
    }
  }
  // Set before the first accept; from then on only the acceptor's strand reads it.
  s.runningLoops = 1 + others.size();
  s.startAccept();
  runLoop(*s.iocs.front());
  for (std::thread& t : others) t.join();

  std::lock_guard lock(s.mu);
  s.serving = false;
  s.cv.notify_all();
  if (s.failure) return fail(*s.failure);
  return fail(serverClosed());
}

Result<void> HttpServer::shutdown(const Context& ctx) {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return {};
    s.drainingFlag.store(true, std::memory_order_release);
    for (auto& [id, w] : s.conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  asio::post(s.acceptorStrand, [&s] {
    error_code ignored;
    s.acceptor->close(ignored);
    s.acceptRetry->cancel();
  });
  // Idle connections close now; busy ones close after their answer (they see draining).
  for (auto& c : live) {
    asio::post(c->executor(), [c] { c->closeIfIdle(); });
  }
  live.clear();

  std::function<bool()> stopWake = afterFunc(ctx, [&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });
  bool drained;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.conns.empty() || s.closed || ctx.done(); });
    drained = s.conns.empty();
  }
  stopWake();
  // Either way nothing is left to wait for: what still runs is cancelled and closed.
  s.closeAll();
  if (drained) return {};
  if (auto e = ctx.err()) return fail(*e);
  return {};
}

void HttpServer::close() { impl_->closeAll(); }

}  // namespace halvestra::api
