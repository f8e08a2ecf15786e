/*
 * Fetches one archive of known size and digest into a new file, in a single stream or in ranges
 * that run side by side. Both ways go through fetch, which runs a chain of callbacks on the
 * calling thread: resolve, connect, TLS handshake, request, header check, body loop. Body bytes
 * leave through a sink that writes them to the target. A single stream is hashed as it arrives,
 * while ranges share a byte count under a mutex and are hashed from the file after their threads
 * have joined.
 */
#include "browsers/kernel_download.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "browsers/kernel_digest.h"
#include "browsers/kernel_lease.h"
#include "internal/proxytunnel/tls_client.h"

namespace halvestra {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Counted from the end of the TCP connect; headerLimit then covers sending the request as well as
// reading the answer's headers.
constexpr auto handshakeLimit = std::chrono::seconds(15);
constexpr auto headerLimit = std::chrono::seconds(30);
// The comparison is strict: 8388608 bytes still come in one stream, 8388609 are split.
constexpr int64_t rangedAbove = 8388608;
constexpr int rangeCount = 6;

constexpr const char* downloadFailedMessage =
    "内核下载或完整校验未完成；没有启动浏览器。请检查网络和磁盘后明确重新启动，已验证的内核不会重复下载";

struct Address {
  std::string host;
  uint16_t port = 443;
  std::string authority;
  std::string target;
};

Result<Address> parseAddress(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  // User information is refused because the authority is later sent unchanged as the Host header.
  if (!parsed || parsed->scheme() != "https" || parsed->host().empty() || parsed->has_userinfo())
    return fail("kernel download address is not an https URL");
  Address a;
  // The resolver needs an IPv6 address without its brackets, so "[::1]" becomes "::1" here, while
  // the authority keeps them for the Host header.
  a.host = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->host_address())
                                                                 : std::string(parsed->encoded_host());
  if (parsed->has_port()) {
    // port_number() also yields 0 for a port too large to represent, so this catches both cases.
    if (parsed->port_number() == 0) return fail("kernel download address has a bad port");
    a.port = parsed->port_number();
  }
  a.authority = std::string(parsed->encoded_authority());
  a.target = std::string(parsed->encoded_path());
  // A request target must start with a slash: an empty path with the query "a=1" is sent as
  // "/?a=1". A fragment is not sent.
  if (a.target.empty()) a.target = "/";
  if (parsed->has_query()) a.target += "?" + std::string(parsed->encoded_query());
  return a;
}

// What one GET must answer, and where its body goes.
struct Expectation {
  unsigned status = 200;
  uint64_t length = 0;
  std::string contentRange;  // exact, when set
  std::string range;         // the Range header, when set
};
using BodySink = std::function<Result<void>(std::span<const uint8_t>)>;

// One exchange on its own I/O context, aborted from any thread when the token ends.
struct Fetch : std::enable_shared_from_this<Fetch> {
  explicit Fetch(asio::ssl::context& tls) : stream(ioc, tls), timer(ioc) {}
  // Declared before the stream, timer and resolver because they are built on it and must be
  // destroyed before it.
  asio::io_context ioc;
  asio::ssl::stream<tcp::socket> stream;
  asio::steady_timer timer;
  tcp::resolver resolver{ioc};
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  std::optional<http::response_parser<http::buffer_body>> parser;
  std::vector<uint8_t> chunk = std::vector<uint8_t>(1 << 20);
  Expectation expect;
  BodySink sink;
  uint64_t received = 0;
  // The first reason for stopping; abort does not overwrite it.
  std::optional<Error> failure;
  bool finished = false;

