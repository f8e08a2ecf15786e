/*
 * Drives the HTTP server over real loopback sockets and checks replies, connection closes and
 * handler cancellation as a client sees them. A fixture binds a port chosen by the system, wraps
 * the test's router in the admission handler and runs serve() on a thread of its own, while a
 * blocking raw client sends hand-built bytes and parses what comes back. Fixture tests that talk
 * to a running server register their routes first, then call start(), then open clients. Latches
 * and atomic counters shared with the handlers fix the order of events without guessing at timing.
 * Teardown closes the server before joining its thread, because serve() runs until then.
 */
#include "api/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/admission.h"
#include "api/api.h"
#include "internal/base/sync.h"

namespace halvestra::api {
namespace {

using namespace std::chrono_literals;

// Given both to the admission handler and to the requests, so the two sides must keep sharing this
// one constant; a request without it gets 401.
const std::string kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Cuts the timeouts from seconds to at most one second so tests that wait for an expiry end
// quickly. Sizes and thread counts keep their defaults. A test whose handler blocks on purpose has
// to choose its own writeTimeout, since that deadline also ends the context of a running handler.
ServerSettings shortServerSettings() {
  ServerSettings s;
  s.readHeaderTimeout = 300ms;
  s.readTimeout = 1000ms;
  s.writeTimeout = 1000ms;
  s.idleTimeout = 500ms;
  return s;
}

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  // Compares names without regard to case and returns the first match. An absent header and an
  // empty one both give "", which is how tests check that a header was not sent.
  std::string header(std::string_view name) const {
    for (const Header& h : headers) {
      if (strcasecmp(h.name.c_str(), std::string(name).c_str()) == 0) return h.value;
    }
    return {};
  }
};

// A blocking client on a raw socket, so tests control every byte sent.
class RawClient {
 public:
  // receiveBuffer: a receive buffer of about that many bytes, set before connecting.
  explicit RawClient(uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Has to come before connect(): the receive window is negotiated from this buffer during the
    // TCP handshake.
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // Success only means the kernel completed the handshake. The server may not have accepted the
    // connection yet, or may close it right after, as the connection-limit test relies on.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  // Resetting fd_ makes a second call harmless, so a test can hang up early and the destructor
  // then does nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Loops because the kernel may take only part of the data. MSG_NOSIGNAL turns a write to a
  // closed connection into a false result instead of a SIGPIPE that would end the test process.
  // True means the kernel took the bytes, not that the server read them.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response; empty when the connection closed or nothing came in time.
  std::optional<Response> read(std::chrono::milliseconds timeout = 3000ms) {
    // One deadline covers headers and body together, so a reply that arrives in pieces cannot
    // extend the timeout.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    // Looks in the buffer before touching the socket: when several replies arrived in one recv,
    // the next one is already there.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    Response r;
    std::string head = buf_.substr(0, end);
    // Drops the header block and its four-byte blank-line ending; what remains is this reply's
    // body and perhaps the start of the next reply.
    buf_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 200 OK" has its code at index 9.
    r.status = std::stoi(statusLine.substr(9, 3));
    // pos rests on the CRLF before the line to parse, hence the pos + 2 below. A reply with only a
    // status line leaves it at npos and skips the loop.
    size_t pos = lineEnd;
    while (pos != std::string::npos && pos < head.size()) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        // Steps over the colon and the single space after it: "Content-Length: 14" gives "14".
        r.headers.push_back({line.substr(0, colon), line.substr(colon + 2)});
      }
      pos = next;
    }
    // Content-Length is the only body framing understood here. A reply without it, such as an
    // interim 100, counts as having no body.
    size_t length = r.header("Content-Length").empty() ? 0 : std::stoul(r.header("Content-Length"));
    if (!headOnly) {
      while (buf_.size() < length) {
        if (!fill(deadline)) return std::nullopt;
      }
      r.body = buf_.substr(0, length);
      buf_.erase(0, length);
    }
    return r;
  }

