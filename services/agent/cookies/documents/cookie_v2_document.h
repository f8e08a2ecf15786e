// Cookie JSON v2: the v1 record plus a SameSite value per cookie, and its strict parser into the
// write candidates of the browser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cookies/documents/cookie_records.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

// "Lax", "Strict", "None" or "unspecified" (no attribute written, none expected back).
using cookieSameSite = std::string;

struct cookieInputV2Record {
  cookieInputRecord record;
  cookieSameSite sameSite;

  template <class F>
  void fields(F&& f) {
    record.fields(f);
    f("sameSite", sameSite);
  }
};

using cookieInputV2Document = cookieDocumentOf<cookieInputV2Record>;

// One cookie to be written through the browser; in memory only. VerifySameSite is true for
// Cookie JSON v2 sources (SameSite written and compared), false for v1 sources (SameSite empty).
struct cookieNativeCandidate {
  cookieInputRecord Record;
  cookieSameSite SameSite;
  bool VerifySameSite = false;
};

// Exactly the nine members, none null, each of its type; else 400 "Cookie JSON v2 记录字段无效".
Result<cookieInputV2Record> decodeCookieInputV2Record(const json::Value& v);

// Size, strict JSON, members, header, SameSite of every record, the record rules at now and
// the canonical size, in that order; the first failure is a 400 "invalid_input". The caller's
// text is not changed; the copies made here are wiped.
Result<std::vector<cookieNativeCandidate>> parseCookieNativeV2Source(std::string_view text, int64_t now);

}  // namespace halvestra
