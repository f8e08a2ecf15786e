// The persistent family's writer on a rehearsal's throw-away copy: the first browser session
// reads what the copy holds, proves no record meets one of its cookies, writes the records in
// batches and reads everything back; the second, after a restart, reads everything back again.
// Both read-backs must be the expected store exactly.
#pragma once

#include <string>
#include <vector>

#include "cookies/documents/native_cookie.h"
#include "cookies/staging/cookie_owned_copy.h"

namespace halvestra {

// The browser keeps no expiry further than this past a cookie's creation.
inline constexpr int64_t browserCookieExpiryCapSeconds = 400 * 86400;

struct persistentRehearsalNativeAuthority {
  std::vector<nativePersistentCookie> records;  // domains in lower case
  cookieOwnedCopyCheck check;

  // The writer of the owned-copy rehearsal.
  Result<void> run(const Context& ctx, const std::string& copyDir, const cookieStartBrowser& launcher,
                   const Browser& browser) const;
};

}  // namespace halvestra