  // True when the server closes the connection (EOF or reset) within the timeout.
  bool closedWithin(std::chrono::milliseconds timeout) {
    // Readable does not mean closed, so pending data is drained until recv reports the end.
    // Drained bytes go to buf_, where a later read() still finds them.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      // Zero is an orderly close and a negative result an error such as a reset; either counts as
      // closed.
      if (n <= 0) return true;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // Set while reading replies to HEAD, which announce a length but carry no body; waiting for
  // those bytes would run into the deadline. It must be cleared before the next GET, or that
  // reply's body would stay in buf_ and be parsed as the next status line.
  bool headOnly = false;

 private:
  // Appends whatever one recv delivers. Returns false on timeout, close and error alike, so read()
  // cannot tell its caller which it was.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    // The cast drops fractions, so less than a whole millisecond left counts as expired and poll
    // never gets a zero or negative timeout, the latter of which would block without limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  // Bytes received but not yet consumed; this is what carries pipelined replies from one read() to
  // the next.
  std::string buf_;
};

// The JSON body that the /echo handlers decode with body(); fields() pairs each key with the
// member it fills.
struct Target {
  std::string name;
  template <class F>
  void fields(F&& f) {
    f("name", name);
  }
};

// The server on 127.0.0.1:0, serving on its own thread.
class ServerFixture : public ::testing::Test {
 protected:
  // The socket is already listening when this returns, even if the new thread has not reached
  // serve() yet, so a client may connect at once and wait in the kernel's queue. A failed ASSERT
  // here leaves only this helper, not the calling test.
  void start(ServerSettings settings = shortServerSettings()) {
    auto l = Listener::listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    listener_ = std::move(*l);
    host_ = listener_.address();
    port_ = static_cast<uint16_t>(std::stoi(host_.substr(host_.find(':') + 1)));
    // Built after the bind because the handler needs the address with its real port, the same
    // string request() puts into the Host header.
    auto handler = std::make_shared<AdmittingHandler>(host_, kToken, router_);
    server_ = std::make_unique<HttpServer>(handler, settings);
    // The thread writes served_ when serve() returns, so a test must join serveThread_ before
    // reading it.
    serveThread_ = std::thread([this] { served_.emplace(server_->serve(listener_)); });
  }
  // The order matters: close() lets serve() return, the join waits for that, and only then may the
  // server be destroyed. The checks cover tests that never called start() and tests that already
  // joined the thread themselves.
  void TearDown() override {
    if (server_) server_->close();
    if (serveThread_.joinable()) serveThread_.join();
    server_.reset();
  }

  // Builds a request that passes admission. extra must be whole header lines, each ending in CRLF,
  // since the blank line follows directly. POST carries a Content-Length even for an empty body,
  // so its end is always declared.
  std::string request(std::string method, std::string target, std::string extra = "",
                      std::string body = "") {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host_ +
                     "\r\nAuthorization: Bearer " + kToken + "\r\n" + extra;
    if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  }

  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  Listener listener_;
  std::string host_;
  uint16_t port_ = 0;
  std::unique_ptr<HttpServer> server_;
  std::thread serveThread_;
  // Empty until serve() has returned.
  std::optional<Result<void>> served_;
};

// Everything runs over one connection on purpose: a stray or missing byte in any reply would spoil
// the parsing of the next.
TEST_F(ServerFixture, KeepAliveServesRequestsInOrderOnOneConnection) {
  std::atomic<int> calls{0};
  router_->handle("GET /hello", [&](Request& req, ResponseWriter& w) {
    ++calls;
    writeData(w, 200, json::Value(req.query("n")));
  });
  router_->handle("GET /slow", [&](Request& req, ResponseWriter& w) {
    std::this_thread::sleep_for(100ms);
    writeData(w, 200, json::Value("slow"));
  });
  start();
  RawClient c(port_);
  ASSERT_TRUE(c.connected());

  ASSERT_TRUE(c.send(request("GET", "/hello?n=1")));
  auto r1 = c.read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "{\"data\":\"1\"}\n");
  EXPECT_EQ(r1->header("Cache-Control"), "no-store");
  // HTTP/1.1 connections persist by default, so a reply that keeps the connection need not say so.
  EXPECT_EQ(r1->header("Connection"), "");

