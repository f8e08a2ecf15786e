// What the proxy families' migration guards share: one SHA-256 fed the stored rows line by line,
// and the guard that digests them before a migration and again before it commits.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

// One SHA-256 fed line by line.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::array<uint8_t, 32> final() {
    std::array<uint8_t, 32> digest{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &n);
    return digest;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

using StoredDigest = std::function<Result<std::array<uint8_t, 32>>(const Context&, Database&)>;

// Digests the rows once now and returns the recheck that digests them again: both halves share
// one 30 s deadline under `parent`. A first digest that fails answers `unreadMessage`, a second
// that fails or differs answers `changedMessage`, both as "database_migration_failed".
Result<std::function<Result<void>()>> storedDigestGuard(const Context& parent, Database& db,
                                                        StoredDigest digest,
                                                        std::string unreadMessage,
                                                        std::string changedMessage);

}  // namespace halvestra
