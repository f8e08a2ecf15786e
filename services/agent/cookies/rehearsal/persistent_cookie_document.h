// The persistent cookie document "halvestra.persistent-cookies" (every DevTools attribute of a
// persistent cookie) and the create request of the persistent rehearsal tasks that carries it.
// Pure: nothing here touches a file, the database or a browser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cookies/documents/native_cookie.h"
#include "cookies/rehearsal/rehearsal_permits.h"
#include "internal/base/error.h"

namespace halvestra {

inline constexpr size_t persistentCookieRequestLimit = 1048576;

// 422 "persistent_cookie_json_invalid": every refusal of the document or the request.
Error persistentCookieJSONInvalid();

struct persistentCookieJSONDecoded {
  std::vector<nativePersistentCookie> records;  // domains lower-cased, in document order
  std::string canonical;                        // the canonical document
  void wipe();
};

// The document at reference time t (0: no record refused for having expired).
Result<persistentCookieJSONDecoded> decodePersistentCookieJSON(std::string_view bytes, int64_t t);

struct persistentCookieRehearsalRequest {
  std::string scope;
  std::string key;
  persistentRehearsalInput input;
  void clear();
};

Result<persistentCookieRehearsalRequest> parsePersistentCookieRehearsalRequest(std::string_view body, int64_t t);

}  // namespace halvestra