  // A refusal keeps the connection; it is answered without reaching a handler.
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n"));
  auto r2 = c.read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 401);

  // Requests sent together, one of them arriving while a handler runs, are all answered.
  ASSERT_TRUE(c.send(request("GET", "/slow") + request("GET", "/hello?n=3") + request("GET", "/nope")));
  // Declarators are evaluated from left to right, so r3, r4 and r5 match the order of the
  // requests.
  auto r3 = c.read(), r4 = c.read(), r5 = c.read();
  ASSERT_TRUE(r3 && r4 && r5);
  EXPECT_EQ(r3->body, "{\"data\":\"slow\"}\n");
  EXPECT_EQ(r4->body, "{\"data\":\"3\"}\n");
  EXPECT_EQ(r5->status, 404);
  EXPECT_EQ(r5->body, "404 page not found\n");
  EXPECT_EQ(r5->header("X-Content-Type-Options"), "nosniff");

  // HEAD runs the GET handler and keeps the length, without the body.
  c.headOnly = true;
  ASSERT_TRUE(c.send(request("HEAD", "/hello?n=22")));
  auto r6 = c.read();
  ASSERT_TRUE(r6);
  EXPECT_EQ(r6->status, 200);
  // The length the GET body would have: {"data":"22"} is 13 characters and the newline makes 14.
  EXPECT_EQ(r6->header("Content-Length"), "14");
  c.headOnly = false;
  ASSERT_TRUE(c.send(request("GET", "/hello?n=4")));
  auto r7 = c.read();
  ASSERT_TRUE(r7);
  EXPECT_EQ(r7->body, "{\"data\":\"4\"}\n");
  // /hello ran for n=1, n=3, the HEAD request and n=4. The 401, /slow and /nope do not count here.
  EXPECT_EQ(calls.load(), 4);

  // Connection: close is honoured.
  ASSERT_TRUE(c.send(request("GET", "/hello?n=5", "Connection: close\r\n")));
  auto r8 = c.read();
  ASSERT_TRUE(r8);
  EXPECT_EQ(r8->header("Connection"), "close");
  EXPECT_TRUE(c.closedWithin(2000ms));
}

// The idle timeout is 500 ms in the short settings; the 3 s allowed leaves room for a slow
// machine.
TEST_F(ServerFixture, IdleKeepAliveConnectionIsClosed) {
  router_->handle("GET /hello", [](Request&, ResponseWriter& w) { writeData(w, 200, json::Value(1)); });
  start();
  RawClient c(port_);
  ASSERT_TRUE(c.send(request("GET", "/hello")));
  ASSERT_TRUE(c.read());
  EXPECT_TRUE(c.closedWithin(3000ms));
}

