// The gate creation front: its create request, the recovery gate family's preparation behind
// each capability, the audited authorization of a grant against both parent rows, and the
// dispatch of a gate task, whose lease the family holds and whose worker starts once the
// capability has ended. The frame around it is batch_creation_frame.h.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "cookiebatch/fronts/batch_creation_frame.h"
#include "cookiebatch/fronts/batch_gate_create_fact.h"
#include "core/audit.h"
#include "core/sqlite.h"
#include "core/store.h"

namespace halvestra {

namespace {

// Whether a gate task's lease ended before the family released it: only such an end is a
// cancel to pass on. A context wakes its waiters before it runs its listeners, so the family's
// worker can release the lease it saw end before the listener notes the end: the release says
// whether the lease had ended by then, and the watch asks only once one of the two has spoken.
class leaseEnd {
 public:
  void endLease() {
    std::lock_guard lock(mu_);
    if (!released_) endedFirst_ = true;
    seen_ = true;
    cv_.notify_all();
  }
  void release(bool leaseEnded) {
    std::lock_guard lock(mu_);
    if (leaseEnded && !released_) endedFirst_ = true;
    released_ = true;
    cv_.notify_all();
  }
  // Called once the lease has ended: waits until its listener or the release has noted it.
  bool endedFirst() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return seen_ || released_; });
    return endedFirst_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_ = false;
  bool seen_ = false;
  bool endedFirst_ = false;
};

class batchGateCreateFront final : public batchCreationFrame<batchGateCreateWire> {
 public:
  using batchCreationFrame::batchCreationFrame;
  ~batchGateCreateFront() override { close(); }

  // ---- The request ----------------------------------------------------------------------------

  Result<batchGateCreateWire> parseAndTake(const Context& ctx, std::string_view body) override {
    auto parsed = parseBatchGateCreateRequest(ctx, body);
    if (!parsed) return fail(parsed.error());
    return (*parsed)->take(ctx);
  }

  std::string intentJson(const batchGateCreateWire& w) const override {
    json::Value v = json::Value::object();
    v.set("format", "halvestra.cookie-batch-recovery-gate-intent-request");
    v.set("version", 1);
    v.set("publicationTaskId", w.PublicationID);
    v.set("recoveryTaskId", w.RecoveryID);
    v.set("operationId", w.OperationID);
    v.set("action", w.Action);
    v.set("confirmResourceCleanup", w.ConfirmResourceCleanup);
    v.set("confirmPersistentGateResolution", w.ConfirmGateResolution);
    std::string text = batchCanonicalText(v).value_or(std::string());
    wipeBatchJson(v);
    return text;
  }

  Result<cancelRequest> parseCancel(const Context& ctx, std::string_view body) override {
    auto parsed = parseBatchGateCreateCancel(ctx, body);
    if (!parsed) return fail(requestError());
    return cancelRequest{parsed->AgentID, parsed->TaskID, parsed->RequestKey, parsed->OperationID};
  }

  // ---- The family and the permit ----------------------------------------------------------------

  std::function<bool(const Context&, int64_t, const batchFrontPreparationBinding&)> familyValid() const override {
    return f.gateHooks.bindingValid;
  }

  Result<void> familyPrepare(const batchFrontPreparationCall& call) override {
    if (!f.gateHooks.prepareBatchCookieRecoveryGatesChecked) return fail(authorityError());
    return f.gateHooks.prepareBatchCookieRecoveryGatesChecked(m, call);
  }

  // A gate capability's checks run while the caller's end would cancel it.
  bool registeredLocked(cap& c, const Context& ctx) override {
    auto stop = watchCallerLocked(c, ctx);
    const bool ok = c.registered && checkResourcesLocked(c, ctx).has_value();
    stop();
    return ok;
  }

  bool inspectableLocked(cap& c, const Context& ctx) override {
    auto stop = watchCallerLocked(c, ctx);
    const bool ok = checkResourcesLocked(c, ctx).has_value() && checkResourcesLocked(c, ctx).has_value();
    stop();
    return ok;
  }

  // The preparation is spent once, the authorization recorded against both parent rows, and the
  // resources checked again.
  bool grantableLocked(const Context& ctx, cap& c, const Context& pctx) override {
    return c.p->validateOnce(pctx).has_value() && recordAuthorization(ctx, c).has_value() &&
           checkResourcesLocked(c, ctx).has_value();
  }

