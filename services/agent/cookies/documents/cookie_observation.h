// Strict reading of the browser's "Storage.getCookies" replies: the observed fields of each
// cookie, their mapping onto the persistent cookie, and the live projection of a running
// browser (session cookies included), wiped by its owner once it has served.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cookies/documents/native_cookie.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

inline constexpr size_t cookieObservationReplyLimit = 8388608;

// One cookie object of a reply as observed; absent members stay empty. Its JSON form is always
// "{}", so it never shows what it holds.
struct nativeCookieObservedFields {
  std::optional<std::string> name, value, domain, path;
  std::optional<bool> secure, httpOnly, session;
  std::optional<double> expires;
  std::optional<int64_t> size;
  std::optional<std::string> sameSite, priority, sourceScheme;
  std::optional<int64_t> sourcePort;
  std::optional<bool> partitionKeyOpaque, sameParty;
  struct partition {
    std::string topLevelSite;
    bool hasCrossSiteAncestor = false;
  };
  std::optional<partition> partitionKey;

  json::Value toJson() const { return json::Value::object(); }
  void wipe();
};

struct nativeLiveCookie {
  nativePersistentCookie attributes;
  bool session = false;
};

struct nativeLiveCookieProjection {
  std::vector<nativeLiveCookie> records;
  // Overwrites every record with zeros and leaves the list empty.
  void clear();
};

// The reply (the result object) as a list of observed cookies: at most 8 MiB of strict JSON,
// exactly the member "cookies" holding at most 1000 objects of the sixteen known members with
// the required ones present. Any fault: the plain error
// "Cookie 内部持久属性或身份来源不符合受支持范围". Every copy of cookie text made here is wiped.
Result<std::vector<nativeCookieObservedFields>> decodeNativeCookieObservedFields(std::string_view reply);
// The same rules for a reply the pipe has already parsed, read without parsing it again.
Result<std::vector<nativeCookieObservedFields>> decodeParsedNativeCookieObservedFields(const json::Value& reply);

// The mapping of one decoded cookie: a leading dot of domain makes a domain cookie, expiresUnix
// is the floor of expires, an absent sameSite is "unspecified".
nativePersistentCookie nativeCookieObservedAttributes(const nativeCookieObservedFields& fields);

// The live cookies of a running browser, checked as a whole at t; any fault is 422
// "live_cookie_read_invalid" and returns nothing.
Result<nativeLiveCookieProjection> decodeNativeLiveCookieProjection(std::string_view reply, int64_t t);
Result<nativeLiveCookieProjection> decodeParsedNativeLiveCookieProjection(const json::Value& reply, int64_t t);
bool nativeLiveProjectionValid(const std::vector<nativeLiveCookie>& records, int64_t t);
// A session cookie must report -1 and is judged as expiring at t + 60.
bool nativeLiveCookieValid(int64_t t, const nativeLiveCookie& c);

}  // namespace halvestra
