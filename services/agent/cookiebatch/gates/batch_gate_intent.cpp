/*
 * Builds, seals and opens the gate intent. Binding parses the request, reads both parent rows and
 * joins them with the caller's entries and creation second; sealing turns a binding into a
 * single-use handle; opening checks taken bytes against the binding the caller kept. Failures at
 * each step collapse into the one intent error.
 */
#include "cookiebatch/gates/batch_gate_intent.h"

#include "cookiebatch/gates/batch_gate_pair.h"
#include "core/store.h"
#include "runtime/manager.h"

namespace halvestra {

namespace {

// The lock covers only this read, so the answer can go stale at once; callers therefore ask after
// their work is done.
bool managerOpen(Manager& m) {
  std::lock_guard lock(m.mu);
  return !m.closing;
}

}  // namespace

Result<batchRecoveryGateBinding> recoveryGateIntentBinding(const Context& ctx, Manager& m, std::string_view raw,
                                                           int64_t createdUnix,
                                                           const std::vector<batchRecoveryGateCurrent>& current) {
  const Error refused = batchRecoveryGateIntentError();
  if (!managerOpen(m) || ctx.done()) return fail(refused);
  auto request = parseBatchRecoveryGateRequest(raw);
  if (!request) return fail(refused);
  batchRecoveryGateBinding b;
  auto built = m.store.withConnection([&](Database& db) -> Result<void> {
    // One transaction gives both rows from the same state of the database. It is rolled back
    // before the result is tested, so it ends on failure too.
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(refused);
    auto pair = readBatchRecoveryGatePair(db, request->PublicationTaskID, request->RecoveryTaskID);
    (void)tx->rollback();
    if (!pair) return fail(refused);
    b.w.Root = m.root;
    b.w.Request = *request;
    b.w.PublicationRecord = std::move(pair->publication);
    b.w.RecoveryRecord = std::move(pair->recoveryRecord);
    b.w.Current = current;
    b.w.Created = createdUnix;
    // With the 120-second window, a binding created at 1000 expires at 1120.
    b.w.Expires = createdUnix + batchWindowSeconds;
    return {};
  });
  if (!built || !b.valid(ctx, batchUnixNow()) || !managerOpen(m)) {
    b.clear();
    return fail(refused);
  }
  return b;
}

Result<std::unique_ptr<batchPermit>> sealBatchRecoveryGateIntent(const Context& ctx, Manager& m, int64_t issuedUnix,
                                                                 const batchRecoveryGateBinding& binding) {
  auto sealed = sealBatchDocument(batchRecoveryGateIntentKind, &ctx, &m, issuedUnix, binding);
  if (!sealed) return fail(batchRecoveryGateIntentError());
  // A shutdown or cancellation during sealing must not leave a usable handle behind.
  if (ctx.done() || !managerOpen(m)) {
    batchPermit::discard(sealed->get());
    return fail(batchRecoveryGateIntentError());
  }
  return sealed;
}

Result<batchRecoveryGateBinding> openBatchRecoveryGateIntent(const Context& ctx, std::span<const uint8_t> sealed,
                                                             std::string_view intentId, int64_t nowUnix,
                                                             const batchRecoveryGateBinding& expected) {
  auto opened = openBatchDocument(batchRecoveryGateIntentKind, ctx, sealed, intentId, nowUnix, expected);
  if (!opened) return fail(batchRecoveryGateIntentError());
  // The opened binding is cleared; the caller gets a copy of its own expected one.
  opened->binding.clear();
  batchRecoveryGateBinding copy;
  copy.w = expected.w;
  return copy;
}

}  // namespace halvestra
