/*
 * Opens tunnels through an upstream HTTP, HTTPS or SOCKS5 proxy. NewDialer checks and completes
 * its own copy of the settings, and the handshakes rely on those checks. For each dial,
 * DialContext parses the destination, reaches the proxy directly or through a relay, adds TLS for
 * https, then runs httpConnect or socksConnect. One child context and one connection deadline
 * bound these steps, and a watch sharing TunnelWatch aborts them when that context ends.
 * proxyError narrows most failures to one error, while a handshake's authentication failure
 * bypasses it.
 */
#include "internal/proxytunnel/dialer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "internal/base/text.h"
#include "internal/proxytunnel/handshake.h"
#include "internal/proxytunnel/host.h"
#include "internal/proxytunnel/tcp.h"

namespace halvestra::proxytunnel {

using namespace std::chrono_literals;

namespace {

constexpr size_t kHandshakeBuffer = 4096;
constexpr size_t kMaxReplyHeader = 32768;

SecureBuffer copySecret(const SecureBuffer& s) { return SecureBuffer(s.bytes()); }

bool hasControl(std::string_view s) {
  return s.find('\0') != std::string_view::npos || s.find('\r') != std::string_view::npos ||
         s.find('\n') != std::string_view::npos;
}

// Appends bytes to a fixed-size secret buffer as it is filled.
struct SecretWriter {
  // Writes are not bounds-checked: whoever creates the writer must size buf for everything that
  // will be put into it.
  SecureBuffer& buf;
  size_t pos = 0;
  void put(std::string_view s) {
    if (!s.empty()) std::memcpy(buf.data() + pos, s.data(), s.size());
    pos += s.size();
  }
  void put(uint8_t b) { buf.data()[pos++] = b; }
};

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Rounds up to whole groups of three bytes, four characters each: 3 bytes give 4 characters, 4
// bytes give 8, and 0 gives 0.
size_t base64Length(size_t n) { return (n + 2) / 3 * 4; }

// Standard padded base64 of the bytes, written straight into the secret buffer.
void putBase64(SecretWriter& w, std::span<const uint8_t> in) {
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    for (int k = 3; k >= 0; --k) w.put(static_cast<uint8_t>(kBase64[(v >> (6 * k)) & 63]));
  }
  size_t rest = in.size() - i;
  if (rest == 0) return;
  // One or two bytes are left, padded with zero bits to a full group. The single byte 0x4D gives v
  // = 0x4D0000, so indexes 19 and 16, and the output is "TQ==".
  uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
  w.put(static_cast<uint8_t>(kBase64[v >> 18]));
  w.put(static_cast<uint8_t>(kBase64[(v >> 12) & 63]));
  w.put(static_cast<uint8_t>(rest == 2 ? kBase64[(v >> 6) & 63] : '='));
  w.put(static_cast<uint8_t>('='));
}

// The error of a context whose deadline passed, for a timeout noticed before the token's own
// timer has ended it.
Error deadlineExceeded() {
  // The clock's zero point is taken as already past, so the context has ended by the time err() is
  // read; the dereference depends on that.
  static const Error e = *withDeadline(Context::background(), Clock::time_point{}).first.err();
  return e;
}

// Maps a failure to establish a tunnel: a cancellation or deadline stays recognisable beside
// "upstream proxy connection failed"; anything else is that error alone.
Error proxyError(const Context& ctx, const Error& err) {
  // The context is asked first because its watch aborts blocked steps by moving the deadline, so
  // err may be a mere i/o timeout that was really a cancellation.
  if (auto e = ctx.err()) return wrapBoth(upstreamConnectionFailed(), *e);
  if (isContextError(err)) return wrapBoth(upstreamConnectionFailed(), err);
  if (isError(err, ioTimeout())) {
    // The connection's deadline and the context's timer expire independently. If the connection
    // notices first, the passed deadline still has to be reported as such; an i/o timeout before
    // the deadline falls through to the plain error.
    auto d = ctx.deadline();
    if (d && *d <= Clock::now()) return wrapBoth(upstreamConnectionFailed(), deadlineExceeded());
  }
  return upstreamConnectionFailed();
}

}  // namespace

