/*
 * Guards stored rows across a migration: the rows are digested when the guard is made, and the
 * returned check digests them again and compares. Both digests run under one deadline token that
 * the check keeps alive.
 */
#include "proxies/stored_digest.h"

#include <openssl/crypto.h>

#include <chrono>
#include <utility>

namespace halvestra {
namespace {

std::unexpected<Error> migrationFailed(std::string message) {
  return fail(StartupError{"database_migration_failed", std::move(message)});
}

// Owns a deadline token for the two halves of the migration guard.
struct GuardLimit {
  explicit GuardLimit(const Context& parent) {
    auto child = withTimeout(parent, std::chrono::seconds(30));
    ctx = std::move(child.first);
    cancel = std::move(child.second);
  }
  ~GuardLimit() { cancel(); }
  Context ctx;
  CancelFunc cancel;
};

}  // namespace

Result<std::function<Result<void>()>> storedDigestGuard(const Context& parent, Database& db,
                                                        StoredDigest digest,
                                                        std::string unreadMessage,
                                                        std::string changedMessage) {
  // Shared because std::function copies its target: the token is cancelled when the last copy of
  // the check goes, or on return if the first digest fails.
  auto limit = std::make_shared<GuardLimit>(parent);
  auto first = digest(limit->ctx, db);
  if (!first) return migrationFailed(std::move(unreadMessage));
  // db is captured by reference, so it must outlive the check.
  std::function<Result<void>()> check = [limit, &db, digest = std::move(digest), first = *first,
                                         changed = std::move(changedMessage)]() -> Result<void> {
    // The 30 s run from the first digest, so a migration that took 25 s leaves 5 s here.
    auto again = digest(limit->ctx, db);
    if (!again || CRYPTO_memcmp(again->data(), first.data(), first.size()) != 0)
      return migrationFailed(changed);
    return {};
  };
  return check;
}

}  // namespace halvestra