// Headers past the limit, in a field or in the request target, get a plain 431 and the
// connection closes; no handler sees them.
TEST_F(ServerFixture, HeadersOverTheLimitGet431AndCloseWithoutReachingAHandler) {
  std::atomic<int> calls{0};
  router_->handle("GET /hello", [&](Request&, ResponseWriter& w) {
    ++calls;
    w.write(200, "ok");
  });
  start();
  {
    RawClient c(port_);
    // 15000 bytes of filler plus the few other header lines stay below the default limit of 16384.
    ASSERT_TRUE(c.send(request("GET", "/hello", "X-Fill: " + std::string(15000, 'a') + "\r\n")));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // The first filler alone uses up the limit before any other header is counted. The second puts
  // 60 KiB into the target, showing that the request line counts too.
  for (const std::string& req : {request("GET", "/hello", "X-Fill: " + std::string(16384, 'a') + "\r\n"),
                                 request("GET", "/hello?q=" + std::string(60 * 1024, 'q'))}) {
    RawClient c(port_);
    // The result is ignored because the server may answer and close while the client is still
    // sending.
    c.send(req);
    auto r = c.read();
    ASSERT_TRUE(r) << req.size();
    EXPECT_EQ(r->status, 431);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
    EXPECT_TRUE(c.closedWithin(2000ms));
  }
  // Only the request below the limit reached the handler.
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ServerFixture, HeadersTricklingPastTheHeaderTimeoutClose) {
  std::atomic<int> calls{0};
  router_->handle("GET /hello", [&](Request&, ResponseWriter& w) { ++calls; });
  start();
  RawClient c(port_);
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\n"));
  bool closed = false;
  auto began = std::chrono::steady_clock::now();
  // closedWithin() doubles as the pause, so a header line goes out about every 100 ms. The
  // connection is never quiet for long, and only a deadline that new bytes do not push back can
  // close it.
  for (int i = 0; i < 40 && !closed; ++i) {
    // A failed send already hints at a close; the check after the loop confirms it.
    if (!c.send("X-A: b\r\n")) break;
    closed = c.closedWithin(100ms);
  }
  if (!closed) closed = c.closedWithin(1000ms);
  EXPECT_TRUE(closed);
  // Forty rounds would take about 4 s, so this bound shows that the server ended the exchange and
  // not the loop.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(ServerFixture, HandlerContextEndsWhenTheClientGoesAway) {
  Latch started, sawCancel;
  router_->handle("GET /wait", [&](Request& req, ResponseWriter& w) {
    started.trigger();
    // Triggers only if the context ended the wait, not if the 5 s ran out.
    if (req.ctx.waitFor(5s)) sawCancel.trigger();
  });
  ServerSettings s = shortServerSettings();
  // Longer than the handler's wait, so the write deadline cannot be what ends the context and the
  // client's departure must be.
  s.writeTimeout = 10s;
  start(s);
  RawClient c(port_);
  ASSERT_TRUE(c.send(request("GET", "/wait")));
  // Hanging up any earlier could end the request before its handler ran.
  ASSERT_TRUE(started.waitFor(3s));
  c.close();
  EXPECT_TRUE(sawCancel.waitFor(3s));
}

TEST_F(ServerFixture, AHandlerIsToldWhetherItsReplyWasSent) {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, bool> told;
  auto tell = [&](std::string name) {
    // name is copied because this callback outlives the call to tell(); the mutex, condition
    // variable and map belong to the test and are shared by reference.
    return [&, name](bool sent) {
      std::lock_guard lock(mu);
      // emplace keeps the first report for a name, so a later one could not overwrite it.
      told.emplace(name, sent);
      cv.notify_all();
    };
  };
  // "/gone" and "/late" answer once their context ends: the client went away, or the write
  // deadline passed with the handler still running.
  router_->handle("GET /{name}", [&](Request& req, ResponseWriter& w) {
    const std::string name = req.pathValue("name");
    if (name == "gone" || name == "late") (void)req.ctx.waitFor(5s);
    // Registered before write() so that the callback is in place whatever becomes of the reply.
    w.onWriteEnd(tell(name));
    // 16 MiB for "stuck", against a client that asks for a receive buffer of about 4 KiB and never
    // reads.
    w.write(200, name == "stuck" ? std::string(16 << 20, 'x') : name);
  });
  start();
  const struct {
    std::string name;
    int receiveBuffer;  // 0: the system's
    bool read, closeAfterSending;
    bool sent;
  } cases[] = {
      {"read", 0, true, false, true},
      {"gone", 0, false, true, false},
      // The client never reads a reply far larger than every buffer on the way.
      {"stuck", 4096, false, false, false},
      {"late", 0, false, false, false},
  };
  // "stuck" and "late" are ended by the 1 s writeTimeout of the short settings, well inside the 10
  // s wait below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_, c.receiveBuffer);
    ASSERT_TRUE(client.send(request("GET", "/" + c.name)));
    if (c.read) {
      auto r = client.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, c.name);
    }
    if (c.closeAfterSending) client.close();
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping, so a report made before this point is not missed.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return told.contains(c.name); }));
    EXPECT_EQ(told[c.name], c.sent);
  }
}

TEST_F(ServerFixture, HandlerStillRunningAtTheWriteDeadlineIsCancelled) {
  Latch sawCancel;
  router_->handle("GET /wait", [&](Request& req, ResponseWriter& w) {
    if (req.ctx.waitFor(5s)) sawCancel.trigger();
    w.write(200, "late");
  });
  ServerSettings s = shortServerSettings();
  // Far shorter than the handler's 5 s wait, so the context ends while the handler is still
  // running.
  s.writeTimeout = 300ms;
  start(s);
  RawClient c(port_);
  ASSERT_TRUE(c.send(request("GET", "/wait")));
  EXPECT_TRUE(sawCancel.waitFor(3s));
  // The handler still writes "late" after its context ended, but none of it may reach the client.
  EXPECT_FALSE(c.read(1000ms));
}

TEST_F(ServerFixture, BodyOverTheAdmissionLimitIsRefusedAndTheConnectionClosed) {
  router_->handle("POST /echo", [](Request& req, ResponseWriter& w) {
    Target t;
    Result<void> r = body(req, t);
    if (!r) return writeError(w, r.error());
    writeData(w, 200, json::Value(t.name.size()));
  });
  start();
  // {"name":" and the closing "} take 11 characters, so the body is exactly 65536 bytes and the
  // name 65525, the number echoed below.
  const std::string exact = "{\"name\":\"" + std::string(65536 - 11, 'x') + "\"}";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string oversized =
      "{\"error\":{\"code\":\"invalid_input\",\"message\":\"请求体必须为单个 JSON 对象且不超过接口大小限制\"}}\n";

  {
    // A body of exactly the limit is read whole and the connection stays.
    RawClient c(port_);
    ASSERT_TRUE(c.send(request("POST", "/echo", json, exact)));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"data\":65525}\n");
    // A second request on the same connection shows that the first body was consumed to its last
    // byte.
    ASSERT_TRUE(c.send(request("POST", "/echo", json, "{\"name\":\"ab\"}")));
    auto again = c.read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "{\"data\":2}\n");
  }

  struct Case {
    std::string name;
    std::string wire;
  };
  std::string chunked = "POST /echo HTTP/1.1\r\nHost: " + host_ + "\r\nAuthorization: Bearer " + kToken +
                        "\r\n" + json + "Transfer-Encoding: chunked\r\n\r\n";
  // Each chunk is 0x4000 = 16384 bytes. Four of them reach exactly 65536 and the fifth passes it,
  // so the limit has to be applied while counting, with no length declared in advance.
  for (int i = 0; i < 5; ++i) chunked += "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  // The trailing space makes the declared length 65537, one byte over the limit.
  for (const Case& c : std::vector<Case>{
           {"declared length", request("POST", "/echo", json, exact + " ")},
           {"chunked", chunked},
       }) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.send(c.wire));
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, oversized);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(client.closedWithin(2000ms));
  }
}

