// The cookie objects exchanged with the browser: the persistent cookie with every attribute the
// browser reports, the parameter of one cookie written with "Storage.setCookies", and the
// browser session that carries them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cookies/documents/cookie_records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

class browserPipe;

// base.domain carries no leading dot (includeSubdomains says whether it is a domain cookie),
// base.expiresUnix is the floor of expires (-1 for a session cookie).
struct nativePersistentCookie {
  cookieInputRecord base;
  std::string sameSite = "unspecified";
  double expires = 0;
  std::string priority;
  std::string scheme;  // "Secure" or "NonSecure"
  int64_t port = 0;
  bool partitioned = false;
  std::string topSite;
  bool crossSiteAncestor = false;

  struct identity {
    cookieConflictKey key;
    bool partitioned = false;
    std::string topSite;
    bool crossSiteAncestor = false;
    friend bool operator==(const identity&, const identity&) = default;
  };
  // The record key of base plus the partition.
  identity key() const;
  // domain (the key host), path, name, value, secure, httpOnly, expires, sameSite, priority,
  // sourceScheme, sourcePort and, when partitioned, partitionKey {topLevelSite,
  // hasCrossSiteAncestor}.
  std::map<std::string, json::Value> canonical() const;
  void wipe();
};

struct nativeCookieIdentityHash {
  size_t operator()(const nativePersistentCookie::identity& k) const noexcept;
};

// Finite expires after t, at most the last allowed expiry and flooring to base.expiresUnix; a
// domain without a leading dot; the record rules of base at t; a known priority and scheme; a
// port of 1 to 65535; a SameSite of "Lax", "Strict", "unspecified" or "None" with Secure; and
// either no partition or a secure cookie partitioned by exactly "https://" and a host name.
bool nativePersistentCookieValid(int64_t t, const nativePersistentCookie& c);

// One cookie as the parameter of "Storage.setCookies": exactly one of url (host-only) and
// domain (domain cookie); sameSite only when set.
struct protocolCookieInput {
  std::string name;
  std::string value;
  std::string url;
  std::string domain;
  std::string path;
  bool secure = false;
  bool httpOnly = false;
  int64_t expires = 0;
  std::string sameSite;

  template <class F>
  void fields(F&& f) {
    f("name", name);
    f("value", value);
    f("url", url, json::omitEmpty);
    f("domain", domain, json::omitEmpty);
    f("path", path);
    f("secure", secure);
    f("httpOnly", httpOnly);
    f("expires", expires);
    f("sameSite", sameSite, json::omitEmpty);
  }
  void wipe();
};

// The record as a DevTools parameter: a domain cookie by its key host, a host-only cookie by
// the URL of its scheme (https when secure), lower-cased host and percent-encoded path. No
// SameSite.
protocolCookieInput protocolCookie(const cookieInputRecord& record);

// Appends path percent-encoded as a URL path (controls, space, non-ASCII and '"#<>?`{}').
void appendCookieURLPath(std::string& out, std::string_view path);

// One browser started on a staged copy. call sends one DevTools method (params null: none;
// result null: not wanted); close acts once, whatever the number of calls, and reports whether
// the browser had to be terminated.
class cookieStageBrowser {
 public:
  virtual ~cookieStageBrowser() = default;
  virtual Result<void> call(const Context& ctx, const std::string& method, const json::Value* params,
                            json::Value* result) = 0;
  virtual bool close() = 0;
};

// The headless browser pipe as a staged browser session; the session owns the pipe and closes
// it when destroyed.
std::unique_ptr<cookieStageBrowser> cookieStageBrowserOf(std::unique_ptr<browserPipe> pipe);

}  // namespace halvestra
