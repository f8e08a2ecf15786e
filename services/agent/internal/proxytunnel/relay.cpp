/*
 * Opens an authorised tunnel through a relay node. A dial resolves the node's name once, requires
 * the returned addresses to be public, connects to the first and compares the remote end with it;
 * establish then wraps that connection, runs TLS, sends the bearer CONNECT, reads the reply and
 * asks for the credential's confirmation. Until the handover a watch on the context may close the
 * connection while establish runs, so a lock decides which side ends the attempt. Failed attempts
 * close the connection before they return, and bytes read beyond the reply go along with the
 * finished one.
 */
#include "internal/proxytunnel/relay.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "internal/proxytunnel/errors.h"
#include "internal/proxytunnel/handshake.h"
#include "internal/proxytunnel/host.h"
#include "internal/proxytunnel/tcp.h"

namespace halvestra::proxytunnel {

namespace {

constexpr size_t kMaxCredential = 4096;
// Also the longest single reply line, LF included, since LineReader reports a full buffer beyond
// it.
constexpr size_t kReplyBuffer = 4096;
constexpr size_t kMaxReply = 16384;
constexpr size_t kMaxAddresses = 16;

struct Addr {
  bool v6 = false;
  std::array<uint8_t, 16> b{};  // IPv4 in the first four bytes
};

std::optional<Addr> parseAddr(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  Addr a;
  if (::inet_pton(AF_INET, s.c_str(), a.b.data()) == 1) return a;
  if (::inet_pton(AF_INET6, s.c_str(), a.b.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

struct Prefix {
  Addr base;
  int bits = 0;
  bool contains(const Addr& a) const {
    if (a.v6 != base.v6) return false;
    int full = bits / 8;
    if (std::memcmp(a.b.data(), base.b.data(), static_cast<size_t>(full)) != 0) return false;
    int rest = bits % 8;
    // Also keeps a /128 from reading b[16], one past the array.
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (a.b[static_cast<size_t>(full)] & mask) == (base.b[static_cast<size_t>(full)] & mask);
  }
};

Prefix prefix(std::string_view text) {
  size_t slash = text.find('/');
  Prefix p;
  p.base = *parseAddr(text.substr(0, slash));
  p.bits = std::stoi(std::string(text.substr(slash + 1)));
  return p;
}

// The special-purpose registries' ranges a relay node may never be in; built once.
const std::vector<Prefix>& specialPurpose() {
  static const std::vector<Prefix> list = [] {
    std::vector<Prefix> v;
    for (const char* t :
         {"0.0.0.0/8",     "10.0.0.0/8",      "100.64.0.0/10",  "127.0.0.0/8",    "169.254.0.0/16",
          "172.16.0.0/12", "192.0.0.0/24",    "192.0.2.0/24",   "192.88.99.0/24", "192.168.0.0/16",
          "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/3",    "::/96",
          "::ffff:0:0/96", "64:ff9b::/96",    "64:ff9b:1::/48", "100::/64",       "2001::/23",
          "2001:db8::/32", "2002::/16",       "fc00::/7",       "fe80::/10",      "ff00::/8"}) {
      v.push_back(prefix(t));
    }
    return v;
  }();
  return list;
}

bool inAny(const Addr& a, std::initializer_list<const char*> prefixes) {
  for (const char* p : prefixes) {
    if (prefix(p).contains(a)) return true;
  }
  return false;
}

bool isV4Mapped(const Addr& a) {
  static const uint8_t head[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return a.v6 && std::memcmp(a.b.data(), head, 12) == 0;
}

// "host:port" of a connection's remote end, split.
std::optional<std::pair<std::string, uint16_t>> splitAddr(const std::string& text) {
  // The last colon separates the port, as IPv6 text has its own: "[2600::7]:443" gives "2600::7"
  // and 443.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  try {
    int port = std::stoi(text.substr(colon + 1));
    if (port < 0 || port > 65535) return std::nullopt;
    return std::make_pair(host, static_cast<uint16_t>(port));
  } catch (...) {
    return std::nullopt;
  }
}

// The same address, an IPv4-mapped form counting as its IPv4 address.
bool sameAddress(const Addr& a, const Addr& b) {
  auto unmap = [](Addr x) {
    if (isV4Mapped(x)) {
      Addr v4;
      std::memcpy(v4.b.data(), x.b.data() + 12, 4);
      return v4;
    }
    return x;
  };
  Addr x = unmap(a), y = unmap(b);
  return x.v6 == y.v6 && std::memcmp(x.b.data(), y.b.data(), x.v6 ? 16 : 4) == 0;
}

bool hasControl(std::string_view s) {
  return s.find('\0') != std::string_view::npos || s.find('\r') != std::string_view::npos ||
         s.find('\n') != std::string_view::npos;
}

// Shared by establish and its context callback. Once finished is set under mu, the callback leaves
// the connection alone.
struct EstablishWatch {
  std::mutex mu;
  bool finished = false;
};

}  // namespace

bool publicRelayAddress(std::string_view address) {
  if (address.find('%') != std::string_view::npos) return false;
  auto a = parseAddr(address);
  if (!a) return false;
  if (isV4Mapped(*a)) return false;
  if (!a->v6) {
    // Unspecified, loopback, multicast, link-local, broadcast, private.
    if (inAny(*a, {"0.0.0.0/32", "127.0.0.0/8", "224.0.0.0/4", "169.254.0.0/16",
                   "255.255.255.255/32", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"})) {
      return false;
    }
  } else {
    if (inAny(*a, {"::/128", "::1/128", "ff00::/8", "fe80::/10", "fc00::/7"})) return false;
    // A /3 keeps the top three bits: 2600::1 starts with 0x26, and 0x26 & 0xe0 is 0x20, so it
    // passes; 4000::1 gives 0x40 and fails.
    if (!prefix("2000::/3").contains(*a)) return false;
  }
  for (const Prefix& p : specialPurpose()) {
    if (p.contains(*a)) return false;
  }
  return true;
}

// Copies the configuration only after its rules hold. An IP literal passes here and is refused at
// dial time.
Result<RelayConfig> cloneRelay(const RelayConfig* config) {
  if (config == nullptr) return fail(invalidProxyConfiguration());
  if (!validHost(config->Host) || config->Port < 1 || config->Port > 65535)
    return fail(invalidProxyConfiguration());
  if (!config->Authorize && !config->Token) return fail(invalidProxyConfiguration());
  if (config->Authorize && (config->Token || config->Validate))
    return fail(invalidProxyConfiguration());
  if (config->TLS) {
    const TLSConfig& t = *config->TLS;
    if (t.InsecureSkipVerify || t.VerifyConnection || t.VerifyPeerCertificate)
      return fail(invalidProxyConfiguration());
  }
  return *config;
}

Result<ConnPtr> dialPublicRelayNode(const Context& ctx, const std::string& host, int64_t port,
                                    Clock::duration limit, const RelayConfig& seams) {
  if (ctx.done() || !validHost(host) || isIPLiteral(host) || port < 1 || port > 65535 ||
      limit <= Clock::duration::zero()) {
    return fail(invalidProxyConfiguration());
  }
  auto resolved = seams.Resolve ? seams.Resolve(ctx, host) : resolveHost(ctx, host);
  if (!resolved) return fail(resolved.error());
  if (ctx.done() || resolved->empty() || resolved->size() > kMaxAddresses)
    return fail(invalidProxyConfiguration());
  for (const std::string& a : *resolved) {
    if (!publicRelayAddress(a)) return fail(invalidProxyConfiguration());
  }
  const std::string& first = resolved->front();
  const auto p = static_cast<uint16_t>(port);
  // The dial takes the checked address text, not the name, so no second lookup can bring in
  // another address.
  Result<ConnPtr> dialled =
      seams.DialTCP ? seams.DialTCP(ctx, first, p, limit) : [&]() -> Result<ConnPtr> {
    auto c = dialTCPAddress(ctx, first, p, limit);
    if (!c) return fail(c.error());
    return ConnPtr(*c);
  }();
  if (!dialled) return fail(dialled.error());
  ConnPtr conn = *dialled;
  if (!conn) return fail(invalidProxyConfiguration());
  auto remote = splitAddr(conn->remoteAddr());
  auto want = parseAddr(first);
  std::optional<Addr> got = remote ? parseAddr(remote->first) : std::nullopt;
  bool ok = remote && got && want && remote->first.find('%') == std::string::npos &&
            remote->second == p && sameAddress(*got, *want) && !ctx.done();
  if (!ok) {
    auto closed = conn->close();
    if (!closed) return fail(join(invalidProxyConfiguration(), closed.error()));
    return fail(invalidProxyConfiguration());
  }
  return conn;
}

// ---- vipRelayConn -------------------------------------------------------------------------------

void vipRelayConn::setTls(ConnPtr tls) {
  std::lock_guard lock(mu_);
  tls_ = std::move(tls);
}

// Returns a copy of the pointer so that reads and writes run without the lock; holding it would
// make setTls and close wait for blocked I/O.
ConnPtr vipRelayConn::current() const {
  std::lock_guard lock(mu_);
  return tls_ ? tls_ : raw_;
}

Result<void> vipRelayConn::close() {
  // Concurrent callers wait here for the first one to finish, after which err_ no longer changes
  // and can be read without a lock.
  std::call_once(once_, [this] {
    std::optional<Error> lingerErr;
    // Linger zero must be set before the close, as it is what turns that close into a TCP reset.
    if (raw_->canSetLinger()) {
      if (auto l = raw_->setLingerZero(); !l) lingerErr = l.error();
    }
    auto rawClosed = raw_->close();
    ConnPtr tls;
    {
      std::lock_guard lock(mu_);
      tls = tls_;
    }
    Result<void> tlsClosed;
    // TLS goes last, when TCP is already closed, so a closed-connection error from it is expected
    // and not reported.
    if (tls) tlsClosed = tls->close();
    if (lingerErr) {
      err_ = lingerErr;
    } else if (!rawClosed && !isError(rawClosed.error(), closedConnection())) {
      err_ = rawClosed.error();
    } else if (!tlsClosed && !isError(tlsClosed.error(), closedConnection())) {
      err_ = tlsClosed.error();
    }
  });
  if (err_) return fail(*err_);
  return {};
}

// ---- connect and establish
// -----------------------------------------------------------------------

Result<std::shared_ptr<authorizedRelayConn>> RelayConfig::connect(const Context& ctx,
                                                                  std::string_view upstream,
                                                                  Clock::duration limit) const {
  auto raw = dialPublicRelayNode(ctx, Host, Port, limit, *this);
  if (!raw) return fail(raw.error());
  return establish(ctx, upstream, *raw);
}

// Takes over raw: every failure closes it. TLS and write errors are returned as they came,
// credential trouble as upstreamAuthenticationFailed, reply trouble as upstreamConnectionFailed,
// and a context that ends after the reply has passed as its own error.
Result<std::shared_ptr<authorizedRelayConn>> RelayConfig::establish(const Context& ctx,
                                                                    std::string_view target,
                                                                    ConnPtr raw) const {
  auto relay = std::make_shared<vipRelayConn>(raw);
  auto watch = std::make_shared<EstablishWatch>();
  std::function<bool()> stopWatch = [] { return false; };
  // Every way out that is not a success closes the relay connection (a reset); each one marks
  // the stream finished under the watch's lock, so a watch already running has ended before.
  auto leave = [&](Error err) -> Result<std::shared_ptr<authorizedRelayConn>> {
    {
      std::lock_guard lock(watch->mu);
      watch->finished = true;
    }
    stopWatch();
    (void)relay->close();
    return fail(std::move(err));
  };

  auto deadline = ctx.deadline();
  if (!deadline) return leave(invalidProxyConfiguration());
  raw->setDeadline(deadline);

  stopWatch = afterFunc(ctx, [watch, relay] {
    std::lock_guard lock(watch->mu);
    if (!watch->finished) (void)relay->close();
  });

  auto tls = tlsHandshake(raw, Host, TLS ? &*TLS : nullptr);
  if (!tls) return leave(tls.error());
  relay->setTls(*tls);

  // The credential is asked for only after the TLS handshake has succeeded, so a failed handshake
  // uses none.
  SecureBuffer credential;
  std::function<Result<void>(const Context&)> validate;
  bool authorized = false;
  if (Authorize) {
    auto a = Authorize(ctx);
    if (a && a->Validate) {
      credential = std::move(a->Token);
      validate = a->Validate;
      authorized = true;
    }
  } else if (Token) {
    auto t = Token(ctx);
    if (t) {
      credential = std::move(*t);
      validate = Validate;
      authorized = true;
    }
  }
  // CR or LF in the credential would end the header line early and let the rest be read as another
  // header, so it is refused before a request is built.
  if (!authorized || credential.empty() || credential.size() > kMaxCredential ||
      hasControl(credential.view()) || ctx.done()) {
    return leave(upstreamAuthenticationFailed());
  }

  {
    const std::string_view parts[] = {"CONNECT ", target, " HTTP/1.1\r\nHost: ", target,
                                      "\r\nProxy-Authorization: Bearer "};
    size_t size = credential.size() + 4;
    for (auto p : parts) size += p.size();
    SecureBuffer request(size);
    size_t pos = 0;
    for (auto p : parts) {
      if (!p.empty()) std::memcpy(request.data() + pos, p.data(), p.size());
      pos += p.size();
    }
    std::memcpy(request.data() + pos, credential.data(), credential.size());
    pos += credential.size();
    std::memcpy(request.data() + pos, "\r\n\r\n", 4);
    credential.wipe();
    auto sent = relay->write(request.bytes());
    // Wiped before the result is looked at, so a failed write clears it as well.
    request.wipe();
    if (!sent) return leave(sent.error());
  }

  LineReader reader(*relay, kReplyBuffer);
  std::string header;
  for (;;) {
    bool full = false;
    auto piece = reader.readSlice(full);
    if (!piece || full) return leave(upstreamConnectionFailed());
    header += *piece;
    if (header.size() > kMaxReply) return leave(upstreamConnectionFailed());
    // Slices end at LF, so the header stops exactly at the blank line and later bytes stay in the
    // reader for the tunnel.
    if (header.size() >= 4 && header.compare(header.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  auto reply = parseConnectReply(header);
  if (!reply || reply->status != 200 || (reply->contentLength && *reply->contentLength > 0) ||
      reply->transferEncoding || reply->contentEncoding) {
    return leave(upstreamConnectionFailed());
  }

  if (auto e = ctx.err()) return leave(*e);
  if (validate) {
    if (auto v = validate(ctx); !v) return leave(upstreamAuthenticationFailed());
  }

  // finished and the context's state are settled under one lock. If the callback ran first, the
  // context has ended and late is set; if it comes later, it sees finished and does not close a
  // connection already handed over.
  std::optional<Error> late;
  {
    std::lock_guard lock(watch->mu);
    watch->finished = true;
    late = ctx.err();
  }
  stopWatch();
  if (late) {
    // Dropped: the token ended before the connection could be handed over.
    (void)relay->close();
    return fail(*late);
  }
  return std::make_shared<authorizedRelayConn>(relay, reader.rest(), validate);
}

}  // namespace halvestra::proxytunnel
