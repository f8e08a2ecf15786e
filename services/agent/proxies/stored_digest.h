// What the proxy families' migration guards share: one SHA-256 (Sha256) fed the stored rows line
// by line, and the guard that digests them before a migration and again before it commits.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "core/sqlite.h"
#include "internal/base/context.h"
#include "internal/base/digest.h"
#include "internal/base/error.h"

namespace halvestra {

using StoredDigest = std::function<Result<std::array<uint8_t, 32>>(const Context&, Database&)>;

// Digests the rows once now and returns the recheck that digests them again: both halves share
// one 30 s deadline under `parent`. A first digest that fails answers `unreadMessage`, a second
// that fails or differs answers `changedMessage`, both as "database_migration_failed".
Result<std::function<Result<void>()>> storedDigestGuard(const Context& parent, Database& db,
                                                        StoredDigest digest,
                                                        std::string unreadMessage,
                                                        std::string changedMessage);

}  // namespace halvestra
