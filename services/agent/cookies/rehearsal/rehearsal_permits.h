// The inputs of the JSON v2 and persistent rehearsal tasks in their canonical forms, and the
// permits that carry them from a task's runner to its core: sealed for this user, single use,
// open-able for 120 seconds and bound to one operation and one profile. Permits never leave
// memory.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cookies/documents/cookie_v2_document.h"
#include "cookies/documents/native_cookie.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

inline constexpr int64_t rehearsalPermitSeconds = 120;
inline constexpr size_t cookieRehearsalV2InputLimit = 786432;
inline constexpr size_t cookieRehearsalV2PermitPlainLimit = 790528;
inline constexpr size_t cookieRehearsalV2PermitSealedLimit = 856064;
inline constexpr size_t persistentRehearsalInputLimit = 1576960;
inline constexpr size_t persistentRehearsalPermitSealedLimit = 1642496;

// 422 "cookie_json_v2_rehearsal_invalid".
Error cookieRehearsalV2Invalid();
// 422 "persistent_cookie_rehearsal_task_invalid".
Error persistentRehearsalTaskInvalid();

// ---- JSON v2 -------------------------------------------------------------------------------
struct cookieRehearsalV2Input {
  std::string profileId;
  std::string expectedUpdatedAt;
  std::string expectedBrowserVersion;
  std::string expectedCookieSHA256;
  bool confirm = false;
  cookieInputV2Document source;

  template <class F>
  void fields(F&& f) {
    f("profileId", profileId);
    f("expectedUpdatedAt", expectedUpdatedAt);
    f("expectedBrowserVersion", expectedBrowserVersion);
    f("expectedCookieSHA256", expectedCookieSHA256);
    f("confirm", confirm);
    f("source", source);
  }
  // Overwrites the cookie texts with zeros and drops the records.
  void wipe();
};

struct cookieRehearsalV2Canonical {
  std::string bytes;  // the caller wipes them
  cookieRehearsalV2Input input;
};

// The Cookie v2 task input rules at reference time t (0: structure alone); any refusal is
// cookieRehearsalV2Invalid().
Result<cookieRehearsalV2Canonical> canonicalCookieRehearsalV2Input(int64_t t, const cookieRehearsalV2Input& input);

// The document read back as native write candidates at t.
Result<std::vector<cookieNativeCandidate>> jsonCookieRehearsalV2Candidates(int64_t t, const cookieInputV2Document& source);

// ---- Persistent ----------------------------------------------------------------------------
struct persistentRehearsalInput {
  std::string profileID;
  std::string updatedAt;
  std::string browserVersion;
  std::string cookieSHA256;
  bool confirm = false;
  std::vector<nativePersistentCookie> records;
  // Resets every record and empties the list.
  void wipe();
};

bool persistentRehearsalInputValid(int64_t t, const persistentRehearsalInput& input);

// The record wire of one cookie (domain lowered) and back (copied unchanged); the exact members
// in order, each of its type, or none.
json::Value persistentRehearsalRecordWire(const nativePersistentCookie& c);
std::optional<nativePersistentCookie> persistentRehearsalRecordFromWire(const json::Value& v);

// The canonical task input wire (upper camel case) of an input; checks nothing.
json::Value persistentRehearsalTaskInputWireFromInput(const persistentRehearsalInput& input);
// A stored wire read back into an input (exact members, each of its type), or none.
std::optional<persistentRehearsalInput> persistentRehearsalInputFromTaskWire(const json::Value& wire);

struct persistentRehearsalCanonical {
  std::string bytes;  // the caller wipes them
  json::Value wire;
};
// The wire checked at t (not negative) and rebuilt with lowered domains; any refusal is
// persistentRehearsalTaskInvalid().
Result<persistentRehearsalCanonical> canonicalPersistentRehearsalTaskWire(int64_t t, const json::Value& wire);

// ---- Permits -------------------------------------------------------------------------------
struct rehearsalPermitTaken {
  std::string operationId;
  std::string profileId;
  std::vector<uint8_t> sealed;  // the caller wipes it
};

class rehearsalPermit {
 public:
  rehearsalPermit(std::string operationId, std::string profileId, std::vector<uint8_t> cipher, bool persistent)
      : operationID_(std::move(operationId)),
        profileID_(std::move(profileId)),
        cipher_(std::move(cipher)),
        persistent_(persistent) {}
  ~rehearsalPermit();
  rehearsalPermit(const rehearsalPermit&) = delete;
  rehearsalPermit& operator=(const rehearsalPermit&) = delete;

  // Once: the ids and a copy of the sealed bytes; the permit's own bytes are wiped. A second
  // take, or a permit without bytes, is the family's invalid error and changes nothing.
  Result<rehearsalPermitTaken> take();

 private:
  std::mutex mu_;
  std::string operationID_;
  std::string profileID_;
  std::vector<uint8_t> cipher_;
  bool consumed_ = false;
  bool persistent_;
};

// Issued at the present time; the family's invalid error for an input refused then.
Result<std::unique_ptr<rehearsalPermit>> sealCookieRehearsalV2Input(const cookieRehearsalV2Input& input);
Result<std::unique_ptr<rehearsalPermit>> sealPersistentRehearsalInput(const persistentRehearsalInput& input);

// Opening at reference time r (the present time): every check again, the family's invalid error
// for any failure.
Result<cookieRehearsalV2Input> openCookieRehearsalV2Permit(std::span<const uint8_t> sealed, const std::string& operationId,
                                                           const std::string& profileId, int64_t r);
Result<persistentRehearsalInput> openPersistentRehearsalPermit(std::span<const uint8_t> sealed,
                                                               const std::string& operationId,
                                                               const std::string& profileId, int64_t r);

// For tests: issues at the given time in place of the present one.
Result<std::unique_ptr<rehearsalPermit>> sealPersistentRehearsalInputAt(const persistentRehearsalInput& input,
                                                                        int64_t issuedUnix);
Result<std::unique_ptr<rehearsalPermit>> sealCookieRehearsalV2InputAt(const cookieRehearsalV2Input& input,
                                                                      int64_t issuedUnix);

}  // namespace halvestra
