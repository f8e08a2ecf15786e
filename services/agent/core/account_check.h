// The duplicate-account check: how one platform account is recognised across profiles and the
// secrets stored for it. It only informs; nothing refuses a profile because its account is used
// by another.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "internal/base/error.h"

namespace halvestra {

class Store;

// The platform and the user name, each trimmed and with ASCII capitals lowered, joined by one
// NUL byte. Stored beside platform passwords and authenticator secrets and compared byte for byte.
std::string accountKey(std::string_view platform, std::string_view username);

// Body of POST /local/v1/profiles/account-duplicates.
struct AccountDuplicateCheck {
  std::string platform;
  std::string platformUsername;
  std::string excludeProfileId;

  template <class F>
  void fields(F&& f) {
    f("platform", platform);
    f("platformUsername", platformUsername);
    f("excludeProfileId", excludeProfileId);
  }
};

struct AccountDuplicateResult {
  int64_t count = 0;

  template <class F>
  void fields(F&& f) {
    f("count", count);
  }
};

// Trims platform and user name in place; both must be non-empty and within the profile record's
// limits, and the excluded id (taken as sent) empty or an identifier.
Result<void> validateAccountCheck(AccountDuplicateCheck& check);

// Profiles outside the recycle bin whose stored platform and user name equal the given ones with
// ASCII letters folded, the excluded profile left out. Runs inside the caller's transaction.
Result<int64_t> accountDuplicateCountTx(Database& tx, std::string_view platform,
                                        std::string_view username, std::string_view excludedId);

// The request check, then the count in a read-only transaction that is always rolled back.
Result<int64_t> checkAccountDuplicates(Store& store, std::string_view platform,
                                       std::string_view username, std::string_view excludedId);

// The warning of a creation batch row: the stored count and the other rows of the same batch
// with the same account, each part only when it applies, joined by a full-width semicolon.
std::string duplicateWarning(int64_t storedCount, int64_t otherBatchRows);

}  // namespace halvestra