TEST_F(ServerFixture, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  router_->handle("POST /echo", [](Request& req, ResponseWriter& w) {
    Target t;
    Result<void> r = body(req, t);
    if (!r) return writeError(w, r.error());
    writeData(w, 200, json::Value(t.name));
  });
  start();
  RawClient c(port_);
  const std::string payload = "{\"name\":\"later\"}";
  // Written out by hand because request() would send the body along with the headers, and here the
  // body must wait for the interim reply.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: " + host_ + "\r\nAuthorization: Bearer " + kToken +
                     "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                     std::to_string(payload.size()) + "\r\n\r\n"));
  // The 100 reply is parsed like any other; having no Content-Length, it ends at its blank line
  // and leaves the buffer ready for the final reply.
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send(payload));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"data\":\"later\"}\n");
}

TEST_F(ServerFixture, MalformedRequestGets400AndClose) {
  start();
  RawClient c(port_);
  // The second line has no colon and so is not a header field. No route is registered: the request
  // fails at parsing.
  ASSERT_TRUE(c.send("GET /x HTTP/1.1\r\nBad Header\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(c.closedWithin(2000ms));
}

TEST_F(ServerFixture, MalformedChunkSizeGets400AndCloseWithoutReachingAHandler) {
  std::atomic<int> handled{0};
  router_->handle("POST /echo", [&handled](Request&, ResponseWriter& w) {
    ++handled;
    writeData(w, 200, json::Value("handled"));
  });
  start();
  const std::string head = "POST /echo HTTP/1.1\r\nHost: " + host_ + "\r\nAuthorization: Bearer " + kToken +
                           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string chunks;
  };
  // Each entry breaks the size line in another way; more than sixteen hex digits no longer fit in
  // 64 bits. The last entry sends a valid two-byte chunk first, so the error appears once the body
  // is under way.
  for (const Case& c : std::vector<Case>{
           {"not hexadecimal", "zz\r\n{}\r\n0\r\n\r\n"},
           {"more than 64 bits", "ffffffffffffffffffff\r\n{}\r\n0\r\n\r\n"},
           {"a sign", "-2\r\n{}\r\n0\r\n\r\n"},
           {"no digits", "\r\n{}\r\n0\r\n\r\n"},
           {"a bad size after a good chunk", "2\r\n{}\r\nzz\r\n{}\r\n0\r\n\r\n"},
       }) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.send(head + c.chunks));
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "400 Bad Request");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(client.closedWithin(2000ms));
  }
  // Stays zero even for the entry with a good first chunk: the handler does not run before the
  // whole body has been decoded.
  EXPECT_EQ(handled.load(), 0);
  // A well-formed chunked body still reaches the handler.
  RawClient client(port_);
  ASSERT_TRUE(client.send(head + "2\r\n{}\r\n0\r\n\r\n"));
  auto r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(ServerFixture, GracefulShutdownWaitsForTheRequestInFlight) {
  Latch started, release;
  router_->handle("GET /hold", [&](Request&, ResponseWriter& w) {
    started.trigger();
    release.waitFor(10s);
    writeData(w, 200, json::Value("done"));
  });
  start();
  RawClient idle(port_);
  ASSERT_TRUE(idle.connected());
  RawClient busy(port_);
  ASSERT_TRUE(busy.send(request("GET", "/hold")));
  ASSERT_TRUE(started.waitFor(3s));

  std::optional<Result<void>> shut;
  Latch shutDone;
  // shutdown() blocks until the held request ends, and that request is released from this thread,
  // so it needs a thread of its own.
  std::thread t([&] {
    auto [ctx, cancel] = withTimeout(Context::background(), 10s);
    // Stored before shutDone triggers and read after the join, so the two threads never touch shut
    // at the same time.
    shut.emplace(server_->shutdown(ctx));
    cancel();
    shutDone.trigger();
  });
  // Idle connections close at once; the busy one is still waited for.
  EXPECT_TRUE(idle.closedWithin(2000ms));
  // The handler is still held on its latch, so shutdown() must not have returned.
  EXPECT_FALSE(shutDone.triggered());
  RawClient late(port_);
  // The newcomer may fail to connect, to send or to get an answer, depending on how far the
  // listener has closed; any of these will do.
  EXPECT_FALSE(late.connected() && late.send(request("GET", "/hold")) && late.read(500ms));

  release.trigger();
  auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"data\":\"done\"}\n");
  // No further request will be served on this connection, and the last reply says so.
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(shutDone.waitFor(5s));
  t.join();
  ASSERT_TRUE(shut && shut->has_value());
  // Joined before served_ is read; TearDown() then finds the thread no longer joinable and skips
  // it.
  serveThread_.join();
  ASSERT_TRUE(served_ && !served_->has_value());
  EXPECT_TRUE(is<ServerClosed>(served_->error()));
  EXPECT_EQ(served_->error().message(), "http: Server closed");
}

