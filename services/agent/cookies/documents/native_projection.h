// Projections: lists of persistent cookies with every attribute the browser reports, checked as
// a whole, compared against the browser's store before a write, and read back from it.
#pragma once

#include <cstdint>
#include <vector>

#include "cookies/documents/native_cookie.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

// The one plain text every projection fault carries; callers turn it into their own error.
inline constexpr const char* nativePersistentProjectionFault = "Cookie 内部持久属性或身份来源不符合受支持范围";

struct nativePersistentCookieProjection {
  std::vector<nativePersistentCookie> records;
  // Overwrites every record with zeros and leaves the list empty.
  void clear();
};

// At most 1000 records (at least one when required), each valid at t, no identity twice, and a
// canonical list of at most 786,432 bytes.
bool nativePersistentProjectionValid(const std::vector<nativePersistentCookie>& records, int64_t t,
                                     bool recordRequired);

// The wanted records (at least one) and the existing ones are valid projections at t and share
// no identity; otherwise the plain projection fault.
Result<void> nativePersistentProjectionPreflight(const std::vector<nativePersistentCookie>& wanted,
                                                 const std::vector<nativePersistentCookie>& existing, int64_t t);

// A "Storage.getCookies" result as persistent cookies valid at t: one session cookie, invalid
// cookie or repeated identity fails the whole read with the plain projection fault.
Result<std::vector<nativePersistentCookie>> decodeNativePersistentCookieProjection(const json::Value& result, int64_t t);

// Asks the started browser for its cookies and decodes them at t; the context's own error when
// it ends, the plain projection fault for anything else.
Result<std::vector<nativePersistentCookie>> readNativePersistentCookieProjection(const Context& ctx,
                                                                                 cookieStageBrowser& browser, int64_t t);

void wipeNativePersistentCookies(std::vector<nativePersistentCookie>& records);

}  // namespace halvestra