  // Runs on the thread that runs ioc. Closing the socket makes pending operations complete with
  // errors of their own, which come back here through failed; keeping the first reason means a
  // timeout is reported as a timeout and not as the aborted read it caused. After done() it does
  // nothing.
  void abort(Error why) {
    if (finished) return;
    if (!failure) failure = std::move(why);
    boost::system::error_code ignored;
    timer.cancel();
    resolver.cancel();
    stream.lowest_layer().close(ignored);
  }
  void failed(const char* step, const boost::system::error_code& ec) { abort(Error(std::string(step) + ": " + ec.message())); }
  // Each limit covers one phase; an expiry that was already queued when its phase ended is
  // ignored rather than taken for the next phase's.
  int phase = 0;
  // For example, the handshake limit takes phase 1, endLimit moves to 2 and the header limit to 3;
  // a late handshake expiry still carries 1 and is dropped. Each handler holds a shared pointer,
  // so the object outlives its pending timer.
  void limit(std::chrono::steady_clock::duration d, const char* what) {
    int mine = ++phase;
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this(), what, mine](const boost::system::error_code& ec) {
      if (!ec && self->phase == mine) self->abort(Error(std::string(what) + " timed out"));
    });
  }
  void endLimit() {
    ++phase;
    timer.cancel();
  }

  void start(const Address& a) {
    resolver.async_resolve(a.host, std::to_string(a.port), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                                       const tcp::resolver::results_type& r) {
      if (ec) return self->failed("resolve", ec);
      asio::async_connect(self->stream.lowest_layer(), r, [self](const boost::system::error_code& ec, const tcp::endpoint&) {
        if (ec) return self->failed("connect", ec);
        self->limit(handshakeLimit, "TLS handshake");
        self->stream.async_handshake(asio::ssl::stream_base::client, [self](const boost::system::error_code& ec) {
          self->endLimit();
          if (ec) return self->failed("TLS handshake", ec);
          // Checked before the request is written, so a peer that negotiated an unsuitable
          // protocol receives no request.
          if (auto r = proxytunnel::checkNegotiatedProtocol(self->stream.native_handle()); !r) return self->abort(r.error());
          self->limit(headerLimit, "response headers");
          http::async_write(self->stream, self->request, [self](const boost::system::error_code& ec, size_t) {
            if (ec) return self->failed("write", ec);
            http::async_read_header(self->stream, self->buffer, *self->parser, [self](const boost::system::error_code& ec, size_t) {
              self->endLimit();
              if (ec) return self->failed("read headers", ec);
              if (auto r = self->checkHeaders(); !r) return self->abort(r.error());
              self->readBody();
            });
          });
        });
      });
    });
  }

  // Runs before any body byte reaches the sink. A redirect fails here like any other unexpected
  // status, since 302 is neither 200 nor 206.
  Result<void> checkHeaders() {
    const auto& res = parser->get();
    if (res.result_int() != expect.status) return fail("answered HTTP " + std::to_string(res.result_int()));
    // With an encoding, the byte counts and digest would describe something other than the
    // archive's own bytes.
    if (res.find(http::field::content_encoding) != res.end()) return fail("answered with a content encoding");
    if (res.find(http::field::transfer_encoding) != res.end()) return fail("answered with a transfer encoding");
    auto length = parser->content_length();
    // A missing Content-Length is refused too, because the exact length is what the rest of the
    // exchange is measured against.
    if (!length || *length != expect.length) return fail("answered another length");
    if (!expect.contentRange.empty()) {
      auto it = res.find(http::field::content_range);
      if (it == res.end() || it->value() != expect.contentRange) return fail("answered another range");
    }
    return {};
  }

  // Reads one piece and calls itself again until the parser has the whole body. The chunk is
  // handed to the parser afresh each round, so the sink must be finished with its span when it
  // returns.
  void readBody() {
    if (parser->is_done()) return done();
    auto& body = parser->get().body();
    body.data = chunk.data();
    body.size = chunk.size();
    http::async_read_some(stream, buffer, *parser, [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
      auto& body = self->parser->get().body();
      // The parser lowers body.size to the space still unused: with 1000000 of 1048576 bytes left
      // over, 48576 arrived.
      size_t got = self->chunk.size() - body.size;
      // Bytes are delivered before the error code is looked at, because a read can report both at
      // once.
      if (got > 0) {
        self->received += got;
        if (self->received > self->expect.length) return self->abort(Error("more bytes than declared"));
        if (auto r = self->sink(std::span<const uint8_t>(self->chunk.data(), got)); !r) return self->abort(r.error());
      }
      // This only says that the chunk is full, which is the normal end of a round.
      if (ec == http::error::need_buffer) return self->readBody();
      if (ec) return self->failed("read body", ec);
      self->readBody();
    });
  }

  // Setting finished first makes a cancellation that is posted later harmless to the result; fetch
  // looks at the context itself afterwards.
  void done() {
    finished = true;
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
  }
};