  // One audited transaction that proves both parent rows still hold the records the preparation
  // bound, committed only while the capability holds.
  Result<void> recordAuthorization(const Context& ctx, cap& c) {
    auto [dctx, dcancel] = withCancel(c.ctx);
    std::function<bool()> link = afterFunc(ctx, dcancel);
    struct undo {
      std::function<bool()>& link;
      CancelFunc& cancel;
      ~undo() {
        link();
        cancel();
      }
    } undone{link, dcancel};
    if (!f.gateHooks.parentRecordsBoundTx) return fail(authorityError());
    std::lock_guard lock(m.mu);
    auto recorded = mutate(m.store, "cookies_batch_recovery_gate_source_authorized", "operation", c.w.OperationID,
                           "本次完整资源私有授权；未创建任务或执行门禁处置", [&](Database& tx) -> Result<void> {
                             if (auto bound = f.gateHooks.parentRecordsBoundTx(tx, dctx, c.binding.Prep); !bound)
                               return fail(bound.error());
                             if (!validLocked(ctx) || dctx.done() || !c.entry.activeLocked() || ctx.done())
                               return fail(authorityError());
                             return {};
                           });
    if (!recorded) return fail(authorityError());
    return {};
  }

  // ---- Dispatch ---------------------------------------------------------------------------------

