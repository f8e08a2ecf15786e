/*
 * Runs single HTTPS requests against the account service and turns the answers into a catalog body
 * or a short-lived relay credential. Both uses go through exchange, which splits the service URL,
 * resolves the host and then drives connect, handshake, write and read on an io_context of its
 * own. That loop runs on the caller's thread, so the call blocks until a reply, a failure or the
 * time limit. An Exchange object carries the state shared by the handlers and records the first
 * failure. relayAuthorizer sends nothing itself; the function it returns makes one request per
 * call.
 */
#include "relayroute/account_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "internal/base/json.h"
#include "internal/proxytunnel/tls_client.h"

namespace halvestra {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Equal to documentCap in vip_lines.cpp, the size limit of vipDocument. Raising only this one
// would download catalogs that vipDocument then refuses.
constexpr size_t catalogCap = 16384;
constexpr size_t headerCap = 16384;
// Leaves room for the longest accepted token: 2048 characters plus the compact JSON around them
// come to about 2084 bytes.
constexpr size_t authorizationCap = 4096;

// The reply of one relay authorization.
struct relayAuthorizationDocument {
  std::string token;
  // Zero lies below the accepted range of 1 to 3600, so a value that was not filled in is refused.
  int64_t expiresInSeconds = 0;

  template <class F>
  void fields(F&& f) {
    f("token", token);
    f("expiresInSeconds", expiresInSeconds);
  }
};

// Bearer characters only: the token goes into a request header, so no byte may end or extend it.
bool bearerToken(std::string_view t) {
  if (t.size() < 16 || t.size() > 2048) return false;
  for (char c : t) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// Where one exchange goes: the host as the certificate must name it, the port, the Host header
// as the URL wrote it, and the URL's own path below which the service's paths lie.
struct ServiceAddress {
  std::string host;
  uint16_t port = 443;
  std::string authority;
  std::string basePath;
};

// Splits the configured URL into the parts exchange needs. Any query in it is ignored.
Result<ServiceAddress> serviceAddress(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->scheme() != "https" || parsed->host().empty()) return fail("account service URL is not https");
  ServiceAddress a;
  // An IPv6 host is taken without its brackets, "[::1]" becoming "::1", because make_address in
  // the resolver does not parse the bracketed form. The authority below keeps the brackets for the
  // Host header.
  a.host = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->host_address())
                                                                 : std::string(parsed->encoded_host());
  if (parsed->has_port()) {
    if (parsed->port_number() == 0) return fail("account service URL has a bad port");
    a.port = parsed->port_number();
  }
  a.authority = std::string(parsed->encoded_authority());
  // Trailing slashes go because the service paths begin with one: "/api/" becomes "/api", and the
  // request target "/api/desktop/...". A bare "/" becomes empty.
  a.basePath = std::string(parsed->encoded_path());
  while (!a.basePath.empty() && a.basePath.back() == '/') a.basePath.pop_back();
  return a;
}

Result<std::vector<std::string>> systemResolve(const Context& ctx, const std::string& host) {
  // The literal forms need no look-up.
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<std::string>{literal.to_string()};
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  std::vector<std::string> out;
  // Holds an error until the handler overwrites it, so a loop that ended without an answer could
  // not pass for a success.
  boost::system::error_code result = asio::error::operation_aborted;
  resolver.async_resolve(host, "", [&](const boost::system::error_code& e, const tcp::resolver::results_type& r) {
    result = e;
    for (const auto& entry : r) out.push_back(entry.endpoint().address().to_string());
  });
  // The look-up is abandoned when the token ends; a late answer is dropped with the resolver.
  while (!ioc.stopped()) {
    // Runs in slices of 50 ms so that a cancelled token is noticed within about that time. The
    // token is checked after each slice, so cancellation wins even over a look-up that completed
    // in the same slice.
    ioc.run_for(std::chrono::milliseconds(50));
    if (ctx.done()) {
      resolver.cancel();
      return fail(*ctx.err());
    }
  }
  if (result) return fail("resolve " + host + ": " + result.message());
  if (out.empty()) return fail("resolve " + host + ": no address");
  return out;
}

// The state of one exchange, kept alive by every pending handler and by the token's watch.
struct Exchange : std::enable_shared_from_this<Exchange> {
  explicit Exchange(asio::ssl::context& tls) : stream(ioc, tls) {}

