/*
 * Fills the hook tables of both creation fronts with lambdas over the recovery service and the
 * gate service, translating between the families' own types and the neutral binding, intent and
 * row types the fronts compare. While a family's prepare call runs, its ready step hands the front
 * a wrapper around the live preparation, and the wrapper is cut off as soon as that step returns.
 * Rows travel the other way: a stored envelope is read, flattened into a front row, and its
 * binding put into the same wire form as the preparation's so that the two can be compared. The
 * lambdas keep references to the services, and copies that hold record bytes are cleared or wiped
 * once the front's form has been built.
 */
#include "cookiebatch/fronts/batch_creation_families.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cookiebatch/gates/batch_gate_binding.h"
#include "cookiebatch/gates/batch_gate_pair.h"
#include "cookiebatch/gates/batch_gate_preparation.h"
#include "cookiebatch/gates/batch_gate_service.h"
#include "cookiebatch/gates/batch_gate_task.h"
#include "cookiebatch/recovery/batch_recovery_service.h"
#include "cookiebatch/recovery/batch_recovery_api.h"
#include "cookiebatch/recovery/batch_recovery_contract.h"
#include "cookiebatch/recovery/batch_recovery_preparation.h"
#include "cookiebatch/recovery/batch_recovery_tasks.h"
#include "cookiebatch/recovery/batch_recovery_worker.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "runtime/manager.h"

namespace halvestra {

namespace {

// Gives whole seconds, rounding down: a stamp 5.9 seconds past a minute counts as 5. A stamp that
// cannot be parsed gives 0 instead of an error, so a binding built from it carries 0 as its time.
int64_t unixOf(const std::string& stamp) {
  auto t = stampTime(stamp);
  if (!t) return 0;
  return std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count();
}

// The wire form of a recovery binding, as the fronts compare a row with its capability's
// binding: the record's own root, intent request, parent record and current facts, with its
// window.
struct recoveryBindingWire {
  std::string root;
  batchRecoveryRequestWire request;
  std::vector<uint8_t> record;
  std::vector<batchRecoveryCurrent> current;
  int64_t createdUnix = 0, expiresUnix = 0;

  // The member names listed here are the keys of the wire value. Encoding and the decoding in
  // bindingValid both work on this struct, so a renamed or added member changes both sides
  // together.
  template <class F>
  void fields(F&& f) {
    f("root", root);
    f("request", request);
    f("record", record);
    f("current", current);
    f("createdUnix", createdUnix);
    f("expiresUnix", expiresUnix);
  }
};

// A live preparation (frontBindingOf) and a stored row (recoveryRowOf) both build their wire here,
// which is what makes the two values comparable. The returned value still carries the record
// bytes, so whoever holds it must clear it.
json::Value recoveryBindingWireOf(const std::string& root, const batchRecoveryRequestWire& request,
                                  const std::vector<uint8_t>& record, const std::vector<batchRecoveryCurrent>& current,
                                  int64_t created, int64_t expires) {
  recoveryBindingWire w{root, request, record, current, created, expires};
  json::Value v = json::toValue(w);
  // The local copy of the record is wiped before the vector frees its memory, because freeing
  // alone would leave the bytes behind.
  secureWipe(w.record.data(), w.record.size());
  return v;
}

// Keeps the binding twice: as the wire value for exact comparison, and as separate members the
// fronts can read without decoding.
batchFrontPreparationBinding frontBindingOf(const batchRecoveryBinding& b) {
  batchFrontPreparationBinding out;
  out.wire = recoveryBindingWireOf(b.Root, b.Request, b.Record, b.Current, b.Created, b.Expires);
  out.root = b.Root;
  // The second member is the recovery task's id, which a gate intent fills and a recovery intent
  // leaves empty. contextValid below leaves it empty as well, so intents built on the two paths
  // can compare equal.
  out.intent = {b.Request.TaskID, "", b.Request.OperationID, b.Request.Action, b.Request.ConfirmCleanup,
                b.Request.ConfirmRestore};
  out.createdUnix = b.Created;
  out.expiresUnix = b.Expires;
  for (const batchRecoveryCurrent& c : b.Current) out.current.push_back({c.Sequence, c.ProfileID});
  return out;
}

// A recovery preparation as the front holds it: valid only while the family's ready step runs,
// which is while the capability lives; afterwards every call refuses.
class recoveryFrontPreparation : public batchFrontPreparation {
 public:
  // The context is copied out of the preparation so that context() can return a reference that
  // stays valid after forget().
  explicit recoveryFrontPreparation(batchRecoveryPreparation& p) : p_(&p), ctx_(p.ctx) {}
  int64_t createdUnix() const override {
    std::lock_guard lock(mu_);
    return p_ ? p_->created : 0;
  }
  batchFrontPreparationBinding binding() const override {
    std::lock_guard lock(mu_);
    return p_ ? frontBindingOf(p_->binding) : batchFrontPreparationBinding{};
  }
  // mu_ stays held while the family checks, so forget() cannot complete in the middle of a check,
  // and the ready step cannot return to the family while its preparation is in use here.
  Result<void> check(const Context& ctx) override {
    std::lock_guard lock(mu_);
    if (!p_ || ctx.done()) return fail(batchRecoveryIntentError());
    return p_->check();
  }
  // A recovery preparation has no single-use step of its own: spending it is refused and
  // consumed() stays false. The gate wrapper below forwards both to its family.
  Result<void> validateOnce(const Context&) override { return fail(batchRecoveryIntentError()); }
  bool consumed() const override { return false; }
  const Context& context() const override { return ctx_; }