Config::Config(const Config& o)
    : Scheme(o.Scheme),
      Host(o.Host),
      Port(o.Port),
      Username(copySecret(o.Username)),
      Password(copySecret(o.Password)),
      Timeout(o.Timeout),
      IdleTimeout(o.IdleTimeout),
      MaxConnections(o.MaxConnections),
      TLS(o.TLS),
      Relay(o.Relay) {}

Config& Config::operator=(const Config& o) {
  if (this == &o) return *this;
  // Copying into a temporary first leaves this object untouched if the copy throws. The assignment
  // below must resolve to a move assignment, since falling back to this operator would recurse
  // without end.
  Config copy(o);
  *this = std::move(copy);
  return *this;
}

// Splits "host:port" and refuses whatever is not exactly that, without resolving names.
// "[::1]:443" gives host "::1" and port 443; the brackets are dropped, so later code sees the bare
// literal.
Result<HostPort> destination(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return fail(invalidProxyConfiguration());
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    // Brackets hold an IPv6 literal and nothing else.
    if (host.find(':') == std::string_view::npos || !isIPLiteral(host))
      return fail(invalidProxyConfiguration());
  } else {
    size_t colon = address.find(':');
    // Without brackets the one colon separates the port: "::1:443" is ambiguous and refused.
    if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) {
      return fail(invalidProxyConfiguration());
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  // Catches brackets left over in either form, such as "a]b:80", which the split above lets
  // through.
  if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos ||
      port.find(']') != std::string_view::npos) {
    return fail(invalidProxyConfiguration());
  }
  if (!validHost(host)) return fail(invalidProxyConfiguration());
  // Five digits at most keep the sum below within 99999, so it cannot overflow before the range
  // check. Leading zeros are accepted: "00080" is 80.
  if (port.empty() || port.size() > 5) return fail(invalidProxyConfiguration());
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail(invalidProxyConfiguration());
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < 1 || value > 65535) return fail(invalidProxyConfiguration());
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

Result<Dialer> NewDialer(const Config& config) {
  // Defaults and lower-casing go into this copy, so the caller's config stays as it was.
  auto c = std::make_shared<Config>(config);
  for (char& ch : c->Scheme) ch = toLowerAscii(ch);
  if (c->Scheme != "http" && c->Scheme != "https" && c->Scheme != "socks5")
    return fail(invalidProxyConfiguration());
  if (!validHost(c->Host)) return fail(invalidProxyConfiguration());
  if (c->Port < 1 || c->Port > 65535) return fail(invalidProxyConfiguration());
  const std::string_view user = c->Username.view();
  const std::string_view pass = c->Password.view();
  // SOCKS5 sends each length in a single byte, so 255 is the largest that socksConnect can encode.
  if (user.size() > 255 || pass.size() > 255) return fail(invalidProxyConfiguration());
  if (hasControl(user) || hasControl(pass)) return fail(invalidProxyConfiguration());
  if (!pass.empty() && user.empty()) return fail(invalidProxyConfiguration());
  if (c->Scheme == "socks5") {
    // With SOCKS5 a user name requires a password; an HTTP proxy may have a user name alone.
    if (!user.empty() && pass.empty()) return fail(invalidProxyConfiguration());
  } else if (user.find(':') != std::string_view::npos) {
    // Basic credentials are joined as "user:password" and split at the first colon, so a colon in
    // the user name would move part of it into the password.
    return fail(invalidProxyConfiguration());
  }
  // Zero means "use the default". These lines run before the range checks, so zero is accepted
  // while negative values are still refused.
  if (c->Timeout == 0ns) c->Timeout = 15s;
  if (c->IdleTimeout == 0ns) c->IdleTimeout = 120s;
  if (c->MaxConnections == 0) c->MaxConnections = 128;
  if (c->Timeout < 0ns || c->IdleTimeout < 0ns) return fail(invalidProxyConfiguration());
  if (c->MaxConnections < 1 || c->MaxConnections > 4096) return fail(invalidProxyConfiguration());
  if (c->TLS && c->TLS->InsecureSkipVerify) return fail(invalidProxyConfiguration());
  if (c->Relay) {
    // A relay is accepted with SOCKS5 only, so in DialContext a relayed connection never has a TLS
    // layer on top.
    if (c->Scheme != "socks5") return fail(invalidProxyConfiguration());
    auto r = cloneRelay(&*c->Relay);
    if (!r) return fail(r.error());
    c->Relay = std::move(*r);
  }
  return Dialer(std::move(c));
}