  // Must stay declared before stream: members are built in declaration order and destroyed in
  // reverse, and the stream uses this io_context for its whole life.
  asio::io_context ioc;
  asio::ssl::stream<tcp::socket> stream;
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> request;
  std::optional<http::response_parser<http::string_body>> parser;
  std::optional<Error> failure;
  bool finished = false;

  // Keeps the first reason and closes the socket, which makes the pending operation complete with
  // an error. That error comes back here through failed, where the stored reason stands: after a
  // timeout the caller sees the timeout, not "read: operation canceled". Once finished is set, a
  // late abort changes nothing.
  void abort(Error why) {
    if (finished) return;
    if (!failure) failure = std::move(why);
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
  }
  void failed(const char* step, const boost::system::error_code& ec) { abort(Error(std::string(step) + ": " + ec.message())); }
  void finish() {
    finished = true;
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
  }
};

}  // namespace

accountClient::accountClient(Options options) : options_(std::move(options)) {
  // Guarantees a callable resolver, so exchange can call it without a check.
  if (!options_.resolve) options_.resolve = systemResolve;
}

Result<accountClient::Reply> accountClient::exchange(const Context& ctx, const std::string& path,
                                                     const std::string& jsonBody, size_t bodyCap) const {
  if (!configured()) return halvestra::fail("no account service is configured");
  auto address = serviceAddress(options_.serviceURL);
  if (!address) return halvestra::fail(address.error());
  auto [bounded, cancelBound] = withTimeout(ctx, options_.timeout);
  // Calls the cancel function on every return path, including the early ones for resolve and TLS
  // failures.
  struct Release {
    CancelFunc& f;
    ~Release() { f(); }
  } release{cancelBound};

  auto addresses = options_.resolve(bounded, address->host);
  if (!addresses) return halvestra::fail(addresses.error());
  if (addresses->empty()) return halvestra::fail("account service: no address");
  auto tls = proxytunnel::tlsClientContext();
  if (!tls) return halvestra::fail(tls.error());

  auto x = std::make_shared<Exchange>(**tls);
  // The name to check is set before the handshake starts, using the host without IPv6 brackets.
  if (auto r = proxytunnel::prepareTlsClient(x->stream.native_handle(), address->host); !r) return halvestra::fail(r.error());
  // An empty body selects GET, so a POST with no body cannot be expressed through this method.
  x->request.method(jsonBody.empty() ? http::verb::get : http::verb::post);
  x->request.target(address->basePath + path);
  x->request.version(11);
  x->request.set(http::field::host, address->authority);
  x->request.set(http::field::accept, "application/json");
  x->request.set(http::field::connection, "close");
  if (!jsonBody.empty()) {
    x->request.set(http::field::content_type, "application/json");
    x->request.body() = jsonBody;
    x->request.prepare_payload();
  }
  x->parser.emplace();
  // Both limits must be set before the read starts. A reply that exceeds one ends async_read with
  // an error and surfaces as a "read" failure, not as a truncated body.
  x->parser->header_limit(headerCap);
  x->parser->body_limit(bodyCap);

  std::vector<tcp::endpoint> endpoints;
  for (const std::string& text : *addresses) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(text, ec);
    // One unparsable address fails the whole exchange, even if others in the list are usable.
    if (ec) return halvestra::fail("account service: bad address " + text);
    endpoints.emplace_back(ip, address->port);
  }

  // The token's end and the limit both abort the exchange on its own thread.
  // Neither the watch nor what it posts keeps the exchange alive: a post that arrives after the
  // exchange ended finds it gone, or finds its context stopped.
  std::function<bool()> stopWatch = afterFunc(bounded, [weak = std::weak_ptr<Exchange>(x)] {
    auto alive = weak.lock();
    if (!alive) return;
    asio::post(alive->ioc, [weak] {
      if (auto x = weak.lock()) x->abort(Error("account service: request cancelled or timed out"));
    });
  });
  // Tries the endpoints in list order and reports an error only when none connects. Each later
  // step starts inside the handler of the one before, so the request is written only after the
  // handshake and the protocol check succeed. A step that fails starts nothing further, which lets
  // run() return.
  asio::async_connect(x->stream.lowest_layer(), endpoints, [x](const boost::system::error_code& ec, const tcp::endpoint&) {
    if (ec) return x->failed("connect", ec);
    x->stream.async_handshake(asio::ssl::stream_base::client, [x](const boost::system::error_code& ec) {
      if (ec) return x->failed("tls handshake", ec);
      if (auto r = proxytunnel::checkNegotiatedProtocol(x->stream.native_handle()); !r) return x->abort(r.error());
      http::async_write(x->stream, x->request, [x](const boost::system::error_code& ec, size_t) {
        if (ec) return x->failed("write", ec);
        http::async_read(x->stream, x->buffer, *x->parser, [x](const boost::system::error_code& ec, size_t) {
          if (ec) return x->failed("read", ec);
          x->finish();
        });
      });
    });
  });
  // Handlers run on this thread, one at a time, so the fields of Exchange need no lock. It returns
  // once no work is left.
  x->ioc.run();
  stopWatch();
  if (x->failure) return halvestra::fail(wrap(*x->failure, "account service"));
  if (!x->finished) return halvestra::fail("account service: exchange did not finish");

  Reply reply;
  reply.status = static_cast<int>(x->parser->get().result_int());
  std::string& body = x->parser->get().body();
  reply.body = SecureBuffer::fromText(body);
  // Clears the parser's own string, which holds the token text when the reply is a relay
  // authorization.
  secureWipe(body.data(), body.size());
  return reply;
}