  std::pair<taskPtr, std::optional<Error>> dispatch(const Context& ctx,
                                                    const std::shared_ptr<batchCreationGrant<batchGateCreateWire>>& g,
                                                    const capPtr& c, std::unique_lock<std::mutex>& capLock) override {
    using out = std::pair<taskPtr, std::optional<Error>>;
    const out refused{nullptr, authorityError()};
    auto t = std::make_shared<task>();
    if (g->retired || c->granted != g || c->dispatchAttempted || c->retired || !c->consumed || !c->p ||
        !c->p->consumed())
      return refused;
    c->dispatchAttempted = true;
    g->retired = true;
    std::function<bool()> stop = watchCallerLocked(*c, ctx);
    std::pair<Context, CancelFunc> lease;
    auto fails = [&]() -> out {
      stop();
      if (lease.second) lease.second();
      if (c->cancel) c->cancel();
      capLock.unlock();
      c->done.wait();
      t->wipe();
      t->self = nullptr;
      return refused;
    };
    if (!checkResourcesLocked(*c, ctx) || !issue(*t, *c)) return fails();
    const BatchGateCreateHooks& h = f.gateHooks;
    if (!h.insertBatchGateTaskTx || !h.scheduleBatchGateTaskLocked || !h.cancelBatchGateTask) return fails();
    const int64_t expires = t->binding.Prep.expiresUnix;
    lease = withDeadline(aCtx, std::chrono::steady_clock::now() +
                                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::system_clock::from_time_t(expires) - currentTime()));
    const CancelFunc cancelLease = lease.second;
    auto start = std::make_shared<Latch>();
    auto released = std::make_shared<Latch>();
    auto end = std::make_shared<leaseEnd>();
    bool scheduled = false, followed = false;
    {
      std::lock_guard lock(m.mu);
      const std::string capabilityId = c->w.CapabilityID;
      auto beforeCommit = [&] {
        auto live = capabilities.find(capabilityId);
        return validLocked(ctx) && !c->ctx.done() && !lease.first.done() && batchUnixNow() < expires &&
               live != capabilities.end() && live->second == c && c->entry.activeLocked();
      };
      if (!h.insertBatchGateTaskTx(m, c->ctx, t->id, c->w.RequestKey, t->binding.Prep, beforeCommit)) {
        m.mu.unlock();
        auto r = fails();
        m.mu.lock();
        return r;
      }
      tasks[t->id] = t;
      wg.add(1);
      // The family registers the task's run lease under lease.first and runs its worker once
      // start fires; the lease's release fires released. The front watches the lease: an end
      // that comes before the release (its deadline, the authority's close or the shutdown,
      // which ends it under mu) is noted as it happens and passed on to the family as a cancel
      // from the watch's own thread. A second task lets the worker start once the capability has
      // ended and lets the created task go once the lease is gone.
      scheduled = h.scheduleBatchGateTaskLocked(m, t->id, lease.first, start, released).has_value();
      if (scheduled) {
        (void)afterFunc(lease.first, [end] { end->endLease(); });
        auto watching = f.tasks.startLocked(
            TaskStart{.name = t->id,
                      .run =
                          [mgr = &m, pass = h.cancelBatchGateTask, id = t->id, leaseCtx = lease.first,
                           end](const Context&) {
                            leaseCtx.wait();
                            if (end->endedFirst()) (void)pass(*mgr, id);
                          }},
            authorityError());
        followed = watching &&
                   f.tasks
                       .startLocked(TaskStart{.run =
                                                  [this, t, held = c, start, released, end,
                                                   leaseCtx = lease.first, cancelLease](const Context&) {
                                                    held->done.wait();
                                                    start->trigger();
                                                    released->wait();
                                                    end->release(leaseCtx.done());
                                                    cancelLease();
                                                    t->done.trigger();
                                                    wg.done();
                                                  }},
                                    authorityError())
                       .has_value();
      }
      stop();
      if (c->cancel) c->cancel();
    }
    capLock.unlock();
    c->done.wait();
    if (!followed) {
      // Nothing follows the lease: it ends now, so that the cancel is passed on and a worker the
      // family scheduled settles the row as cancelled, and the created task is let go.
      cancelLease();
      if (scheduled) start->trigger();
      t->done.trigger();
      wg.done();
    }
    return {t, std::nullopt};
  }

  // ---- The task: repeated creates, facts and cancel ------------------------------------------------

  // A create with the request key of a task answers that task when it repeats its request
  // exactly and the task's facts read, and is refused otherwise.
  Result<std::optional<batchCreationReply>> repeatedCreate(const Context& ctx, const batchGateCreateWire& w) override {
    bool keyed = false;
    {
      std::lock_guard lock(m.mu);
      for (auto& [tid, t] : tasks) keyed = keyed || t->binding.Request.RequestKey == w.RequestKey;
    }
    if (!keyed) return std::optional<batchCreationReply>();
    auto found = knownTask(ctx, w);
    if (!found || !*found) return fail(requestError());
    auto reply = taskReply(ctx, **found);
    if (!reply) return fail(reply.error());
    return std::optional<batchCreationReply>(std::move(*reply));
  }

  Result<std::optional<taskPtr>> knownTask(const Context& ctx, const batchGateCreateWire& w) {
    if (self != this || !batchFrontCaller(K, ctx) || !batchCreateWireValid(w)) return fail(authorityError());
    taskPtr found;
    {
      std::lock_guard lock(m.mu);
      if (!validLocked(ctx) || w.AgentID != id) return fail(authorityError());
      for (auto& [tid, t] : tasks) {
        if (t->binding.Request.RequestKey == w.RequestKey) found = t;
      }
      if (!found) {
        if (keys.contains(w.RequestKey)) return fail(authorityError());
        return std::optional<taskPtr>();
      }
      if (!(found->binding.Request == w)) return fail(authorityError());
    }
    if (!queryTask(ctx, found)) return fail(authorityError());
    return std::optional<taskPtr>(found);
  }

  Result<json::Value> taskFacts(const Context& rctx, const task& t, const batchCreateBinding<batchGateCreateWire>& b1,
                                const std::function<bool()>& again) override {
    if (!f.gateHooks.getBatchGateTask) return fail(authorityError());
    auto row = f.gateHooks.getBatchGateTask(rctx, m, t.id);
    if (!row || row->id != t.id || row->requestKey != b1.Request.RequestKey ||
        row->scope != "internal_cookie_batch_recovery_gate_task" || !(row->binding == b1.Prep.wire) || !again() ||
        rctx.done()) {
      if (row) row->clear();
      return fail(authorityError());
    }
    batchGateCreateBindingView view{b1.AgentID, b1.Request, b1.Prep, f.gateHooks.bindingValid};
    auto fact = projectBatchGateCreateFact(batchUnixNow(), *row, view, f.gateHooks.batchGateTaskValid);
    row->clear();
    if (!fact) return fail(fact.error());
    return json::toValue(*fact);
  }

  // A cancel is passed on to the family once, and only while the task's row says it may still
  // stop; otherwise it only answers the facts.
  Result<void> cancelChecked(const Context& ctx, const taskPtr& t) override {
    auto row = f.gateHooks.getBatchGateTask ? f.gateHooks.getBatchGateTask(ctx, m, t->id)
                                            : Result<batchFrontGateRow>(fail(authorityError()));
    if (!row) return fail(authorityError());
    const std::string state = row->state;
    row->clear();
    bool pass = false;
    {
      std::lock_guard lock(m.mu);
      auto b2 = identityLocked(ctx, *t);
      if (!b2) return fail(authorityError());
      b2->clear();
      if (!t->cancelAttempted &&
          (state == "queued" || state == "running" || state == "cancelling" || state == "cleanup_pending")) {
        t->cancelAttempted = true;
        pass = true;
      }
    }
    if (pass && !f.gateHooks.cancelBatchGateTask(m, t->id)) return fail(authorityError());
    return {};
  }
};

}  // namespace

Result<std::shared_ptr<batchCreationHTTPService>> newBatchGateCreateFront(BatchCreationFronts& fronts,
                                                                          const Context& ctx) {
  auto s = std::make_shared<batchGateCreateFront>(fronts);
  if (auto r = s->start(ctx); !r) return fail(r.error());
  return std::shared_ptr<batchCreationHTTPService>(s);
}

}  // namespace halvestra