TEST_F(ServerFixture, ShutdownPastItsDeadlineCancelsWhatStillRuns) {
  Latch started, sawCancel;
  router_->handle("GET /hold", [&](Request& req, ResponseWriter& w) {
    started.trigger();
    if (req.ctx.waitFor(10s)) sawCancel.trigger();
  });
  ServerSettings s = shortServerSettings();
  // Longer than the handler's 10 s wait, so cancellation can only come from the shutdown whose
  // time ran out.
  s.writeTimeout = 20s;
  start(s);
  RawClient busy(port_);
  ASSERT_TRUE(busy.send(request("GET", "/hold")));
  ASSERT_TRUE(started.waitFor(3s));
  // The handler does not return by itself within 200 ms, so this shutdown has to end with the
  // context's error.
  auto [ctx, cancel] = withTimeout(Context::background(), 200ms);
  Result<void> r = server_->shutdown(ctx);
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isContextError(r.error()));
  // Running out of time also ends the handler's context and closes its connection, without a call
  // to close().
  EXPECT_TRUE(sawCancel.waitFor(3s));
  EXPECT_TRUE(busy.closedWithin(2000ms));
  serveThread_.join();
  EXPECT_TRUE(is<ServerClosed>(served_->error()));
}

TEST_F(ServerFixture, DuplicateHostOrAuthorizationIsRefusedBeforeAnyHandler) {
  std::atomic<int> calls{0};
  router_->handle("GET /hello", [&](Request&, ResponseWriter& w) {
    ++calls;
    writeData(w, 200, json::Value(1));
  });
  start();
  const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
  struct Case {
    std::string name;
    std::string headers;
    int status;
  };
  // Repeats are refused even when both values are equal or the second is empty. A doubled Host
  // gives 400 and a doubled Authorization 401; the last entry is the control that must pass.
  for (const Case& c : std::vector<Case>{
           {"two equal Host headers", "Host: " + host_ + "\r\nHost: " + host_ + "\r\n" + auth, 400},
           {"a second, other Host", "Host: " + host_ + "\r\nHost: evil.example\r\n" + auth, 400},
           {"two equal Authorization headers", "Host: " + host_ + "\r\n" + auth + auth, 401},
           {"a second, empty Authorization", "Host: " + host_ + "\r\n" + auth + "Authorization: \r\n", 401},
           {"one of each", "Host: " + host_ + "\r\n" + auth, 200},
       }) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.send("GET /hello HTTP/1.1\r\n" + c.headers + "\r\n"));
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
  // Only the control entry reached the handler.
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ServerFixture, ManyClientsAreBoundedByConnectionsWorkersAndBodyBytes) {
  std::atomic<int> running{0}, mostRunning{0}, calls{0};
  Latch release;
  router_->handle("POST /hold", [&](Request& req, ResponseWriter& w) {
    int now = ++running;
    int seen = mostRunning.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
    // this thread has stored its count or another has stored one at least as large.
    while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
    }
    ++calls;
    release.waitFor(5s);
    --running;
    writeData(w, 200, json::Value(req.bodyBytes.size()));
  });
  router_->handleNonBlocking("GET /quick", [](Request&, ResponseWriter& w) { writeData(w, 200, json::Value(1)); });
  ServerSettings s = shortServerSettings();
  // Long enough for the requests held on purpose to outlast the steps in between.
  s.writeTimeout = 3s;
  s.maxConnections = 4;
  s.workerThreads = 1;
  s.maxHeldBodyBytes = 100;
  start(s);
  const std::string json = "Content-Type: application/json\r\n";

  // One worker: the second request waits for it; a handler that does not block is answered on
  // the spot meanwhile.
  RawClient a(port_), b(port_), quick(port_);
  // Takes the only worker and 60 of the 100 body bytes allowed.
  ASSERT_TRUE(a.send(request("POST", "/hold", json, std::string(60, ' '))));
  while (calls.load() == 0) std::this_thread::sleep_for(1ms);
  // Brings the bytes held to 90 while it waits for the worker.
  ASSERT_TRUE(b.send(request("POST", "/hold", json, std::string(30, ' '))));
  ASSERT_TRUE(quick.send(request("GET", "/quick")));
  auto q = quick.read(1000ms);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status, 200);

  // A body that would take the bytes held past the budget is refused before it is read.
  {
    RawClient over(port_);
    // 50 more would make 140, past the budget of 100.
    ASSERT_TRUE(over.send(request("POST", "/hold", json, std::string(50, ' '))));
    auto r = over.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "{\"error\":{\"code\":\"server_busy\",\"message\":\"本地服务繁忙，请稍后重试\"}}\n");
    EXPECT_EQ(r->header("Connection"), "close");
  }

  // Past the connection limit a new connection is closed unanswered. The refused one above
  // may still be closing, so the fourth place is awaited by asking until it is served.
  std::optional<RawClient> d;
  for (int i = 0; i < 100; ++i) {
    // emplace() destroys the previous client first, so a failed attempt gives up its connection
    // before the next one is opened.
    d.emplace(port_);
    if (d->send(request("GET", "/quick")) && d->read(200ms)) break;
  }
  // a, b, quick and d occupy the four places, so this is the fifth connection.
  RawClient refused(port_);
  EXPECT_TRUE(refused.closedWithin(2000ms));

  // The latch stays triggered, so b's handler passes straight through once a's has freed the
  // worker.
  release.trigger();
  auto ra = a.read(), rb = b.read();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->body, "{\"data\":60}\n");
  EXPECT_EQ(rb->body, "{\"data\":30}\n");
  // Shows that b waited for the worker instead of running beside a.
  EXPECT_EQ(mostRunning.load(), 1);

  // Once connections end, new ones are served again.
  a.close();
  b.close();
  bool served = false;
  // The server learns of the closes a little later, so the first attempts may still be turned
  // away.
  for (int i = 0; i < 100 && !served; ++i) {
    RawClient again(port_);
    served = again.send(request("GET", "/quick")) && again.read(200ms).has_value();
  }
  EXPECT_TRUE(served);
}