Result<SecureBuffer> accountClient::fetchCatalog(const Context& ctx) const {
  // The empty body makes this a GET. The bytes are returned unparsed; parseVIPCatalog judges their
  // content.
  auto reply = exchange(ctx, "/desktop/vip-lines-v2?relayPort=9988", "", catalogCap);
  if (!reply) return halvestra::fail(reply.error());
  // A redirect is not followed: only the service's own 200 carries a catalog.
  if (reply->status != 200) return halvestra::fail("account service: catalog answered HTTP " + std::to_string(reply->status));
  return std::move(reply->body);
}

accountClient::relayAuthorizerFunc accountClient::relayAuthorizer(std::shared_ptr<const accountClient> client,
                                                                  const vipLine& line, std::string target) {
  // Built once, so the returned function keeps no reference to line and later changes to it have
  // no effect. Quoting escapes the id and target, so neither can break out of its JSON string.
  std::string request = "{\"lineId\":" + json::quote(line.id) + ",\"lineRevision\":" + std::to_string(line.revision) +
                        ",\"target\":" + json::quote(target) + "}";
  return [client = std::move(client), request = std::move(request)](
             const Context& ctx) -> Result<proxytunnel::RelayAuthorization> {
    if (!client) return halvestra::fail("no account service is configured");
    auto reply = client->exchange(ctx, "/desktop/vip-relay-authorizations", request, authorizationCap);
    if (!reply) return halvestra::fail(reply.error());
    if (reply->status != 200) {
      return halvestra::fail("account service: relay authorization answered HTTP " + std::to_string(reply->status));
    }
    relayAuthorizationDocument document;
    // The lifetime is bounded before it is added to the clock: 0 and 3601 are both refused.
    const bool sound = vipJSON(reply->body.view(), document, {"token", "expiresInSeconds"}) &&
                       bearerToken(document.token) && document.expiresInSeconds >= 1 &&
                       document.expiresInSeconds <= 3600;
    proxytunnel::RelayAuthorization out;
    if (sound) out.Token = SecureBuffer::fromText(document.token);
    // Wiped after the token is handed over but before the malformed check returns, so both
    // outcomes clear this string.
    secureWipe(document.token.data(), document.token.size());
    if (!sound) return halvestra::fail("account service: relay authorization is malformed");
    // A steady clock keeps the lifetime independent of changes to the system time. With 300
    // seconds, Validate begins to fail 300 seconds after this point, the exact instant included.
    const auto expires = std::chrono::steady_clock::now() + std::chrono::seconds(document.expiresInSeconds);
    out.Validate = [expires](const Context& c) -> Result<void> {
      if (c.done()) return halvestra::fail(*c.err());
      if (std::chrono::steady_clock::now() >= expires) return halvestra::fail("relay credential expired");
      return {};
    };
    return out;
  };
}

}  // namespace halvestra