  // The family's preparation while it lives, else nullptr.
  batchRecoveryPreparation* family() {
    // The lock covers the read of the pointer, not its later use. A caller must be finished with
    // the preparation before the ready step returns; the front's ready hook ensures this by
    // waiting for the task's execution to end.
    std::lock_guard lock(mu_);
    return p_;
  }
  // The family's ready step has returned: every later call refuses.
  void forget() {
    std::lock_guard lock(mu_);
    p_ = nullptr;
  }

 private:
  mutable std::mutex mu_;
  batchRecoveryPreparation* p_;
  Context ctx_;
};

// Flattens a stored envelope. Besides the plain members the row carries two JSON values: bound,
// for comparison with a capability's binding, and record, the whole envelope.
batchFrontRecoveryRow recoveryRowOf(const batchRecoveryTaskEnvelope& e) {
  const auto& m = e.Metadata;
  batchFrontRecoveryRow r;
  r.id = m.ID;
  r.requestKey = m.RequestKey;
  r.operationId = m.OperationID;
  r.scope = e.Scope;
  r.state = m.State;
  r.createdAt = m.CreatedAt;
  r.expiresAt = m.ExpiresAt;
  r.root = e.Root;
  // The created and expires stamps are turned back into Unix seconds, since a binding counts in
  // seconds. The publication record takes the place of the binding's record.
  r.bound = recoveryBindingWireOf(e.Root, e.Request, e.PublicationRecord, e.Current, unixOf(m.CreatedAt),
                                unixOf(m.ExpiresAt));
  // The full envelope goes along so that the facts hook can decode it again without a second read
  // of the store.
  r.record = json::toValue(e);
  return r;
}

Result<batchFrontRecoveryRow> readRecoveryRow(const Context& ctx, Manager& m, std::string_view taskId) {
  auto t = getBatchRecoveryTaskContext(m.store, ctx, std::string(taskId));
  if (!t) return fail(t.error());
  batchFrontRecoveryRow r = recoveryRowOf(t->envelope);
  // The row holds its own copies by now, so the envelope read from the store is cleared before it
  // goes out of scope.
  t->clear();
  return r;
}


// Decodes the front's wire value back into the gate family's binding. The caller owns the result
// and has to clear it.
Result<batchRecoveryGateBindingWire> gateBindingOf(const batchFrontPreparationBinding& front) {
  batchRecoveryGateBindingWire w;
  if (auto decoded = json::decodeInto(front.wire, w); !decoded) {
    // A failed decode may already have filled some members, so the partial binding is cleared
    // before the refusal.
    w.clear();
    return fail(batchGateTaskError());
  }
  return w;
}

// Flattens a gate envelope for the front. The binding is passed on as JSON, and batchGateTaskValid
// later requires it to be an object.
batchFrontGateRow gateRowOf(const batchGateTaskEnvelope& e) {
  const auto& m = e.Metadata;
  batchFrontGateRow r;
  r.id = m.ID;
  r.requestKey = m.RequestKey;
  r.profileId = m.ProfileID;
  r.scope = e.Scope;
  r.state = m.State;
  r.createdAt = m.CreatedAt;
  r.updatedAt = m.UpdatedAt;
  r.expiresAt = m.ExpiresAt;
  r.finishedAt = m.FinishedAt;
  r.errorCode = m.ErrorCode;
  r.intentRecorded = m.IntentRecorded;
  r.gatesResolved = m.GatesResolved;
  r.resourcesRetired = m.ResourcesRetired;
  r.cancelRequested = e.CancelRequested;
  r.binding = json::toValue(e.Binding);
  return r;
}

// The queued record of a gate task the front dispatches.
batchGateTaskEnvelope queuedGateTask(std::string_view taskId, std::string_view requestKey,
                                     batchRecoveryGateBindingWire binding) {
  // The binding is taken by value and moved into the envelope as the last step, because the
  // profile and both stamps are read from it first.
  batchGateTaskEnvelope e;
  e.Format = std::string(batchGateTaskFormat);
  e.Version = 1;
  e.Scope = std::string(batchGateTaskScope);
  auto& m = e.Metadata;
  m.ID = std::string(taskId);
  m.RequestKey = std::string(requestKey);
  // The row names the profile of the first current entry. With entries for profiles A and B it
  // says A; with no entries it stays empty.
  m.ProfileID = binding.Current.empty() ? std::string() : binding.Current.front().current.ProfileID;
  m.State = "queued";
  // Created and expires come from the binding, not from the clock, so the row's window is the one
  // the capability was prepared with.
  m.CreatedAt = formatStamp(std::chrono::system_clock::from_time_t(binding.Created));
  m.ExpiresAt = formatStamp(std::chrono::system_clock::from_time_t(binding.Expires));
  m.UpdatedAt = laterStamp(now(), m.CreatedAt);
  e.Binding = std::move(binding);
  return e;
}

// A gate preparation as the front holds it, valid while the family's prepared hook runs (the
// capability's life); afterwards every call refuses.
class gateFrontPreparation : public batchFrontPreparation {
 public:
  explicit gateFrontPreparation(batchRecoveryGatePreparation& p) : p_(&p), ctx_(p.ctx) {}
  int64_t createdUnix() const override {
    std::lock_guard lock(mu_);
    return p_ ? p_->binding.createdUnix() : 0;
  }
  batchFrontPreparationBinding binding() const override {
    std::lock_guard lock(mu_);
    batchFrontPreparationBinding out;
    // After forget() the caller gets an empty binding, which will not equal the one a capability
    // has stored.
    if (!p_) return out;
    const batchRecoveryGateBindingWire& w = p_->binding.w;
    out.wire = json::toValue(w);
    out.root = w.Root;
    out.intent = {w.Request.PublicationTaskID, w.Request.RecoveryTaskID, w.Request.OperationID, w.Request.Action,
                  w.Request.ConfirmResourceCleanup, w.Request.ConfirmGateResolution};
    out.createdUnix = w.Created;
    out.expiresUnix = w.Expires;
    for (const batchRecoveryGateCurrent& c : w.Current) out.current.push_back({c.current.Sequence, c.current.ProfileID});
    return out;
  }
  Result<void> check(const Context& ctx) override {
    std::lock_guard lock(mu_);
    if (!p_ || ctx.done()) return fail(batchRecoveryGateIntentError());
    return p_->check();
  }
  // Spends the family's preparation once, on its own context.
  Result<void> validateOnce(const Context& ctx) override {
    std::lock_guard lock(mu_);
    // The family's manager pointer is tested here because the next line dereferences it.
    if (!p_ || !p_->m || ctx.done()) return fail(batchRecoveryGateIntentError());
    // The caller's context only decides whether the attempt starts; the family then validates on
    // the preparation's own context.
    return p_->validateOnce(p_->ctx, *p_->m);
  }
  bool consumed() const override {
    std::lock_guard lock(mu_);
    // A forgotten preparation reports itself as spent, so a late caller is not led to use it.
    if (!p_) return true;
    // The wrapper's mutex is taken before the family's own. Code that holds the family's mutex
    // must not call into the wrapper, or the two could deadlock.
    std::lock_guard spent(p_->mu);
    return p_->consumed;
  }
  const Context& context() const override { return ctx_; }
  // The family's ready step has returned: every later call refuses.
  void forget() {
    std::lock_guard lock(mu_);
    p_ = nullptr;
  }

