// The recovery intent: the binding derived from the database, sealed for the current user with
// the secret store inside the recovery's 120-second window, taken at once by its preparation and
// opened again against the binding the preparation keeps before every later step. The intent
// object is the family's single-use permit: take it with batchPermit::take, spend it with
// batchPermit::discard.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cookiebatch/recovery/batch_recovery_contract.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

class Manager;
class Store;

// The binding as the sealed document carries it: the same members, the record in Base64.
struct batchRecoveryBindingWire {
  std::string Root;
  batchRecoveryRequestWire Request;
  std::vector<uint8_t> Record;
  std::vector<batchRecoveryCurrent> Current;
  int64_t Created = 0;
  int64_t Expires = 0;

  template <class F>
  void fields(F&& f) {
    f("root", Root);
    f("request", Request);
    f("record", Record);
    f("current", Current);
    f("createdUnix", Created);
    f("expiresUnix", Expires);
  }
  friend bool operator==(const batchRecoveryBindingWire&, const batchRecoveryBindingWire&) = default;
  void clear();
};

// A deep copy of the binding; every copy owns its record bytes and current list.
batchRecoveryBinding copyBatchRecoveryBinding(const batchRecoveryBinding& b);
bool sameBatchRecoveryBinding(const batchRecoveryBinding& a, const batchRecoveryBinding& b);

// The manager exists and is not closing (its mu is taken to read closing).
bool batchRecoveryManagerOpen(const Manager* m);
// The parent row read fresh, opened and written canonically, bound with the request, the given
// creation second and a copy of current, and valid now.
Result<batchRecoveryBinding> recoveryIntentBinding(Store& store, const Context& ctx, Manager& m,
                                                   std::span<const uint8_t> rawRequest, int64_t createdUnix,
                                                   const std::vector<batchRecoveryCurrent>& current);
// The intent over a valid binding of this manager's root, issued at issuedUnix; never from inside
// a cookie import or rehearsal task. The caller must not hold the manager's mu.
Result<std::unique_ptr<batchPermit>> sealBatchRecoveryIntent(const Context& ctx, Manager& m, int64_t issuedUnix,
                                                             const batchRecoveryBinding& binding);
// Opens taken bytes under their id at now against the expected binding; a deep copy of it.
Result<batchRecoveryBinding> openBatchRecoveryIntent(const Context& ctx, std::span<const uint8_t> sealed,
                                                     std::string_view intentId, int64_t nowUnix,
                                                     const batchRecoveryBinding& expected);

}  // namespace halvestra
