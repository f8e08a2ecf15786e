/*
 * Builds the binding that a recovery works from, seals it into a permit and opens it again.
 * recoveryIntentBinding joins a freshly read parent row with the request and the caller's current
 * list, and keeps the result only if it is valid at that moment. sealBatchRecoveryIntent hands a
 * binding of the manager's own root to the shared sealing code through intentBinding.
 * openBatchRecoveryIntent goes the other way, against the binding the caller expects. These three
 * steps report a failure as the same intent error, whichever check refused.
 */
#include "cookiebatch/recovery/batch_recovery_intent.h"

#include "cookiebatch/recovery/batch_recovery_parent.h"
#include "core/store.h"
#include "internal/base/secure_buffer.h"
#include "runtime/manager.h"

namespace halvestra {

namespace {

// Moving the list into a throwaway binding lets that type's own clear() dispose of it. The final
// clear() is needed because a moved-from vector has no promised content.
void wipeCurrent(std::vector<batchRecoveryCurrent>& list) {
  batchRecoveryBinding b;
  b.Current = std::move(list);
  b.clear();
  list.clear();
}

// The family's seal engine over a binding held by reference.
struct intentBinding {
  using Wire = batchRecoveryBindingWire;
  // Only a reference, so the binding has to outlive this adapter; both uses below build it inside
  // a single call.
  const batchRecoveryBinding& b;
  Wire wire() const { return {b.Root, b.Request, b.Record, b.Current, b.Created, b.Expires}; }
  const std::string& bindingRoot() const { return b.Root; }
  bool valid(const Context& ctx, int64_t now) const { return batchRecoveryBindingValid(ctx, now, b); }
  int64_t createdUnix() const { return b.Created; }
  int64_t expiresUnix() const { return b.Expires; }
};

}  // namespace

void batchRecoveryBindingWire::clear() {
  // The bytes are wiped before Record.clear(), which would only set the size to zero and leave
  // them in the buffer.
  secureWipe(Record.data(), Record.size());
  Record.clear();
  wipeCurrent(Current);
  Root.clear();
  Request = {};
  Created = Expires = 0;
}

batchRecoveryBinding copyBatchRecoveryBinding(const batchRecoveryBinding& b) {
  batchRecoveryBinding c;
  c.Root = b.Root;
  c.Request = b.Request;
  c.Record = b.Record;
  c.Current = b.Current;
  c.Created = b.Created;
  c.Expires = b.Expires;
  return c;
}

bool sameBatchRecoveryBinding(const batchRecoveryBinding& a, const batchRecoveryBinding& b) {
  return a.Root == b.Root && a.Request == b.Request && a.Record == b.Record && a.Current == b.Current &&
         a.Created == b.Created && a.Expires == b.Expires;
}

bool batchRecoveryManagerOpen(const Manager* m) {
  if (m == nullptr) return false;
  std::lock_guard lock(m->mu);
  return !m->closing;
}

Result<batchRecoveryBinding> recoveryIntentBinding(Store& store, const Context& ctx, Manager& m,
                                                   std::span<const uint8_t> rawRequest, int64_t createdUnix,
                                                   const std::vector<batchRecoveryCurrent>& current) {
  const Error refused = batchRecoveryIntentError();
  // The root comes from the manager and the row from the store, so both must belong together.
  if (&m.store != &store || !batchRecoveryManagerOpen(&m) || ctx.done()) return fail(refused);
  auto request = parseBatchRecoveryRequest(
      std::string_view(reinterpret_cast<const char*>(rawRequest.data()), rawRequest.size()));
  if (!request) return fail(refused);
  batchRecoveryBinding b;
  b.Current = current;
  auto read = store.withConnection([&](Database& db) -> Result<std::vector<uint8_t>> {
    return readBatchRecoveryParentRow(db, request->TaskID, refused);
  });
  if (!read) {
    b.clear();
    return fail(refused);
  }
  b.Root = m.root;
  b.Request = *request;
  b.Record = std::move(*read);
  b.Created = createdUnix;
  // With 120 seconds, a binding created at 1000 expires at 1120.
  b.Expires = createdUnix + batchWindowSeconds;
  // Judged at the present second, not at createdUnix, so a creation second whose window is already
  // over is refused.
  if (!batchRecoveryBindingValid(ctx, batchUnixNow(), b)) {
    b.clear();
    return fail(refused);
  }
  return b;
}

Result<std::unique_ptr<batchPermit>> sealBatchRecoveryIntent(const Context& ctx, Manager& m, int64_t issuedUnix,
                                                             const batchRecoveryBinding& binding) {
  const Error refused = batchRecoveryIntentError();
  if (!batchRecoveryManagerOpen(&m) || binding.Root != m.root) return fail(refused);
  auto sealed = sealBatchDocument(batchRecoveryIntentKind, &ctx, &m, issuedUnix, intentBinding{binding});
  if (!sealed) return fail(refused);
  // The manager may have begun closing, or the context ended, while the sealing ran; the finished
  // permit is then discarded, not returned.
  if (ctx.done() || !batchRecoveryManagerOpen(&m)) {
    batchPermit::discard(sealed->get());
    return fail(refused);
  }
  return sealed;
}

Result<batchRecoveryBinding> openBatchRecoveryIntent(const Context& ctx, std::span<const uint8_t> sealed,
                                                     std::string_view intentId, int64_t nowUnix,
                                                     const batchRecoveryBinding& expected) {
  auto opened = openBatchDocument(batchRecoveryIntentKind, ctx, sealed, intentId, nowUnix, intentBinding{expected});
  if (!opened) return fail(batchRecoveryIntentError());
  // The decoded copy is cleared at once, and the caller gets its own copy of expected.
  opened->binding.clear();
  return copyBatchRecoveryBinding(expected);
}

}  // namespace halvestra
