// Reading a closed profile's persistent cookies, values included, through its own browser on a
// staged copy: the staging engine restores a snapshot beside user-data and the browser is
// started on it twice; both readings must agree with each other and with the database the
// client previewed. The profile itself is never opened by a browser nor written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "browsers/browser_trust.h"
#include "cookies/documents/cookie_v2_document.h"
#include "cookies/documents/native_cookie.h"
#include "cookies/staging/cookie_staging.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

// What the client previewed and confirmed.
struct cookieExportSelection {
  std::string profileID;
  std::string updatedAt;
  std::string browserVersion;
  std::string cookieSHA256;
};

// The exported document (the caller owns it and must wipe it), the "before_cookie_export"
// snapshot and the number of records.
struct cookieExportOutput {
  std::string content;
  std::string beforeSnapshotId;
  int64_t cookieCount = 0;
  void clear();
};

// One Storage.getCookies reading: persistent, unpartitioned cookies only, each within the rules
// every cookie input follows; a session cookie the browser kept is left out. Anything else
// fails the whole reading with one plain error. Expiries are whole seconds, rounded down.
Result<std::vector<cookieNativeCandidate>> readCookieExportNative(const Context& ctx, cookieStageBrowser& browser,
                                                                  int64_t now);
// The canonical Cookie JSON v2 document of the candidates, in the given order.
Result<std::string> encodeCookieExportNative(const std::vector<cookieNativeCandidate>& candidates);
// By host (lower case, "." first for a domain cookie), path, then name, byte by byte.
void sortCookieExportRecords(std::vector<cookieNativeCandidate>& candidates);

// The rows a reading of the database at rest must find: persistent rows that have not expired
// at `now` (Chromium drops session and expired rows of a copy when it starts).
Result<int64_t> countCookieExportRows(const std::string& databasePath, int64_t now);

// The export with the profile's own available browser, held and proven for the whole call.
Result<cookieExportOutput> exportProfileCookiesNative(CookieStagingService& staging, const Context& ctx,
                                                      const cookieExportSelection& selection);
// The same with the browser starter and the trusted browser given.
Result<cookieExportOutput> exportProfileCookiesNativeCore(CookieStagingService& staging, const Context& ctx,
                                                          const cookieStartBrowser& start,
                                                          const cookieExportSelection& selection,
                                                          const Browser& browser);

}  // namespace halvestra
