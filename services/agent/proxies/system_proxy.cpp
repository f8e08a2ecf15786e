/*
 * Turns the machine's raw proxy settings into a small set of facts that can be shown. A caller
 * enters through withRead, which admits one read at a time, and its op calls inspect, which claims
 * no turn itself. inspect runs the read function, lets projectSystemProxy copy out the facts and
 * then wipes the raw strings. Under mu_ the reader tracks whether it is closing, busy or blocked;
 * close cancels a running read and hands out a latch for its end.
 */
#include "proxies/system_proxy.h"

#include <chrono>
#include <set>

#include "core/ids.h"
#include "internal/proxytunnel/host.h"
#include "proxies/proxy_service.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

constexpr auto readLimit = std::chrono::seconds(5);

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A port written canonically: decimal 1 to 65535, no sign, no leading zero.
std::optional<int64_t> canonicalPort(std::string_view p) {
  // Five characters at most keep v far from overflow, and refusing a leading zero also refuses
  // "0". So "8080" gives 8080, "080" fails here and "65536" reaches the range check.
  if (p.empty() || p.size() > 5 || p.front() == '0') return std::nullopt;
  int64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

// Host and port of "host:port" or "[v6]:port".
bool splitHostPort(std::string_view text, std::string& host, int64_t& port) {
  std::string_view portText;
  // A v6 host needs brackets, as its colons would hide where the port starts: "[::1]:3128" gives
  // "::1" and 3128, while "[a]:1" is refused for lack of a colon inside.
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
    if (host.find(':') == std::string::npos) return false;
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) return false;
    host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
  }
  auto p = canonicalPort(portText);
  if (!p) return false;
  port = *p;
  return true;
}

}  // namespace

Error systemProxyInvalid() {
  return Error::fromApi(apiError{422, "system_proxy_invalid", "系统代理诊断仅接受无参数只读查询"});
}

Error systemProxyUnverified() { return platform::systemProxyUnverified(); }

Error systemProxyReleaseFailure() {
  static const Error failure("native proxy resource release unconfirmed");
  return failure;
}

// Accepts an IP literal or a dotted ASCII name with labels of 1 to 63 characters that neither
// start nor end with a hyphen. A trailing dot and the empty label in "a..b" are refused.
bool systemProxyHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (proxytunnel::isIPLiteral(host)) return true;
  if (host.back() == '.') return false;
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == host.size()) break;
    start = dot + 1;
  }
  return true;
}

// Answers the endpoints and whether the text was understood. One bad entry drops the good ones
// too, so false comes with an empty list; empty text means nothing is configured and counts as
// understood.
std::pair<std::vector<systemProxyEndpoint>, bool> systemProxyManual(std::string_view text) {
  const std::pair<std::vector<systemProxyEndpoint>, bool> failed{{}, false};
  if (text.empty()) return {{}, true};
  if (text.size() > 8192) return failed;
  for (char c : text) {
    if (c < ' ' || c > '~') return failed;
  }
  std::vector<std::string_view> entries;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find_first_of("; ", pos);
    const size_t stop = end == std::string_view::npos ? text.size() : end;
    if (stop > pos) entries.push_back(text.substr(pos, stop - pos));
    pos = stop + 1;
  }
  if (entries.empty() || entries.size() > 16) return failed;
  std::vector<systemProxyEndpoint> out;
  std::set<std::string> protocols;
  bool sawAll = false;
  for (std::string_view entry : entries) {
    systemProxyEndpoint e;
    e.forProtocol = "all";
    std::string_view rest = entry;
    if (const size_t eq = entry.find('='); eq != std::string_view::npos) {
      if (entry.find('=', eq + 1) != std::string_view::npos) return failed;
      const std::string_view key = entry.substr(0, eq);
      if (key != "http" && key != "https") return failed;
      e.forProtocol = std::string(key);
      rest = entry.substr(eq + 1);
    }
    // insert reports a repeated protocol, so "http=a:1;http=b:2" fails, and so does "a:1;b:2",
    // where both entries stand for "all".
    if (!protocols.insert(e.forProtocol).second) return failed;
    sawAll = sawAll || e.forProtocol == "all";
    e.transport = "unspecified";
    if (const size_t sep = rest.find("://"); sep != std::string_view::npos) {
      if (rest.find("://", sep + 3) != std::string_view::npos) return failed;
      const std::string_view transport = rest.substr(0, sep);
      if (transport != "http" && transport != "https" && transport != "socks5") return failed;
      e.transport = std::string(transport);
      rest = rest.substr(sep + 3);
    }
    // Refusing "@" keeps a user name and password out of the answer. Paths and escapes go too,
    // even a lone trailing slash.
    if (rest.find_first_of("@/?#\\%=") != std::string_view::npos) return failed;
    std::string host;
    if (!splitHostPort(rest, host, e.port) || !systemProxyHost(host)) return failed;
    e.host = lower(host);
    out.push_back(std::move(e));
  }
  // "a:1;http=b:2" names two different protocols and passes the insert test, but an entry for
  // "all" may not stand beside another.
  if (out.size() > 1 && sawAll) return failed;
  return {std::move(out), true};
}

std::string systemProxyPACOrigin(std::string_view address) {
  if (address.size() > 8192) return {};
  for (char c : address) {
    if (c < '!' || c > '~') return {};
  }
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string scheme = lower(address.substr(0, colon));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = address.substr(colon + 1);
  if (!rest.starts_with("//")) return {};  // an opaque address names no origin
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos ||
      authority.find_first_of("%\\") != std::string_view::npos) {
    return {};
  }
  std::string host;
  std::string_view portText;
  bool hasPort = false;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return {};
      portText = authority.substr(close + 2);
      hasPort = true;
    }
    if (!proxytunnel::isIPLiteral(host) || host.find(':') == std::string::npos) return {};
  } else {
    const size_t c = authority.find(':');
    host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) {
      portText = authority.substr(c + 1);
      hasPort = true;
    }
  }
  if (!systemProxyHost(host)) return {};
  if (hasPort && !canonicalPort(portText)) return {};
  return scheme + "://" + lower(authority);
}

