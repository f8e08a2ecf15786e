// Authenticator secrets of profiles: the shared secret of the profile's platform account's
// time-based one-time password, sealed for the current user and bound to the account it was
// saved for. The secret itself is never returned, exported or audited; only the current code is.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "internal/base/error.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

class Store;

// What the client sees of a profile's authenticator secret.
struct ProfileTOTPStatus {
  bool configured = false;      // a secret is stored
  bool accountMatched = false;  // ... and bound to the profile's current platform account
  std::string updatedAt;        // the stored version, empty when none

  template <class F>
  void fields(F&& f) {
    f("configured", configured);
    f("accountMatched", accountMatched);
    f("updatedAt", updatedAt);
  }
  friend bool operator==(const ProfileTOTPStatus&, const ProfileTOTPStatus&) = default;
};

// The current six-digit code and the end of its 30-second step ("...Z", whole seconds).
struct ProfileTOTPCode {
  std::string code;
  std::string validUntil;

  template <class F>
  void fields(F&& f) {
    f("code", code);
    f("validUntil", validUntil);
  }
  friend bool operator==(const ProfileTOTPCode&, const ProfileTOTPCode&) = default;
};

// Decodes a secret as a user types it: at most 128 bytes as received; hyphens, spaces, tabs,
// carriage returns and line feeds dropped; case folded; trailing "=" dropped; then unpadded
// RFC 4648 Base32 of 10 to 64 bytes. Any failure is 400 "invalid_input" "验证器密钥格式无效".
Result<SecureBuffer> decodeTOTPSecret(std::string_view text);

// RFC 6238 TOTP (HMAC-SHA-1, 30-second step from the epoch, six digits) at the given time.
// Fails only when the digest cannot be computed.
Result<ProfileTOTPCode> totpAt(const SecureBuffer& secret, std::chrono::system_clock::time_point t);

// Status of the profile's secret; a missing or deleted profile is 404.
Result<ProfileTOTPStatus> profileTOTPStatus(Store& store, std::string_view profileId);

// Saves or replaces the secret, bound to the profile's current account. expectedUpdatedAt is
// the stored version, or empty when no secret is stored yet; otherwise 409.
Result<ProfileTOTPStatus> putProfileTOTP(Store& store, std::string_view profileId,
                                         std::string_view secretText,
                                         std::string_view expectedUpdatedAt);

// The code at time t; 404 without a secret, 409 when the secret is not bound to the profile's
// current account. Writes no audit row.
Result<ProfileTOTPCode> profileTOTPCode(Store& store, std::string_view profileId,
                                        std::chrono::system_clock::time_point t);

// Deletes the stored secret; 404 when none, 409 for a stale version.
Result<void> deleteProfileTOTP(Store& store, std::string_view profileId,
                               std::string_view expectedUpdatedAt);

}  // namespace halvestra
