// The gate binding in memory and the sealed gate intent over it: the binding read fresh from
// both task rows, sealed for the current user inside its 120-second window, taken once, and
// opened again at every re-check against the binding its holder keeps.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cookiebatch/gates/batch_gate_binding.h"
#include "cookiebatch/sources/batch_redacting.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

class Manager;

// The in-memory binding: written by any JSON writer as "{}". Every copy handed out is deep.
struct batchRecoveryGateBinding : batchRedacting {
  using Wire = batchRecoveryGateBindingWire;
  Wire w;

  Wire wire() const { return w; }
  const std::string& bindingRoot() const { return w.Root; }
  bool valid(const Context& ctx, int64_t nowUnix) const { return batchRecoveryGateBindingValid(ctx, nowUnix, w); }
  int64_t createdUnix() const { return w.Created; }
  int64_t expiresUnix() const { return w.Expires; }
  void clear() { w.clear(); }
  friend bool operator==(const batchRecoveryGateBinding& a, const batchRecoveryGateBinding& b) { return a.w == b.w; }
};

// Both rows read fresh in a read-only transaction (never under the manager's mu), bound with the
// given creation second and current entries, and valid now; the manager open before and after.
Result<batchRecoveryGateBinding> recoveryGateIntentBinding(const Context& ctx, Manager& m, std::string_view raw,
                                                           int64_t createdUnix,
                                                           const std::vector<batchRecoveryGateCurrent>& current);
// The sealed intent, a single-use handle; take it with batchPermit::take, discard it with
// batchPermit::discard. The caller must not hold the manager's mu.
Result<std::unique_ptr<batchPermit>> sealBatchRecoveryGateIntent(const Context& ctx, Manager& m, int64_t issuedUnix,
                                                                 const batchRecoveryGateBinding& binding);
// Opens taken bytes under their id at now against the binding the caller holds; a deep copy of it.
Result<batchRecoveryGateBinding> openBatchRecoveryGateIntent(const Context& ctx, std::span<const uint8_t> sealed,
                                                             std::string_view intentId, int64_t nowUnix,
                                                             const batchRecoveryGateBinding& expected);

}  // namespace halvestra