// Blocks until the exchange has ended. It succeeds only if the parser finished, exactly
// expect.length bytes were delivered and the context is still live. The sink runs on the calling
// thread, and what it captures must last until the return.
Result<void> fetch(const Context& ctx, const std::string& url, const Expectation& expect, BodySink sink) {
  auto address = parseAddress(url);
  if (!address) return fail(address.error());
  auto tls = proxytunnel::tlsClientContext();
  if (!tls) return fail(tls.error());
  auto f = std::make_shared<Fetch>(**tls);
  if (auto r = proxytunnel::prepareTlsClient(f->stream.native_handle(), address->host); !r) return fail(r.error());
  f->expect = expect;
  f->sink = std::move(sink);
  f->request.method(http::verb::get);
  f->request.target(address->target);
  f->request.version(11);
  f->request.set(http::field::host, address->authority);
  f->request.set(http::field::accept_encoding, "identity");
  f->request.set(http::field::connection, "close");
  if (!expect.range.empty()) f->request.set(http::field::range, expect.range);
  f->parser.emplace();
  f->parser->header_limit(16384);
  // One byte above the expected length leaves a slightly longer answer to the explicit length
  // checks.
  f->parser->body_limit(expect.length + 1);
  // The callback may run on another thread, so it only posts; abort then touches the socket on the
  // thread that runs ioc. Weak pointers keep a queued handler from owning the object whose ioc
  // holds that handler.
  std::function<bool()> stopWatch = afterFunc(ctx, [weak = std::weak_ptr<Fetch>(f)] {
    if (auto alive = weak.lock())
      asio::post(alive->ioc, [weak] {
        if (auto x = weak.lock()) x->abort(Error("download cancelled"));
      });
  });
  f->start(*address);
  // Returns once no operation or timer is pending, which both done and abort bring about by
  // closing the socket.
  f->ioc.run();
  stopWatch();
  if (f->failure) return fail(*f->failure);
  if (!f->finished || f->received != expect.length) return fail("the body ended early");
  if (ctx.done()) return fail(*ctx.err());
  return {};
}

// Reads the whole target again from its start into SHA-256.
Result<void> proveTarget(const Context& ctx, const platform::HeldItem& target, int64_t size, const std::string& digest) {
  // The size comes first because it is cheap and spares hashing a file that cannot match.
  auto id = platform::heldIdentity(target, false);
  if (!id) return fail(id.error());
  if (id->size != size) return fail("the target has another size");
  auto streamed = kernelHashHeld(ctx, target, static_cast<uint64_t>(size));
  if (!streamed) return fail(streamed.error());
  if (streamed->bytes != static_cast<uint64_t>(size) || streamed->sha256 != digest) return fail("the archive's digest differs");
  return platform::flushHeld(target);
}

}  // namespace

Error kernelDownloadFailed(const Error& cause) {
  return wrapBoth(Error::fromApi({422, "kernel_download_failed", downloadFailedMessage}), cause);
}

std::string kernelDownloadAddress(const std::string& baseURL, const std::string& pinnedManifestDigest) {
  std::string base = baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Trailing slashes were dropped above, so a base with none and a base with two give the same
  // address. Only the first eight characters of the manifest digest go into the file name.
  return base + "/downloads/Chromium155-" + pinnedManifestDigest.substr(0, 8) + "-Linux-x64.zip";
}

Result<void> downloadKernelArchive(const Context& ctx, const platform::HeldItem& folder, const std::string& name,
                                   const std::string& address, int64_t size, const std::string& digest,
                                   const kernelProgress& progress) {
  if (size > rangedAbove) return downloadKernelRanges(ctx, folder, name, address, size, digest, progress);
  if (size <= 0) return fail(kernelDownloadFailed(Error("no archive size")));
  auto target = platform::createFileAt(folder, name, 0600);
  if (!target) return fail(kernelDownloadFailed(target.error()));
  kernelSHA256 hash;
  uint64_t n = 0;
  // Starting at -1 lets 0 percent be reported as a value of its own.
  int last = -1;
  auto r = fetch(ctx, address, {.status = 200, .length = static_cast<uint64_t>(size)}, [&](std::span<const uint8_t> data) -> Result<void> {
    if (ctx.done()) return fail(*ctx.err());
    if (auto w = platform::writeHeld(*target, data); !w) return w;
    hash.update(data);
    n += data.size();
    // Rounded down: 995 of 1000 bytes give 99, and 100 appears only when every byte is there.
    int pct = static_cast<int>(std::min<uint64_t>(100, n * 100 / static_cast<uint64_t>(size)));
    if (pct != last) {
      last = pct;
      if (progress) progress(pct);
    }
    return {};
  });
  // The digest is taken only when the count matches. From here on each step runs only if the
  // earlier ones succeeded, except the close, which is tried in any case and does not hide an
  // earlier error.
  if (r && (n != static_cast<uint64_t>(size) || hash.finishHex() != digest)) r = fail("the archive's digest differs");
  if (r && ctx.done()) r = fail(*ctx.err());
  if (r) r = platform::flushHeld(*target);
  if (auto c = target->close(); !c && r) r = fail(c.error());
  if (!r) return fail(kernelDownloadFailed(r.error()));
  return {};
}