TEST_F(ServerFixture, ConnectionsAreSpreadOverTheEventLoops) {
  // The first connection's handler does not return until the second connection's handler has
  // run: that only happens when two connections opened one after the other are served by
  // different loops, and the one held up is not the loop that accepts.
  Latch started, release;
  // Registered as non-blocking so that it runs on an event loop, then blocks there on purpose to
  // hold that loop up.
  router_->handleNonBlocking("GET /wait", [&](Request&, ResponseWriter& w) {
    started.trigger();
    // Answers true only if /release ran within 5 s. On a shared loop it could not, and the body
    // would be false.
    writeData(w, 200, json::Value(release.waitFor(5s)));
  });
  router_->handleNonBlocking("GET /release", [&](Request&, ResponseWriter& w) {
    release.trigger();
    writeData(w, 200, json::Value(true));
  });
  ServerSettings s = shortServerSettings();
  s.ioThreads = 2;
  s.writeTimeout = 10s;
  start(s);
  RawClient first(port_);
  ASSERT_TRUE(first.send(request("GET", "/wait")));
  ASSERT_TRUE(started.waitFor(3s));
  RawClient second(port_);
  ASSERT_TRUE(second.send(request("GET", "/release")));
  // The 8 s allowed exceed the handler's 5 s wait, so a failure shows as a wrong body, not as a
  // missing reply.
  auto r2 = second.read(8000ms), r1 = first.read(8000ms);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->body, "{\"data\":true}\n");
  EXPECT_EQ(r2->body, "{\"data\":true}\n");
}

