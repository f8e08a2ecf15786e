// Small persistent cookie records and documents for the rehearsal unit tests.
#pragma once

#include <chrono>
#include <string>

#include "cookies/documents/native_cookie.h"
#include "cookies/rehearsal/rehearsal_permits.h"

namespace halvestra::rehearsaltest {

// Whole seconds, with the fraction cut off, to match the unit of expiresUnix.
inline int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A secure host-only cookie of a.example that expires in a day (a quarter second past).
inline nativePersistentCookie record(std::string name, std::string domain = "a.example") {
  nativePersistentCookie c;
  c.base.domain = std::move(domain);
  c.base.path = "/";
  c.base.secure = true;
  c.base.name = std::move(name);
  c.base.value = "v";
  // The clock is read on each call, so two records built across a second boundary can differ by
  // one second.
  c.base.expiresUnix = unixNow() + 86400;
  // Both expiry fields name the same second, since cutting the fraction off expires gives
  // expiresUnix back. A quarter is exact in binary, so the double holds it without rounding.
  c.expires = static_cast<double>(c.base.expiresUnix) + 0.25;
  c.priority = "Medium";
  c.scheme = "Secure";
  c.port = 443;
  return c;
}

// Every member is filled with an acceptable value, so a test can spoil one and know the cause of a
// refusal.
inline persistentRehearsalInput input(const std::string& profileId, std::vector<nativePersistentCookie> records) {
  persistentRehearsalInput in;
  in.profileID = profileId;
  in.updatedAt = "2026-01-02T03:04:05Z";
  in.browserVersion = "140.0.7339.185";
  in.cookieSHA256 = std::string(64, 'a');
  in.confirm = true;
  in.records = std::move(records);
  return in;
}

// A persistent cookie document with one record per (name, domain) given, record members as
// written by a client.
inline std::string recordJson(const std::string& name, const std::string& domain = "a.example",
                              const std::string& extra = "") {
  // Texts are joined without escaping, so name and domain must need none. The .5 is appended to
  // the digits of the expiry, turning 1000 into 1000.5. extra lands after the last member and must
  // start with its own comma.
  return R"({"domain":")" + domain + R"(","includeSubdomains":false,"path":"/","secure":true,"httpOnly":false,)" +
         R"("expires":)" + std::to_string(unixNow() + 86400) + R"(.5,"name":")" + name +
         R"(","value":"v","sameSite":"Lax","priority":"Medium","sourceScheme":"Secure","sourcePort":443,)" +
         R"("partitionKey":{"partitioned":false,"topLevelSite":"","hasCrossSiteAncestor":false})" + extra + "}";
}

// count is written as given and not worked out from records: two records, joined by a comma and
// without brackets, need count 2 to agree.
inline std::string documentJson(const std::string& records, int count = 1, bool partitioned = false) {
  return R"({"format":"halvestra.persistent-cookies","version":1,"scope":"selected-json-file",)"
         R"("sourceFormat":"halvestra-persistent-json","partitioned":)" +
         std::string(partitioned ? "true" : "false") + R"(,"cookieCount":)" + std::to_string(count) +
         R"(,"duplicateCount":0,"cookies":[)" + records + "]}";
}

inline std::string requestJson(const std::string& profileId, const std::string& key, const std::string& document) {
  // document goes in as raw JSON, not as a quoted string. The expected values repeat those of
  // input().
  return R"({"profileId":")" + profileId + R"(","requestKey":")" + key +
         R"(","expectedUpdatedAt":"2026-01-02T03:04:05Z","expectedBrowserVersion":"140.0.7339.185",)"
         R"("expectedCookieSHA256":")" + std::string(64, 'a') + R"(","confirm":true,"source":)" + document + "}";
}

}  // namespace halvestra::rehearsaltest