Result<systemProxyFacts> projectSystemProxy(const platform::nativeSystemProxy& raw) {
  systemProxyFacts facts;
  facts.checkedUnix =
      std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
  facts.scope = "windows-configuration-only";
  facts.resourcesRetired = true;
  if (!raw.userAvailable &&
      (raw.autoDetect || !raw.userProxy.empty() || !raw.pac.empty() || !raw.userBypass.empty())) {
    return fail(systemProxyUnverified());
  }
  systemUserProxy& u = facts.currentUser;
  u.available = raw.userAvailable;
  u.autoDetect = raw.autoDetect;
  u.manualConfigured = !raw.userProxy.empty();
  // Text that can't be parsed doesn't refuse the facts: manualConfigured is true, manualParsed
  // false and the endpoints empty.
  std::tie(u.endpoints, u.manualParsed) = systemProxyManual(raw.userProxy);
  u.pacConfigured = !raw.pac.empty();
  u.pacOrigin = systemProxyPACOrigin(raw.pac);
  u.bypassConfigured = !raw.userBypass.empty();
  systemDefaultProxy& d = facts.winHttpDefault;
  // The access kind and the proxy string must agree: no proxy with an empty string, or a named
  // proxy with a filled one. Another kind or a mismatch refuses the whole projection.
  if (raw.defaultAccess == platform::systemProxyNoProxy && raw.defaultProxy.empty()) {
    d.access = "no_proxy";
  } else if (raw.defaultAccess == platform::systemProxyNamedProxy && !raw.defaultProxy.empty()) {
    d.access = "named_proxy";
  } else {
    return fail(systemProxyUnverified());
  }
  d.manualConfigured = !raw.defaultProxy.empty();
  std::tie(d.endpoints, d.manualParsed) = systemProxyManual(raw.defaultProxy);
  d.bypassConfigured = !raw.defaultBypass.empty();
  return facts;
}

systemProxyReader::systemProxyReader(ProxyService& proxies, Store& store, readFunc read)
    : proxies(proxies), manager(proxies.manager), store(store), read_(std::move(read)) {}

Result<void> systemProxyReader::withRead(const Context& ctx, const std::function<Result<void>(const Context&)>& op) {
  {
    // manager.mu is released before mu_ is taken, so the two are not held together. A reader that
    // the proxy service no longer holds is refused here.
    std::lock_guard lock(manager.mu);
    if (manager.closingLocked() || proxies.systemProxyReads.get() != this || &manager.store != &store) {
      return fail(systemProxyUnverified());
    }
  }
  auto [child, cancel] = withTimeout(ctx, readLimit);
  {
    std::lock_guard lock(mu_);
    if (closing_ || active_ || blocked_) {
      cancel();
      return fail(systemProxyUnverified());
    }
    active_ = true;
    cancel_ = cancel;
  }
  // No lock is held while op runs, so inspect and close can take mu_ meanwhile. The deadline just
  // ends child; op has to watch it, since withRead waits until op returns.
  Result<void> result = op(child);
  cancel();
  std::lock_guard lock(mu_);
  active_ = false;
  cancel_ = nullptr;
  // A close that came during the read left its latch unfired, so the end of the read fires it.
  if (closing_ && closed_) closed_->trigger();
  return result;
}

Result<systemProxyFacts> systemProxyReader::inspect(const Context& ctx) {
  auto raw = read_(ctx);
  if (!raw) {
    // Nothing here resets blocked_, so after an unreleased read withRead refuses for the rest of
    // this reader's life.
    if (isError(raw.error(), systemProxyReleaseFailure())) {
      std::lock_guard lock(mu_);
      blocked_ = true;
    }
    return fail(raw.error());
  }
  // A read that finishes after its token ended is discarded, and its raw strings, which may hold
  // credentials, are wiped on this path too.
  if (auto err = ctx.err()) {
    raw->wipe();
    return fail(*err);
  }
  auto facts = projectSystemProxy(*raw);
  raw->wipe();
  return facts;
}

// May be called again: later calls return the same latch. cancel_ is set just while a read runs;
// without one the latch fires at once.
std::shared_ptr<Latch> systemProxyReader::close() {
  std::lock_guard lock(mu_);
  closing_ = true;
  if (!closed_) closed_ = std::make_shared<Latch>();
  if (cancel_) cancel_();
  if (!active_) closed_->trigger();
  return closed_;
}

std::shared_ptr<systemProxyReader> newSystemProxyReader(ProxyService& proxies) {
  return std::make_shared<systemProxyReader>(proxies, proxies.manager.store, platform::readNativeSystemProxy);
}

std::shared_ptr<Latch> systemProxyReadsClosing(ProxyService* proxies) {
  std::shared_ptr<systemProxyReader> reader;
  if (proxies != nullptr) {
    // The pointer is copied under manager.mu and close runs after its release, which keeps the two
    // mutexes apart.
    std::lock_guard lock(proxies->manager.mu);
    reader = proxies->systemProxyReads;
  }
  if (!reader) {
    auto fired = std::make_shared<Latch>();
    fired->trigger();
    return fired;
  }
  return reader->close();
}

}  // namespace halvestra