TEST_F(ServerFixture, WorkersHandedRequestsOneAfterAnotherServeEveryOneWithinTheLimit) {
  std::atomic<int> running{0}, mostRunning{0};
  router_->handle("GET /echo", [&](Request& req, ResponseWriter& w) {
    int now = ++running;
    int seen = mostRunning.load();
    while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
    }
    // Gives other threads a chance to run in between, making an overlap beyond the limit more
    // likely to be seen.
    std::this_thread::yield();
    --running;
    writeData(w, 200, json::Value(req.query("n")));
  });
  ServerSettings s = shortServerSettings();
  s.workerThreads = 2;
  s.ioThreads = 3;
  start(s);
  // Several clients, each sending its next request as soon as the last is answered, so that
  // workers go idle and are handed work again all the time; a lost hand-off leaves a client
  // without its answer.
  constexpr int kClients = 5, kRequests = 40;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      RawClient client(port_);
      for (int i = 0; i < kRequests; ++i) {
        // Unique across clients: client 3's request 7 sends 3007, so a reply delivered to the
        // wrong connection fails the comparison.
        const std::string n = std::to_string(c * 1000 + i);
        // Stops this client only; the shortfall shows in answered, which must reach 5 * 40 = 200.
        if (!client.send(request("GET", "/echo?n=" + n))) return;
        auto r = client.read(5000ms);
        if (!r || r->body != "{\"data\":\"" + n + "\"}\n") return;
        ++answered;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kRequests);
  // Three I/O threads hand out work, yet no more handlers may overlap than there are workers.
  EXPECT_LE(mostRunning.load(), 2);
}

TEST_F(ServerFixture, RequestWaitingForAWorkerPastItsWriteDeadlineNeverRuns) {
  Latch release;
  std::atomic<int> calls{0};
  router_->handle("GET /hold", [&](Request&, ResponseWriter& w) {
    ++calls;
    release.waitFor(5s);
    writeData(w, 200, json::Value(1));
  });
  ServerSettings s = shortServerSettings();
  s.writeTimeout = 300ms;
  s.workerThreads = 1;
  start(s);
  RawClient first(port_), queued(port_);
  ASSERT_TRUE(first.send(request("GET", "/hold")));
  while (calls.load() == 0) std::this_thread::sleep_for(1ms);
  // Sent only once the first handler is known to hold the single worker, so this request has to
  // queue.
  ASSERT_TRUE(queued.send(request("GET", "/hold")));
  // Closed by its own 300 ms deadline while the worker is still held.
  EXPECT_TRUE(queued.closedWithin(2000ms));
  release.trigger();
  EXPECT_TRUE(first.closedWithin(2000ms));
  // The worker is free again: a new request runs.
  RawClient later(port_);
  ASSERT_TRUE(later.send(request("GET", "/hold")));
  // The latch is already triggered, so this handler returns at once.
  EXPECT_TRUE(later.read());
  // The first and the last request; a third call would mean that the expired one ran after all.
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(ServerFixture, ServeAfterCloseReturnsServerClosed) {
  auto l = Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  // Builds its own server instead of using start(), because close() has to come before serve().
  HttpServer server(std::make_shared<AdmittingHandler>(l->address(), kToken, router_));
  server.close();
  Result<void> r = server.serve(*l);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is<ServerClosed>(r.error()));
  // serve() takes over the socket even when it returns at once, leaving the listener empty.
  EXPECT_EQ(l->fd(), -1);
}

TEST(ListenerTest, RefusesWhatItCannotBind) {
  // A host name is refused, since only a literal IPv4 address is accepted.
  EXPECT_FALSE(Listener::listen("localhost", 0).has_value());
  auto a = Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->address().rfind("127.0.0.1:", 0), 0u);
  uint16_t port = static_cast<uint16_t>(std::stoi(a->address().substr(10)));
  // a is still alive and holds the port, so this bind must fail, and the message has to name the
  // step that failed.
  auto b = Listener::listen("127.0.0.1", port);
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().message().find("bind"), std::string::npos);
}

// The browsers and helpers the agent starts never hold the API's socket.
TEST(ListenerTest, KeepsItsSocketFromChildProcesses) {
  auto l = Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  // With close-on-exec set, the kernel closes the descriptor in a child as soon as it executes
  // another program.
  EXPECT_EQ(::fcntl(l->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

}  // namespace
}  // namespace halvestra::api