Result<void> downloadKernelRanges(const Context& ctx, const platform::HeldItem& folder, const std::string& name,
                                  const std::string& address, int64_t size, const std::string& digest,
                                  const kernelProgress& progress) {
  if (size <= 0) return fail(kernelDownloadFailed(Error("no archive size")));
  // The derived context lets one failed range stop the others without cancelling the caller's
  // context.
  auto [derived, cancel] = withCancel(ctx);
  auto target = platform::createFileAt(folder, name, 0600);
  if (!target) {
    cancel();
    return fail(kernelDownloadFailed(target.error()));
  }
  std::mutex mu;
  uint64_t total = 0;
  int last = -1;
  std::optional<Error> first;
  uint64_t usize = static_cast<uint64_t>(size);
  // Everything but derived is captured by reference, so the target, counters and mutex must
  // outlive the threads started below.
  auto rangeTask = [&, derived = derived](int i) {
    // Multiplying before dividing makes neighbouring ranges meet exactly and the last one end at
    // the size. For 10000000 bytes, range 0 covers 0 to 1666665 and range 1 covers 1666666 to
    // 3333332, one byte more.
    uint64_t from = usize * static_cast<uint64_t>(i) / rangeCount;
    uint64_t to = usize * static_cast<uint64_t>(i + 1) / rangeCount;  // one past the last byte
    Result<void> r;
    if (to > from) {
      uint64_t offset = from;
      Expectation e{.status = 206,
                    .length = to - from,
                    .contentRange = "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" + std::to_string(usize),
                    .range = "bytes=" + std::to_string(from) + "-" + std::to_string(to - 1)};
      r = fetch(derived, address, e, [&](std::span<const uint8_t> data) -> Result<void> {
        if (derived.done()) return fail(*derived.err());
        // Written outside the lock: the ranges do not overlap, and offset belongs to this task
        // alone.
        if (auto w = platform::writeHeldAt(*target, data, offset); !w) return w;
        offset += data.size();
        // Progress is called under this lock, so percentages arrive one at a time and rising, and
        // a slow callback holds up the other ranges.
        std::lock_guard lock(mu);
        total += data.size();
        int pct = static_cast<int>(std::min<uint64_t>(100, total * 100 / usize));
        if (pct != last) {
          last = pct;
          if (progress) progress(pct);
        }
        return {};
      });
    }
    if (!r) {
      std::lock_guard lock(mu);
      // Ranges stopped by the cancel() below fail as well; only the first error, which names the
      // real cause, is kept.
      if (!first) first = wrap(r.error(), "range " + std::to_string(i));
      cancel();
    }
  };
  {
    // Leaving this block destroys the threads, which joins them, so the code after it reads first
    // and total without the lock.
    std::vector<std::jthread> tasks;
    for (int i = 0; i < rangeCount; ++i) tasks.emplace_back(rangeTask, i);
  }
  Result<void> r;
  if (first) r = fail(*first);
  else if (derived.done()) r = fail(*derived.err());
  else if (total != usize) r = fail("the ranges did not cover the archive");
  // Pieces arrive in no fixed order, so the digest can only be taken by reading the finished file.
  if (r) r = proveTarget(derived, *target, size, digest);
  // Placed after the proof, which still runs under the derived context.
  cancel();
  if (auto c = target->close(); !c && r) r = fail(c.error());
  if (!r) return fail(kernelDownloadFailed(r.error()));
  return {};
}

}  // namespace halvestra
