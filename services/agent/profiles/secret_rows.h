// Pieces shared by the per-profile account secrets (platform password, authenticator secret):
// reading the owning profile's configuration and wiping the sealed copies read from the database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"
#include "core/sqlite.h"
#include "internal/base/error.h"

namespace halvestra::secretrows {

// The stored configuration of a profile as a ProfileInput. Members this version does not know
// are skipped, as a configuration written by another version may carry them.
Result<ProfileInput> decodeConfiguration(std::string_view configJson);

// The text of a column, or none for NULL (or any other type).
std::optional<std::string> optionalText(const SqlValue& v);

// Overwrites a sealed value read from the database with zeros and empties it.
void wipe(Blob& blob);

// Wipes a sealed or clear copy when the scope that made it ends, on every way out.
struct WipeOnExit {
  Blob& blob;
  ~WipeOnExit() { wipe(blob); }
};

// Moves the profile's version past its stored one; part of every change of its secrets.
Result<void> touchProfileTx(Database& tx, std::string_view profileId, std::string_view storedUpdatedAt);

}  // namespace halvestra::secretrows