namespace {

// CONNECT through an HTTP proxy over conn (plain or TLS). The request, which may hold reversible
// credentials, lives in a wiped buffer.
Result<ConnPtr> httpConnect(const ConnPtr& conn, const Config& cfg, std::string_view address) {
  const std::string_view user = cfg.Username.view();
  const std::string_view pass = cfg.Password.view();
  std::string_view head1 = "CONNECT ";
  std::string_view head2 = " HTTP/1.1\r\nHost: ";
  std::string_view auth = "Proxy-Authorization: Basic ";
  // This must match the puts below byte for byte. The two 2s are the line end after the Host value
  // and the blank line closing the header; the authorization line adds its own 2 further down.
  size_t size = head1.size() + address.size() + head2.size() + address.size() + 2 + 2;
  SecureBuffer credentials;
  if (!user.empty()) {
    credentials = SecureBuffer(user.size() + 1 + pass.size());
    SecretWriter cw{credentials};
    cw.put(user);
    cw.put(":");
    cw.put(pass);
    size += auth.size() + base64Length(credentials.size()) + 2;
  }
  SecureBuffer request(size);
  SecretWriter w{request};
  w.put(head1);
  w.put(address);
  w.put(head2);
  w.put(address);
  w.put("\r\n");
  if (!user.empty()) {
    w.put(auth);
    putBase64(w, credentials.bytes());
    w.put("\r\n");
  }
  w.put("\r\n");
  // Both secret buffers are wiped as soon as they have served, and the request before the write's
  // result is examined, so a failed write leaves no credentials in it either.
  credentials.wipe();
  auto sent = conn->write(request.bytes());
  request.wipe();
  if (!sent) return fail(sent.error());

  LineReader reader(*conn, kHandshakeBuffer);
  std::string header;
  for (;;) {
    bool full = false;
    auto piece = reader.readSlice(full);
    if (!piece) return fail(piece.error());
    header += *piece;
    // The limit is tested before the end marker, so an oversized header fails even if this piece
    // completes it. It also bounds what a proxy that never ends its header can make this loop
    // store.
    if (header.size() > kMaxReplyHeader) return fail(upstreamConnectionFailed());
    // Only the tail is compared, so this relies on a piece not running past the blank line. The
    // marker may be spread over several pieces because they are joined first.
    if (header.size() >= 4 && header.compare(header.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  auto reply = parseConnectReply(header);
  if (!reply) return fail(upstreamConnectionFailed());
  // Kept apart from other refusals because DialContext returns an authentication failure to the
  // caller as it is.
  if (reply->status == 407) return fail(upstreamAuthenticationFailed());
  if (reply->status < 200 || reply->status > 299) return fail(upstreamConnectionFailed());
  // The reader may have taken in bytes that follow the header and already belong to the tunnel.
  // The wrapper hands them out first; returning conn itself would lose them.
  return ConnPtr(std::make_shared<bufferedConn>(conn, reader.rest()));
}

// The SOCKS5 CONNECT (with user name and password authentication when credentials are set).
Result<void> socksConnect(Conn& conn, const Config& cfg, const HostPort& dest) {
  const std::string_view user = cfg.Username.view();
  const std::string_view pass = cfg.Password.view();
  // Just one method is offered, so the proxy must answer with that same one. Any other answer,
  // including a refusal, counts as an authentication failure.
  const uint8_t method = user.empty() ? 0x00 : 0x02;
  const uint8_t greeting[3] = {0x05, 0x01, method};
  if (auto w = conn.write(std::span<const uint8_t>(greeting)); !w) return w;
  uint8_t reply[4];
  if (auto r = readFull(conn, std::span<uint8_t>(reply, 2)); !r) return r;
  if (reply[0] != 0x05 || reply[1] != method) return fail(upstreamAuthenticationFailed());
  if (method == 0x02) {
    // Three fixed bytes, the version and two lengths, plus the texts. NewDialer's limit of 255
    // keeps both length casts exact.
    SecureBuffer msg(3 + user.size() + pass.size());
    SecretWriter w{msg};
    w.put(0x01);
    w.put(static_cast<uint8_t>(user.size()));
    w.put(user);
    w.put(static_cast<uint8_t>(pass.size()));
    w.put(pass);
    auto sent = conn.write(msg.bytes());
    msg.wipe();
    if (!sent) return sent;
    if (auto r = readFull(conn, std::span<uint8_t>(reply, 2)); !r) return r;
    if (reply[0] != 0x01 || reply[1] != 0x00) return fail(upstreamAuthenticationFailed());
  }
  std::vector<uint8_t> req = {0x05, 0x01, 0x00};
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, dest.host.c_str(), &v4) == 1) {
    req.push_back(0x01);
    const auto* b = reinterpret_cast<const uint8_t*>(&v4);
    req.insert(req.end(), b, b + 4);
  } else if (::inet_pton(AF_INET6, dest.host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      req.push_back(0x01);
      req.insert(req.end(), v6.s6_addr + 12, v6.s6_addr + 16);
    } else {
      req.push_back(0x04);
      req.insert(req.end(), v6.s6_addr, v6.s6_addr + 16);
    }
  } else {
    // Anything that is not an address literal is sent as a name, leaving the lookup to the proxy.
    // Its length has to fit in one byte.
    req.push_back(0x03);
    req.push_back(static_cast<uint8_t>(dest.host.size()));
    req.insert(req.end(), dest.host.begin(), dest.host.end());
  }
  // The port goes high byte first: 443 is 0x01BB, sent as 01 BB.
  req.push_back(static_cast<uint8_t>(dest.port >> 8));
  req.push_back(static_cast<uint8_t>(dest.port & 0xff));
  if (auto w = conn.write(req); !w) return w;
  if (auto r = readFull(conn, std::span<uint8_t>(reply, 4)); !r) return r;
  if (reply[0] != 0x05 || reply[1] != 0x00 || reply[2] != 0x00)
    return fail(upstreamConnectionFailed());
  size_t addrLen = 0;
  switch (reply[3]) {
    case 0x01:
      addrLen = 4;
      break;
    case 0x04:
      addrLen = 16;
      break;
    case 0x03: {
      uint8_t len = 0;
      if (auto r = readFull(conn, std::span<uint8_t>(&len, 1)); !r) return r;
      if (len == 0) return fail(upstreamConnectionFailed());
      addrLen = len;
      break;
    }
    default:
      return fail(upstreamConnectionFailed());
  }
  // The bound address and port are not used but must be consumed, 6 bytes for IPv4, or the caller
  // would read them as tunnel data. Since readFull takes exactly what is asked, no surplus needs a
  // bufferedConn here.
  std::vector<uint8_t> bound(addrLen + 2);
  return readFull(conn, bound);
}

// Shared by DialContext and the watch on its token (see DialContext).
struct TunnelWatch {
  std::mutex mu;
  // Guarded by mu. Once true, the watch leaves the connection's deadline alone.
  bool finished = false;
};

}  // namespace

Result<ConnPtr> Dialer::DialContext(const Context& ctx, std::string_view network,
                                    std::string_view address) const {
  const Config& cfg = *config_;
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return fail(invalidProxyConfiguration());
  auto dest = destination(address);
  if (!dest) return fail(dest.error());

  // The child ends at the caller's cancellation or after cfg.Timeout, whichever comes first. It is
  // also cancelled on every return, success included, which is why the watch must be disarmed by
  // then.
  auto [child, cancel] = withTimeout(ctx, cfg.Timeout);
  struct CancelOnReturn {
    CancelFunc& f;
    ~CancelOnReturn() { f(); }
  } cancelOnReturn{cancel};

  const std::string upstream = joinHostPort(cfg.Host, static_cast<uint16_t>(cfg.Port));
  ConnPtr first;
  if (!cfg.Relay) {
    auto c = dialTCP(child, cfg.Host, static_cast<uint16_t>(cfg.Port), cfg.Timeout);
    if (!c) return fail(proxyError(child, c.error()));
    first = *c;
  } else {
    auto c = cfg.Relay->connect(child, upstream, cfg.Timeout);
    if (!c) return fail(proxyError(child, c.error()));
    first = *c;
  }

  // While the tunnel is being built, the token ending aborts whatever step blocks; once it is
  // finished, the token no longer touches the connection handed to the caller.
  // The whole establishment is bounded by one deadline on the connection. The deadline is set
  // before the watch, which may run at once and must then have the last word.
  first->setDeadline(child.deadline());
  // Shared ownership of the state and the connection keeps both valid for a callback still running
  // after this function has returned.
  auto watch = std::make_shared<TunnelWatch>();
  auto stopWatch = afterFunc(child, [watch, first] {
    std::lock_guard lock(watch->mu);
    if (!watch->finished) first->setDeadline(Clock::now());
  });
  // Declared after cancelOnReturn and so destroyed before it: the watch is stopped before the
  // child is cancelled, and an ordinary return does not set it off.
  struct StopOnReturn {
    std::function<bool()>& f;
    ~StopOnReturn() { f(); }
  } stopOnReturn{stopWatch};

  ConnPtr conn = first;
  if (cfg.Scheme == "https") {
    auto t = tlsHandshake(first, cfg.Host, cfg.TLS ? &*cfg.TLS : nullptr);
    if (!t) {
      (void)first->close();
      return fail(proxyError(child, t.error()));
    }
    conn = *t;
  }

  ConnPtr tunnel;
  // Starts as success and is replaced only when a handshake fails. For HTTP, tunnel is the wrapper
  // from httpConnect; for SOCKS5 it is conn itself.
  Result<void> shaken;
  if (cfg.Scheme == "socks5") {
    shaken = socksConnect(*conn, cfg, *dest);
    tunnel = conn;
  } else {
    auto t = httpConnect(conn, cfg, address);
    if (t) {
      tunnel = *t;
    } else {
      shaken = fail(t.error());
    }
  }
  if (!shaken) {
    (void)conn->close();
    // Tested before proxyError, which would turn a rejected login into a general connection
    // failure.
    if (isError(shaken.error(), upstreamAuthenticationFailed()))
      return fail(upstreamAuthenticationFailed());
    return fail(proxyError(child, shaken.error()));
  }

  if (cfg.Relay) {
    // The relay's own connection is examined, and one that is not an authorizedRelayConn is
    // refused even though the SOCKS5 handshake succeeded.
    auto* relayed = dynamic_cast<authorizedRelayConn*>(first.get());
    if (relayed == nullptr) {
      (void)conn->close();
      return fail(upstreamAuthenticationFailed());
    }
    if (auto v = relayed->validateRelay(child); !v) {
      (void)conn->close();
      return fail(proxyError(child, v.error()));
    }
  }

  std::optional<Error> late;
  {
    // Marking the tunnel finished, checking the context and clearing the deadline form one step
    // under the lock. A callback that ran earlier has its expired deadline cleared here or the
    // ended context reported as late; one that runs later sees finished and does nothing. Without
    // the lock it could expire the deadline of a tunnel already handed over.
    std::lock_guard lock(watch->mu);
    watch->finished = true;
    if (auto e = child.err()) {
      late = *e;
    } else {
      // The deadline covered the establishment only; left in place, it would cut off the caller's
      // traffic when cfg.Timeout ran out.
      tunnel->setDeadline(std::nullopt);
    }
  }
  if (late) {
    (void)conn->close();
    return fail(proxyError(child, *late));
  }
  return tunnel;
}

}  // namespace halvestra::proxytunnel
