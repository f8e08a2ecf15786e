// The publication guard: proof, by reading both trees at rest, that a candidate user-data
// directory differs from the original only by the cookies being written. The cookie-encryption
// settings are the same, the cookie database keeps its schema and meta rows, every original row
// is still there unchanged apart from its access and update times (or is one the browser drops
// at any start: a session cookie or one already expired), and exactly one clean new row exists
// for each new cookie. Never decrypts a value, never writes; every refusal is one error.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cookies/documents/cookie_records.h"
#include "cookies/documents/cookie_v2_document.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

inline constexpr int64_t cookiePublicationByteBudget = 67108864;

struct cookiePublicationProof {
  std::string location;
  std::string originalSHA256;
  std::string candidateSHA256;
};

// One side's database: the inspection's figures and the absolute path; all empty when the side
// may lack a database and does.
struct cookiePublicationDatabase {
  int64_t count = 0;
  int64_t sizeBytes = 0;
  std::string sha256;
  std::string location;
  std::string path;
  bool operator==(const cookiePublicationDatabase&) const = default;
};

// 422 "cookie_publication_guard_failed".
Error cookiePublicationGuardError();

Result<cookiePublicationProof> inspectCookiePublication(const Context& ctx, const std::string& original,
                                                        const std::string& candidate,
                                                        const std::vector<cookieInputRecord>& records);
Result<cookiePublicationProof> inspectCookiePublicationV2(const Context& ctx, const std::string& original,
                                                          const std::string& candidate,
                                                          const std::vector<cookieNativeCandidate>& candidates);

// The SHA-256 of the canonical cells of Local State's "os_crypt" object without its "portal"
// member (which only names the desktop's key service); no "os_crypt", or one with only
// "portal", is the empty object.
Result<std::array<uint8_t, 32>> cookiePublicationCrypt(const Context& ctx, const std::string& userDataDir);

Result<cookiePublicationDatabase> cookiePublicationFile(const Context& ctx, const std::string& userDataDir,
                                                        bool missingAllowed);

// The canonical cells of a JSON text's value, for tests: the value decoded strictly (100,000
// values, 32 levels, no repeated name) and hashed.
Result<std::array<uint8_t, 32>> hashCookiePublicationJSONText(std::string_view text);

}  // namespace halvestra