 private:
  mutable std::mutex mu_;
  batchRecoveryGatePreparation* p_;
  Context ctx_;
};

// The family's ready step: the front sees the preparation through its wrapper, which refuses
// every call once the step has returned.
template <class Front, class Prep>
std::function<Result<void>(Prep&)> readyThrough(const batchFrontPreparationCall& call) {
  // The returned function refers to call and does not copy it, so it may be used only while the
  // prepare call that received call is still running.
  return [&call](Prep& p) -> Result<void> {
    auto held = std::make_shared<Front>(p);
    Result<void> ended = call.ready(held);
    // The front may still hold the shared wrapper after this point. The object then lives on, but
    // its link to the family's preparation is gone.
    held->forget();
    return ended;
  };
}

}  // namespace

// Starts from the default hooks and replaces those the recovery family serves, so a hook not
// assigned here keeps its default.
BatchRecoveryCreateHooks batchRecoveryCreateHooks(BatchRecoveryService& recovery) {
  BatchRecoveryCreateHooks h = defaultBatchRecoveryCreateHooks();
  h.prepareBatchCookieRecoveryChecked = [&recovery](Manager&, const batchFrontPreparationCall& call) -> Result<void> {
    batchRecoveryCreation creation;
    // The family is given the capability's own creation time. The front's ready hook refuses a
    // preparation whose creation second differs from it.
    creation.created = call.created;
    creation.contextValid = [&call](const Context& ctx, const batchRecoveryRequestWire& r) {
      return call.contextValid(ctx, batchFrontIntent{r.TaskID, "", r.OperationID, r.Action, r.ConfirmCleanup,
                                                     r.ConfirmRestore});
    };
    // Blocks for as long as the front's ready step runs, which for a registered capability is its
    // whole life. The references to call and creation stay valid for that time.
    auto prepared = recovery.prepareBatchCookieRecoveryChecked(
        call.ctx, call.intent,
        readyThrough<recoveryFrontPreparation, batchRecoveryPreparation>(call),
        &creation);
    if (!prepared) return fail(prepared.error());
    return {};
  };
  h.bindingValid = [](const Context& ctx, int64_t moment, const batchFrontPreparationBinding& front) {
    recoveryBindingWire w;
    batchRecoveryBinding b;
    // The result is kept instead of returned at once, so that whatever was decoded passes through
    // b and is cleared even when decoding failed halfway.
    const bool decoded = json::decodeInto(front.wire, w).has_value();
    b.Root = std::move(w.root);
    b.Request = std::move(w.request);
    b.Record = std::move(w.record);
    b.Current = std::move(w.current);
    b.Created = w.createdUnix;
    b.Expires = w.expiresUnix;
    const bool valid = decoded && batchRecoveryBindingValid(ctx, moment, b);
    b.clear();
    return valid;
  };
  // A front's task is never entered among the recovery routes' own owners; an unfinished
  // recovery of the same publication that nothing runs any more is superseded by the new row.
  h.persistBatchRecoveryTaskLocked = [&recovery](Manager& m, batchFrontPreparation& prep, std::string_view requestKey,
                                                 std::string_view taskId) -> Result<void> {
    // A wrapper of another type, one already forgotten, or a preparation made for a different
    // manager leads to the same refusal, before anything is written.
    auto* held = dynamic_cast<recoveryFrontPreparation*>(&prep);
    batchRecoveryPreparation* p = held ? held->family() : nullptr;
    if (!p || p->m != &m) return fail(batchRecoveryTaskError());
    auto inserted = persistBatchRecoveryTaskLocked(recovery, *p, std::string(requestKey), std::string(taskId));
    if (!inserted) return fail(inserted.error());
    return {};
  };
  h.runBatchRecoveryTaskPrepared = [&recovery](const Context& ctx, Manager&, std::string_view taskId,
                                               batchFrontPreparation& prep) {
    auto* held = dynamic_cast<recoveryFrontPreparation*>(&prep);
    batchRecoveryPreparation* p = held ? held->family() : nullptr;
    // The row is the task's only outcome; the front reads it through its query.
    if (p) (void)runBatchRecoveryTaskPrepared(recovery, ctx, std::string(taskId), p);
  };
  h.registerBatchRecoveryTaskLocked = [&recovery](Manager&, const Context& parent, std::string_view taskId)
      -> Result<std::pair<Context, std::function<void()>>> {
    auto armed = recovery.registerBatchRecoveryTaskLocked(parent, std::string(taskId));
    if (!armed) return fail(armed.error());
    return std::pair<Context, std::function<void()>>(armed->ctx, armed->finish);
  };
  h.cancelBatchRecoveryTaskLocked = [&recovery](Manager&, std::string_view taskId) -> Result<void> {
    auto r = recovery.cancelBatchRecoveryTaskLocked(std::string(taskId));
    if (!r) return fail(r.error());
    return {};
  };
  h.getBatchRecoveryTask = readRecoveryRow;
  h.cancelBatchRecoveryTaskRowLocked =
      [&recovery](Manager& m, std::string_view taskId,
                  const std::function<Result<void>(const batchFrontRecoveryRow& row)>& identity) -> Result<bool> {
    // The background context keeps the read independent of a caller's deadline; this hook receives
    // no context of its own.
    auto row = readRecoveryRow(Context::background(), m, taskId);
    if (!row) return fail(row.error());
    // Identity is checked before anything is stopped, so a row that does not belong to the
    // caller's task is refused unchanged.
    auto same = identity(*row);
    // The state is taken before the row is cleared. A queued or running task goes on to be
    // cancelled and gives true; another state gives false and writes nothing.
    const bool stoppable = row->state == "queued" || row->state == "running";
    row->clear();
    if (!same) return fail(same.error());
    // Finished work is answered with its facts; only a cancel that stops work writes the row.
    if (!stoppable) return false;
    auto changed = recovery.cancelBatchRecoveryTaskLocked(std::string(taskId));
    if (!changed) return fail(changed.error());
    return true;
  };
  h.projectBatchRecoveryTaskFacts = [](std::string_view agent, int64_t readUnix,
                                       const batchFrontRecoveryRow& row) -> Result<json::Value> {
    batchRecoveryTaskEnvelope e;
    if (auto decoded = json::decodeInto(row.record, e); !decoded) return fail(batchRecoveryTaskRouteError());
    auto facts = projectBatchRecoveryTaskFacts(agent, readUnix, e);
    batchRecoveryTask held;
    // The envelope is moved into a task only for that type's clear(), which runs before the result
    // is looked at and so covers a failed projection too.
    held.envelope = std::move(e);
    held.clear();
    if (!facts) return fail(facts.error());
    return json::toValue(*facts);
  };
  return h;
}

// The gate counterpart of the hooks above. Decoding goes through gateBindingOf, and the ready step
// wraps the preparation in gateFrontPreparation.
BatchGateCreateHooks batchGateCreateHooks(BatchGateService& gates) {
  BatchGateCreateHooks h = defaultBatchGateCreateHooks();
  h.prepareBatchCookieRecoveryGatesChecked = [&gates](Manager&, const batchFrontPreparationCall& call) -> Result<void> {
    batchGateCreation creation;
    creation.created = call.created;
    // Maps the gate request onto the neutral intent in the same member order as
    // gateFrontPreparation::binding(); a change to one has to be made in the other.
    creation.contextValid = [&call](const Context& ctx, const batchRecoveryGateRequestWire& r) {
      return call.contextValid(ctx, batchFrontIntent{r.PublicationTaskID, r.RecoveryTaskID, r.OperationID, r.Action,
                                                     r.ConfirmResourceCleanup, r.ConfirmGateResolution});
    };
    auto prepared = gates.prepareBatchCookieRecoveryGatesChecked(
        call.ctx, call.intent, {},
        readyThrough<gateFrontPreparation, batchRecoveryGatePreparation>(call),
        &creation);
    if (!prepared) return fail(prepared.error());
    return {};
  };
  h.bindingValid = [](const Context& ctx, int64_t moment, const batchFrontPreparationBinding& front) {
    auto w = gateBindingOf(front);
    if (!w) return false;
    const bool valid = batchRecoveryGateBindingValid(ctx, moment, *w);
    w->clear();
    return valid;
  };
  // Compares addresses: the gate family must be owned by this very manager. The caller holds the
  // manager's mu.
  h.gateOwnerLocked = [&gates](const Manager& m) { return gates.batchCookieRecoveryGateOwner == &m; };
  // Reads both parent records inside the caller's transaction and compares them with the bytes in
  // the binding, so a parent that changed since the preparation stops the task.
  h.parentRecordsBoundTx = [](Database& tx, const Context& ctx, const batchFrontPreparationBinding& front)
      -> Result<void> {
    if (ctx.done()) return fail(batchGateTaskError());
    auto w = gateBindingOf(front);
    if (!w) return fail(w.error());
    auto pair = readBatchRecoveryGatePair(tx, w->Request.PublicationTaskID, w->Request.RecoveryTaskID);
    // A failed read counts as different. Both copies are cleared before the outcome is acted on.
    const bool same = pair && pair->publication == w->PublicationRecord && pair->recoveryRecord == w->RecoveryRecord;
    if (pair) pair->clear();
    w->clear();
    if (!same) return fail(batchGateTaskError());
    return {};
  };
  h.insertBatchGateTaskTx = [&gates](Manager& m, const Context& ctx, std::string_view taskId,
                                     std::string_view requestKey, const batchFrontPreparationBinding& front,
                                     const std::function<bool()>& beforeCommit) -> Result<void> {
    auto w = gateBindingOf(front);
    if (!w) return fail(w.error());
    batchGateTask held;
    held.env = queuedGateTask(taskId, requestKey, std::move(*w));
    // Sealing happens before the store's connection is taken, so a sealing failure opens no
    // transaction.
    auto sealed = sealBatchGateTask(held.env);
    if (!sealed) return fail(sealed.error());
    auto inserted = m.store.withConnection([&](Database& db) -> Result<void> {
      auto tx = Transaction::begin(db);
      if (!tx) return fail(tx.error());
      // This return, like the one after beforeCommit, leaves the transaction without a commit.
      if (auto r = gates.insertBatchGateTaskTx(ctx, db, *sealed, held.env); !r) return r;
      // Nothing stays unless the capability still holds at the commit.
      if (!beforeCommit()) return fail(batchGateTaskError());
      return tx->commit();
    });
    // Runs after success and failure alike, since the closure's result is held until the sealed
    // bytes are wiped.
    secureWipe(sealed->data(), sealed->size());
    return inserted;
  };
  h.scheduleBatchGateTaskLocked = [&gates](Manager& m, std::string_view taskId, const Context& lease,
                                           std::shared_ptr<Latch> start,
                                           std::shared_ptr<Latch> released) -> Result<void> {
    // The worker is set up from the row as stored, not from values the front still has in memory,
    // so the insert must have been committed before this call.
    auto row = getBatchGateTask(Context::background(), m.store, std::string(taskId));
    if (!row) return fail(row.error());
    batchGateTask held;
    held.env = std::move(*row);
    // The family's lease is registered for its worker, which releases it as its last act.
    auto run = gates.newBatchGateTaskLease(lease, held.env, std::move(released));
    // The front watches the lease itself and passes its end on as a cancel, at shutdown too, so
    // the family starts no watch of its own and the cancel is passed on once.
    return gates.registerBatchGateTaskLocked(run, std::move(start), /*creatorWatches=*/true);
  };
  h.cancelBatchGateTask = [&gates](Manager&, std::string_view taskId) -> Result<void> {
    auto r = gates.cancelBatchGateTask(std::string(taskId));
    if (!r) return fail(r.error());
    return {};
  };
  h.getBatchGateTask = [](const Context& ctx, Manager& m, std::string_view taskId) -> Result<batchFrontGateRow> {
    auto row = getBatchGateTask(ctx, m.store, std::string(taskId));
    if (!row) return fail(row.error());
    batchGateTask held;
    held.env = std::move(*row);
    return gateRowOf(held.env);
  };
  // The family opened and proved the record when it read the row.
  h.batchGateTaskValid = [](const batchFrontGateRow& row) {
    return row.scope == batchGateTaskScope && row.binding.isObject();
  };
  return h;
}

}  // namespace halvestra
