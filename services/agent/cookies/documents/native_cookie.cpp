#include "cookies/documents/native_cookie.h"

#include <cmath>

#include "browsers/browser_pipe.h"

namespace halvestra {

namespace {

bool validTopSite(std::string_view site) {
  constexpr std::string_view scheme = "https://";
  if (!site.starts_with(scheme)) return false;
  std::string_view host = site.substr(scheme.size());
  if (host.empty() || host.size() > 253 || isDottedIPv4(host)) return false;
  for (char c : host) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  for (size_t start = 0;;) {
    size_t dot = host.find('.', start);
    if (!validCookieLabel(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The path percent-encode set of URLs: controls, space, non-ASCII, '"', '#', '<', '>', '?',
// '`', '{' and '}'.
void appendURLPath(std::string& out, std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    const bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
                        c == '`' || c == '{' || c == '}';
    if (encode) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
}

class pipeStageBrowser final : public cookieStageBrowser {
 public:
  explicit pipeStageBrowser(std::unique_ptr<browserPipe> pipe) : pipe_(std::move(pipe)) {}
  ~pipeStageBrowser() override { close(); }
  Result<void> call(const Context& ctx, const std::string& method, const json::Value* params,
                    json::Value* result) override {
    return pipe_->call(ctx, method, params, result);
  }
  bool close() override { return pipe_->close(); }

 private:
  std::unique_ptr<browserPipe> pipe_;
};

}  // namespace

nativePersistentCookie::identity nativePersistentCookie::key() const {
  return {cookieRecordKey(base), partitioned, topSite, crossSiteAncestor};
}

size_t nativeCookieIdentityHash::operator()(const nativePersistentCookie::identity& k) const noexcept {
  size_t seed = cookieConflictKeyHash{}(k.key);
  seed ^= std::hash<std::string>{}(k.topSite) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed ^ (static_cast<size_t>(k.partitioned) << 1) ^ static_cast<size_t>(k.crossSiteAncestor);
}

std::map<std::string, json::Value> nativePersistentCookie::canonical() const {
  std::map<std::string, json::Value> m;
  m["domain"] = cookieRecordKey(base).host;
  m["path"] = base.path;
  m["name"] = base.name;
  m["value"] = base.value;
  m["secure"] = base.secure;
  m["httpOnly"] = base.httpOnly;
  m["expires"] = expires;
  m["sameSite"] = sameSite;
  m["priority"] = priority;
  m["sourceScheme"] = scheme;
  m["sourcePort"] = port;
  if (partitioned) {
    json::Value key = json::Value::object();
    key.set("hasCrossSiteAncestor", crossSiteAncestor);
    key.set("topLevelSite", topSite);
    m["partitionKey"] = std::move(key);
  }
  return m;
}

void nativePersistentCookie::wipe() {
  base.wipe();
  wipeText(topSite);
}

bool nativePersistentCookieValid(int64_t t, const nativePersistentCookie& c) {
  if (!std::isfinite(c.expires) || !(c.expires > static_cast<double>(t)) ||
      c.expires > static_cast<double>(cookieLastExpiry))
    return false;
  if (static_cast<int64_t>(std::floor(c.expires)) != c.base.expiresUnix) return false;
  if (c.base.domain.starts_with('.')) return false;
  if (!validateCookieInputRecords({c.base}, t)) return false;
  if (c.priority != "Low" && c.priority != "Medium" && c.priority != "High") return false;
  if (c.scheme != "Secure" && c.scheme != "NonSecure") return false;
  if (c.port < 1 || c.port > 65535) return false;
  const std::string& s = c.sameSite;
  if (s != "Lax" && s != "Strict" && s != "unspecified" && !(s == "None" && c.base.secure)) return false;
  if (!c.partitioned) return c.topSite.empty() && !c.crossSiteAncestor;
  return c.base.secure && validTopSite(c.topSite);
}

void protocolCookieInput::wipe() {
  wipeText(name);
  wipeText(value);
  wipeText(url);
  wipeText(domain);
  wipeText(path);
}

protocolCookieInput protocolCookie(const cookieInputRecord& record) {
  protocolCookieInput p;
  p.name = record.name;
  p.value = record.value;
  p.path = record.path;
  p.secure = record.secure;
  p.httpOnly = record.httpOnly;
  p.expires = record.expiresUnix;
  cookieConflictKey key = cookieRecordKey(record);
  if (record.includeSubdomains) {
    p.domain = std::move(key.host);
  } else {
    p.url = record.secure ? "https://" : "http://";
    p.url += key.host;
    appendURLPath(p.url, record.path);
  }
  return p;
}

void appendCookieURLPath(std::string& out, std::string_view path) { appendURLPath(out, path); }

std::unique_ptr<cookieStageBrowser> cookieStageBrowserOf(std::unique_ptr<browserPipe> pipe) {
  return std::make_unique<pipeStageBrowser>(std::move(pipe));
}

}  // namespace halvestra
