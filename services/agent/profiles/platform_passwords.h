// Platform account passwords of profiles: sealed for the current user and bound to the account
// (platform and user name) they were saved for. Only the reveal ever returns one.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

class Store;

// What the client sees of a profile's platform password.
struct PlatformPasswordStatus {
  bool configured = false;      // a password is stored
  bool accountMatched = false;  // ... and bound to the profile's current platform account
  std::string updatedAt;        // the stored version, empty when none

  template <class F>
  void fields(F&& f) {
    f("configured", configured);
    f("accountMatched", accountMatched);
    f("updatedAt", updatedAt);
  }
  friend bool operator==(const PlatformPasswordStatus&, const PlatformPasswordStatus&) = default;
};

// Valid UTF-8 of 1 to 100 characters, not white space alone and without control characters;
// else 400 "invalid_input". The password is kept exactly as given, surrounding spaces included.
Result<void> validatePlatformPassword(std::string_view password);

// Status of the profile's password; a missing or deleted profile is 404.
Result<PlatformPasswordStatus> platformPasswordStatus(Store& store, std::string_view profileId);

// Saves or replaces the password, bound to the profile's current platform and user name, which
// must both be set. expectedUpdatedAt is the stored version, or empty when none is stored yet.
Result<PlatformPasswordStatus> putPlatformPassword(Store& store, std::string_view profileId,
                                                   std::string_view password,
                                                   std::string_view expectedUpdatedAt);

// The password in the clear; 404 without one, 409 when the profile's account changed since the
// save. Writes no audit row.
Result<SecureBuffer> revealPlatformPassword(Store& store, std::string_view profileId);

// Deletes the stored password, whichever account it belongs to; 404 when none, 409 for a stale
// version.
Result<void> deletePlatformPassword(Store& store, std::string_view profileId,
                                    std::string_view expectedUpdatedAt);

}  // namespace halvestra
