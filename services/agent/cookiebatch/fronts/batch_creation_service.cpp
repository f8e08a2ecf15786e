#include "cookiebatch/fronts/batch_creation_service.h"

#include <map>
#include <set>
#include <thread>
#include <utility>

#include "cookiebatch/fronts/batch_creation_binding.h"
#include "cookiebatch/fronts/batch_creation_fronts.h"
#include "cookiebatch/fronts/batch_creation_requests.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "cookies/staging/cookie_staging.h"
#include "core/audit.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "cookiebatch/fronts/batch_gate_create_fact.h"
#include "internal/secretstore/secretstore.h"

namespace halvestra {

extern const char batchRecoveryCreatePreparationKey = 0;
extern const char batchGateCreatePreparationKey = 0;

namespace {

constexpr size_t kRegistrationsPerRun = 8;
constexpr size_t kReplyCap = 65536;

void wipeString(std::string& s) {
  if (!s.empty()) secureWipe(s.data(), s.size());
  s.clear();
}

bool marked(const Context& ctx, std::initializer_list<ContextKey> keys) {
  for (ContextKey k : keys) {
    if (ctx.value(k) != nullptr) return true;
  }
  return false;
}

int64_t unixNow() { return batchUnixNow(); }

template <class W>
class front;

template <class W>
struct capability;

template <class W>
struct createTask : batchRedacting {
  createTask* self = nullptr;
  front<W>* a = nullptr;
  std::string id;
  batchCreateBinding<W> binding;
  std::vector<uint8_t> cipher;
  int64_t issued = 0;
  Latch executionDone;
  Latch done;
  bool cancelAttempted = false;

  void wipe() {
    binding.clear();
    if (!cipher.empty()) secureWipe(cipher.data(), cipher.size());
    cipher.clear();
  }
};

template <class W>
struct grant : batchRedacting {
  grant() = default;
  grant(const grant&) = delete;
  grant& operator=(const grant&) = delete;
  grant* self = nullptr;
  capability<W>* c = nullptr;
  bool retired = false;
};

template <class W>
struct capability : batchRedacting {
  std::mutex mu;
  capability* self = nullptr;
  front<W>* a = nullptr;
  W w;
  int64_t created = 0;
  Context ctx;
  CancelFunc cancel;
  std::function<bool()> stopCaller;
  std::shared_ptr<batchFrontPreparation> p;
  batchCreateBinding<W> binding;
  std::unique_ptr<batchPermit> permit;
  Latch ready;
  Latch done;
  bool registered = false;
  bool retired = false;
  bool consumed = false;
  std::shared_ptr<grant<W>> granted;
  std::shared_ptr<createTask<W>> task;
  bool dispatchAttempted = false;
  // The capability's cancel, registered under its id in the fronts' tasks from its admission
  // until it ends or a task is created from it; under the manager's mu.
  GroupTask entry;
};

template <class W>
struct retireRef {
  std::shared_ptr<capability<W>> c;
  batchCreateRetireWire w;
  int64_t checked = 0;
};

template <class W>
class front final : public batchCreationHTTPService, public batchRedacting {
 public:
  static constexpr batchFrontKind K = W::kind;
  static constexpr bool gateFront = K == batchFrontKind::gate;
  using cap = capability<W>;
  using capPtr = std::shared_ptr<cap>;
  using task = createTask<W>;
  using taskPtr = std::shared_ptr<task>;

  front(BatchCreationFronts& fronts) : f(fronts), m(fronts.m) {}
  ~front() override { close(); }

  batchFrontKind kind() const override { return K; }

  std::string agentInstanceId() const override {
    std::lock_guard lock(m.mu);
    return id;
  }

  size_t registrations() const override {
    std::lock_guard lock(m.mu);
    return ids.size();
  }

  // ---- Authority --------------------------------------------------------------------------

  const void*& slotLocked() const {
    return gateFront ? f.batchGateCreateAuthority : f.batchCookieRecoveryCreateAuthority;
  }
  Error authorityError() const { return batchFrontAuthorityError(K); }
  Error requestError() const { return batchFrontRequestError(K); }
  bool gateOwnerLocked() const { return !gateFront || (f.gateHooks.gateOwnerLocked && f.gateHooks.gateOwnerLocked(m)); }

  Result<void> start(const Context& given) {
    if (!batchFrontCaller(K, given)) return fail(requestError());
    std::tie(svcCtx, svcCancel) = withCancel(given);
    if (auto r = newAuthority(svcCtx); !r) {
      svcCancel();
      return r;
    }
    return {};
  }

  Result<void> newAuthority(const Context& actx) {
    if (!batchFrontCaller(K, actx)) return fail(authorityError());
    std::lock_guard lock(m.mu);
    if (m.closingLocked() || slotLocked() != nullptr || actx.done() || !gateOwnerLocked())
      return fail(authorityError());
    std::tie(aCtx, aCancel) = withCancel(actx);
    id = newID();
    self = this;
    slotLocked() = this;
    // The authority lives until its context ends (or shutdown cancels its watch): the watch then
    // closes it. close waits for the watch to have left.
    auto watching = f.tasks.startLocked(TaskStart{.parent = aCtx,
                                                  .run =
                                                      [this](const Context& watch) {
                                                        watch.wait();
                                                        closeAuthority();
                                                        watcherDone.trigger();
                                                      }},
                                        authorityError());
    if (!watching) {
      slotLocked() = nullptr;
      self = nullptr;
      wipeString(id);
      aCancel();
      return fail(authorityError());
    }
    watched = true;
    return {};
  }

  bool validLocked(const Context& ctx) const {
    if (self != this || slotLocked() != this || !gateOwnerLocked()) return false;
    if (m.closingLocked() || aClosed || aCtx.done() || ctx.done()) return false;
    return true;
  }

  void closeAuthority() {
    if (self != this) return;
    {
      std::unique_lock lock(m.mu);
      if (aClosed) {
        lock.unlock();
        aDone.wait();
        return;
      }
      if (slotLocked() != this) return;
      aClosed = true;
      if (aCancel) aCancel();
      for (auto& [cid, c] : capabilities) {
        if (c->cancel) c->cancel();
      }
    }
    wg.wait();
    {
      std::lock_guard lock(m.mu);
      if (slotLocked() == this) slotLocked() = nullptr;
      for (auto& [tid, t] : tasks) {
        t->wipe();
        if (gateFront) t->self = nullptr;
      }
      capabilities.clear();
      tasks.clear();
      keys.clear();
      operations.clear();
      ids.clear();
      wipeString(id);
    }
    aDone.trigger();
  }

  // ---- Capabilities -----------------------------------------------------------------------

  // The end of ctx cancels the capability until the returned stop runs.
  std::function<bool()> watchCallerLocked(cap& c, const Context& ctx) {
    if (!c.cancel) return [] { return true; };
    return afterFunc(ctx, c.cancel);
  }

  bool preparationContextValid(cap& c, const Context& ctx, const batchFrontIntent& parsed) {
    if (c.self != &c || c.a != this || self != this) return false;
    std::unique_lock<std::mutex> capLock;
    if (gateFront) capLock = std::unique_lock(c.mu);
    std::lock_guard lock(m.mu);
    // The same context: the capability's own, not an equal one.
    if (ctx.value(gateFront ? &batchGateCreatePreparationKey : &batchRecoveryCreatePreparationKey) == nullptr)
      return false;
    const cap* const* marked = ctx.valueAs<cap*>(gateFront ? &batchGateCreatePreparationKey
                                                            : &batchRecoveryCreatePreparationKey);
    if (marked == nullptr || *marked != &c) return false;
    if (!validLocked(ctx)) return false;
    auto live = capabilities.find(c.w.CapabilityID);
    if (live == capabilities.end() || live->second.get() != &c || !c.entry.activeLocked()) return false;
    if (gateFront && (c.registered || c.retired || c.p)) return false;
    if (!(parsed == c.w.intent())) return false;
    return c.created > 0 && unixNow() < c.created + batchWindowSeconds;
  }

  Result<void> checkResourcesLocked(cap& c, const Context& ctx) {
    if (c.self != &c || c.a != this || self != this || c.retired || !c.registered || !c.p) return fail(authorityError());
    if (!gateFront && c.task) return fail(authorityError());
    if (ctx.done() || c.ctx.done()) return fail(authorityError());
    {
      std::lock_guard lock(m.mu);
      auto live = capabilities.find(c.w.CapabilityID);
      if (!validLocked(ctx) || live == capabilities.end() || live->second.get() != &c || !c.entry.activeLocked())
        return fail(authorityError());
    }
    batchFrontPreparationBinding now = c.p->binding();
    const bool same = now == c.binding.Prep;
    now.clear();
    if (!same) return fail(authorityError());
    if (!c.p->check(c.p->context())) return fail(authorityError());
    if (!c.binding.valid(ctx, unixNow())) return fail(authorityError());
    if (ctx.done()) return fail(authorityError());
    return {};
  }

  std::function<bool(const Context&, int64_t, const batchFrontPreparationBinding&)> familyValid() const {
    if constexpr (gateFront) return f.gateHooks.bindingValid;
    else return f.recoveryHooks.bindingValid;
  }

  Result<void> familyPrepare(const batchFrontPreparationCall& call) {
    if constexpr (gateFront) {
      if (!f.gateHooks.prepareBatchCookieRecoveryGatesChecked) return fail(authorityError());
      return f.gateHooks.prepareBatchCookieRecoveryGatesChecked(m, call);
    } else {
      if (!f.recoveryHooks.prepareBatchCookieRecoveryChecked) return fail(authorityError());
      return f.recoveryHooks.prepareBatchCookieRecoveryChecked(m, call);
    }
  }

  std::string intentJson(const W& w) const {
    json::Value v = json::Value::object();
    if constexpr (gateFront) {
      v.set("format", "halvestra.cookie-batch-recovery-gate-intent-request");
      v.set("version", 1);
      v.set("publicationTaskId", w.PublicationID);
      v.set("recoveryTaskId", w.RecoveryID);
      v.set("operationId", w.OperationID);
      v.set("action", w.Action);
      v.set("confirmResourceCleanup", w.ConfirmResourceCleanup);
      v.set("confirmPersistentGateResolution", w.ConfirmGateResolution);
    } else {
      v.set("format", "halvestra.cookie-batch-recovery-intent-request");
      v.set("version", 1);
      v.set("taskId", w.PublicationID);
      v.set("operationId", w.OperationID);
      v.set("action", w.Action);
      v.set("confirmCleanup", w.ConfirmCleanup);
      v.set("confirmPerTargetRestore", w.ConfirmRestore);
    }
    std::string text = batchCanonicalText(v).value_or(std::string());
    wipeBatchJson(v);
    return text;
  }

  // The readiness hook: binds the preparation, seals the permit, marks the capability registered
  // and holds the preparation until the capability ends.
  Result<void> readyHook(const capPtr& c, const Context& caller, const std::shared_ptr<batchFrontPreparation>& prep) {
    {
      std::unique_lock capLock(c->mu);
      c->p = prep;
      c->binding.AgentID = c->w.AgentID;
      c->binding.Request = c->w;
      c->binding.Prep = prep->binding();
      c->binding.familyValid = familyValid();
      if (prep->createdUnix() != c->created || c->binding.Prep.createdUnix != c->created ||
          !prep->check(prep->context()))
        return fail(authorityError());
      batchSealOptions opts;
      opts.identifier = c->w.CapabilityID;
      if (gateFront) {
        opts.gateOwner = [this] {
          std::lock_guard lock(m.mu);
          return gateOwnerLocked();
        };
      }
      const Context& pctx = prep->context();
      auto sealed = sealBatchDocument(gateFront ? batchGateCreatePermitKind : batchRecoveryCreatePermitKind, &pctx, &m,
                                      unixNow(), c->binding, opts);
      if (!sealed) return fail(authorityError());
      c->permit = std::move(*sealed);
      if (!prep->check(pctx)) return fail(authorityError());
      {
        std::lock_guard lock(m.mu);
        auto live = capabilities.find(c->w.CapabilityID);
        if (!validLocked(caller) || c->ctx.done() || live == capabilities.end() || live->second != c)
          return fail(authorityError());
        if (c->stopCaller) c->stopCaller();
        c->registered = true;
      }
      c->ready.trigger();
    }
    c->ctx.wait();
    if (!gateFront) {
      taskPtr t;
      {
        std::lock_guard capLock(c->mu);
        t = c->task;
      }
      if (t) t->executionDone.wait();
      std::lock_guard capLock(c->mu);
      c->p.reset();
    }
    return fail(authorityError());
  }

  void endStep(const capPtr& c) {
    if (!gateFront) {
      if (c->cancel) c->cancel();
      if (c->stopCaller) c->stopCaller();
    }
    {
      std::lock_guard capLock(c->mu);
      if (gateFront) {
        if (c->cancel) c->cancel();
        if (c->stopCaller) c->stopCaller();
      }
      c->registered = false;
      c->retired = true;
      c->p.reset();
      batchPermit::discard(c->permit.get());
      c->permit.reset();
      c->binding.clear();
      if (gateFront && c->granted) c->granted->retired = true;
      {
        std::lock_guard lock(m.mu);
        auto live = capabilities.find(c->w.CapabilityID);
        if (live != capabilities.end() && (!gateFront || live->second == c)) capabilities.erase(live);
        c->entry.releaseLocked();
        c->w.clear();
      }
      if (gateFront) {
        c->ctx = Context();
        c->cancel = nullptr;
        c->stopCaller = nullptr;
      }
    }
    c->ready.trigger();
    c->done.trigger();
    // Last: once the authority's count is released it may close and go.
    wg.done();
  }

  Result<capPtr> registerChecked(const Context& ctx, std::string_view body) {
    if (self != this || !batchFrontCaller(K, ctx)) return fail(authorityError());
    W w;
    if (auto taken = parseAndTake(ctx, body); !taken) {
      return fail(taken.error());
    } else {
      w = std::move(*taken);
    }
    auto c = std::make_shared<cap>();
    {
      std::lock_guard lock(m.mu);
      const bool admitted = validLocked(ctx) && w.AgentID == id && (gateFront || w.CapabilityID != w.OperationID) &&
                            w.CapabilityID != id && w.OperationID != id && capabilities.empty() &&
                            ids.size() < kRegistrationsPerRun && !ids.contains(w.CapabilityID) &&
                            !keys.contains(w.RequestKey) && !operations.contains(w.OperationID) &&
                            !m.taskRegisteredLocked(w.CapabilityID) && !m.taskRegisteredLocked(w.OperationID);
      if (!admitted) {
        w.clear();
        return fail(authorityError());
      }
      c->self = c.get();
      c->a = this;
      c->w = w;
      c->created = unixNow();
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::system_clock::from_time_t(c->created + batchWindowSeconds) -
                                currentTime());
      auto [dctx, dcancel] = withDeadline(aCtx, deadline);
      c->ctx = withValue(dctx, gateFront ? &batchGateCreatePreparationKey : &batchRecoveryCreatePreparationKey,
                         std::any(static_cast<cap*>(c.get())));
      auto entered = f.tasks.enterLocked(dcancel, authorityError(), w.CapabilityID);
      if (!entered) {
        dcancel();
        w.clear();
        return fail(authorityError());
      }
      c->entry = std::move(*entered);
      c->cancel = dcancel;
      c->stopCaller = afterFunc(ctx, dcancel);
      capabilities[w.CapabilityID] = c;
      ids.insert(w.CapabilityID);
      keys.insert(w.RequestKey);
      operations.insert(w.OperationID);
      wg.add(1);
    }
    std::string intent = intentJson(w);
    w.clear();
    // The preparation runs on a task of its own, which holds the family's preparation until the
    // capability ends and then ends it.
    auto prepared = std::make_shared<std::string>(std::move(intent));
    auto preparing = f.tasks.start(
        TaskStart{.run =
                      [this, c, ctx, prepared](const Context&) {
                        batchFrontPreparationCall call;
                        call.ctx = c->ctx;
                        call.intent = *prepared;
                        call.created = c->created;
                        call.contextValid = [this, c](const Context& pctx, const batchFrontIntent& parsed) {
                          return preparationContextValid(*c, pctx, parsed);
                        };
                        call.ready = [this, c, ctx](const std::shared_ptr<batchFrontPreparation>& prep) {
                          return readyHook(c, ctx, prep);
                        };
                        try {
                          (void)familyPrepare(call);
                        } catch (...) {
                          // An escaped failure ends the capability like any other.
                        }
                        wipeString(*prepared);
                        endStep(c);
                      }},
        authorityError());
    if (!preparing) {
      // No preparation runs: the capability ends here as its task would have ended it.
      wipeString(*prepared);
      endStep(c);
    }

    // Whichever first: the caller leaves or the capability is registered (or ended).
    std::function<bool()> wake = afterFunc(ctx, [c] { c->ready.trigger(); });
    c->ready.wait();
    wake();
    bool ok = false;
    {
      std::lock_guard capLock(c->mu);
      if constexpr (gateFront) {
        auto stop = watchCallerLocked(*c, ctx);
        ok = c->registered && checkResourcesLocked(*c, ctx).has_value();
        stop();
      } else {
        ok = c->registered && !c->retired && !c->ctx.done() && !ctx.done();
      }
    }
    if (!ok) {
      discard(*c);
      return fail(authorityError());
    }
    return c;
  }

  void discard(cap& c) {
    {
      std::lock_guard capLock(c.mu);
      if (c.cancel) c.cancel();
    }
    c.done.wait();
  }

  Result<W> parseAndTake(const Context& ctx, std::string_view body) {
    if constexpr (gateFront) {
      auto parsed = parseBatchGateCreateRequest(ctx, body);
      if (!parsed) return fail(parsed.error());
      return (*parsed)->take(ctx);
    } else {
      auto parsed = parseBatchRecoveryCreateRequest(ctx, body);
      if (!parsed) return fail(parsed.error());
      return (*parsed)->take(ctx);
    }
  }

  json::Value receipt(const cap& c) const {
    json::Value v = json::Value::object();
    v.set("agentInstanceId", c.w.AgentID);
    v.set(std::string(batchFrontTextsOf(K).capabilityKey), c.w.CapabilityID);
    v.set("publicationTaskId", c.w.PublicationID);
    if constexpr (gateFront) v.set("recoveryTaskId", c.w.RecoveryID);
    v.set("requestKey", c.w.RequestKey);
    v.set("operationId", c.w.OperationID);
    v.set("createdUnix", static_cast<long long>(c.created));
    v.set("expiresUnix", static_cast<long long>(c.created + batchWindowSeconds));
    v.set("targetCount", static_cast<long long>(c.binding.Prep.current.size()));
    v.set("resourcesAuthenticated", true);
    v.set("writeAuthority", false);
    v.set("executionAuthority", false);
    return v;
  }

  Result<json::Value> inspectChecked(const Context& ctx, cap& c) {
    if (c.self != &c || c.a != this || self != this) return fail(authorityError());
    if (gateFront && !batchFrontCaller(K, ctx)) return fail(authorityError());
    std::unique_lock capLock(c.mu);
    bool ok;
    if constexpr (gateFront) {
      auto stop = watchCallerLocked(c, ctx);
      ok = checkResourcesLocked(c, ctx).has_value() && checkResourcesLocked(c, ctx).has_value();
      stop();
    } else {
      ok = !c.consumed && checkResourcesLocked(c, ctx).has_value();
      if (ok) {
        std::lock_guard lock(m.mu);
        auto live = capabilities.find(c.w.CapabilityID);
        ok = validLocked(ctx) && !c.ctx.done() && live != capabilities.end() && live->second.get() == &c;
      }
    }
    if (!ok) {
      if (c.cancel) c.cancel();
      capLock.unlock();
      c.done.wait();
      return fail(authorityError());
    }
    return receipt(c);
  }

  Result<capPtr> capabilityOf(const Context& ctx, const std::string& cid) {
    std::lock_guard lock(m.mu);
    if (!validLocked(ctx)) return fail(requestError());
    auto it = capabilities.find(cid);
    if (it == capabilities.end() || it->second->self != it->second.get() || it->second->a != this)
      return fail(requestError());
    return it->second;
  }

  Result<batchCreationReply> capabilityReply(const Context& ctx, const capPtr& c) {
    auto first = inspectChecked(ctx, *c);
    if (!first) return fail(first.error());
    batchCreationReply r;
    r.value = std::move(*first);
    r.revalidate = [this, c](const Context& rctx, json::Value& value) {
      auto again = inspectChecked(rctx, *c);
      if (!again) return false;
      value = std::move(*again);
      return true;
    };
    return r;
  }

  // ---- Retirement -------------------------------------------------------------------------

  Result<void> rememberRetirement(const Context& ctx, const capPtr& c) {
    std::lock_guard capLock(c->mu);
    {
      std::lock_guard lock(m.mu);
      auto live = capabilities.find(c->w.CapabilityID);
      if (!validLocked(ctx) || c->self != c.get() || c->a != this || live == capabilities.end() ||
          live->second != c || !c->registered || c->retired || c->task || c->dispatchAttempted)
        return fail(requestError());
    }
    batchCreateRetireWire w;
    w.kind = K;
    w.format = std::string(batchFrontTextsOf(K).retireFormat);
    w.version = 1;
    w.agentInstanceId = c->w.AgentID;
    w.capabilityId = c->w.CapabilityID;
    w.requestKey = c->w.RequestKey;
    w.operationId = c->w.OperationID;
    std::lock_guard lock(retireMu);
    if (svcCtx.done() || retireRefs.size() >= kRegistrationsPerRun || retireRefs.contains(w.capabilityId))
      return fail(requestError());
    auto ref = std::make_shared<retireRef<W>>();
    ref->c = c;
    ref->w = w;
    retireRefs[w.capabilityId] = ref;
    return {};
  }

  // The capability's mu is held.
  bool retireOwnerLocked(const Context& ctx, const retireRef<W>& ref) {
    const cap& c = *ref.c;
    if (c.self != &c || c.a != this || c.task || c.dispatchAttempted) return false;
    std::lock_guard lock(m.mu);
    if (!validLocked(ctx) || ref.w.agentInstanceId != id) return false;
    if (c.retired) return true;
    auto live = capabilities.find(ref.w.capabilityId);
    return live != capabilities.end() && live->second.get() == &c && c.entry.activeLocked() &&
           c.w.AgentID == ref.w.agentInstanceId && c.w.CapabilityID == ref.w.capabilityId &&
           c.w.RequestKey == ref.w.requestKey && c.w.OperationID == ref.w.operationId;
  }

  bool retiredProof(const Context& ctx, const retireRef<W>& ref) {
    cap& c = *ref.c;
    std::lock_guard capLock(c.mu);
    if (!retireOwnerLocked(ctx, ref)) return false;
    if (!c.retired || c.registered || c.p || c.permit || !c.w.zero() || !c.binding.empty()) return false;
    if (gateFront) {
      if (c.cancel || c.stopCaller) return false;
    } else if (!c.ctx.done()) {
      return false;
    }
    return c.done.triggered();
  }

  Result<batchCreationReply> retireCapabilityChecked(const Context& ctx, const std::string& cid,
                                                     std::string_view body) {
    auto parsed = parseBatchCreateRetire(K, body);
    if (!parsed || parsed->capabilityId != cid) return fail(requestError());
    std::shared_ptr<retireRef<W>> ref;
    {
      std::lock_guard lock(retireMu);
      auto it = retireRefs.find(cid);
      if (it != retireRefs.end()) ref = it->second;
    }
    if (!ref || !(ref->w == *parsed)) return fail(requestError());
    {
      std::lock_guard create(createMu);
      std::lock_guard capLock(ref->c->mu);
      if (!retireOwnerLocked(ctx, *ref)) return fail(requestError());
      if (ref->c->cancel) ref->c->cancel();
    }
    ref->c->done.wait();
    if (!retiredProof(ctx, *ref)) return fail(requestError());
    json::Value doc = json::Value::object();
    {
      std::lock_guard capLock(ref->c->mu);
      if (ref->checked == 0) ref->checked = unixNow();
      doc.set("format", std::string(batchFrontTextsOf(K).retirementFormat));
      doc.set("version", 1);
      doc.set("agentInstanceId", parsed->agentInstanceId);
      doc.set(std::string(batchFrontTextsOf(K).capabilityKey), parsed->capabilityId);
      doc.set("requestKey", parsed->requestKey);
      doc.set("operationId", parsed->operationId);
      doc.set("retiredCheckedUnix", static_cast<long long>(ref->checked));
      doc.set("capabilityRetired", true);
      doc.set("resourcesRetired", true);
      doc.set("writeAuthority", false);
      doc.set("executionAuthority", false);
    }
    batchCreationReply r;
    r.value = std::move(doc);
    r.revalidate = [this, ref](const Context& rctx, json::Value&) { return retiredProof(rctx, *ref); };
    return r;
  }

  // ---- The service ------------------------------------------------------------------------

  bool owner(const Context& ctx) {
    std::lock_guard lock(m.mu);
    return validLocked(ctx);
  }

  json::Value instanceDocument() {
    json::Value v = json::Value::object();
    v.set("format", std::string(batchFrontTextsOf(K).instanceFormat));
    v.set("version", 1);
    {
      std::lock_guard lock(m.mu);
      v.set("agentInstanceId", id);
    }
    v.set("scope", std::string(batchFrontTextsOf(K).scope));
    return v;
  }

  Result<std::pair<Context, std::function<void()>>> begin(const Context& ctx) {
    if (!batchFrontCaller(K, ctx)) return fail(requestError());
    std::lock_guard lock(mu);
    if (closed || svcCtx.done()) return fail(requestError());
    ops.add(1);
    auto [octx, ocancel] = withCancel(ctx);
    std::function<bool()> link = afterFunc(svcCtx, ocancel);
    return std::pair<Context, std::function<void()>>(octx, [this, link, ocancel] {
      link();
      ocancel();
      ops.done();
    });
  }

  Result<batchCreationReply> perform(const Context& ctx, std::string_view operation, const std::string& pathID,
                                     std::string_view body) override {
    auto admitted = begin(ctx);
    if (!admitted) return fail(admitted.error());
    struct doneStep {
      std::function<void()> f;
      ~doneStep() { f(); }
    } ended{admitted->second};
    return performChecked(admitted->first, operation, pathID, body);
  }

  Result<batchCreationReply> performChecked(const Context& ctx, std::string_view operation, const std::string& pathID,
                                            std::string_view body) {
    if (operation == "instance") {
      if (!body.empty() || !pathID.empty() || !owner(ctx)) return fail(requestError());
      batchCreationReply r;
      r.value = instanceDocument();
      r.revalidate = [this](const Context& rctx, json::Value&) { return owner(rctx); };
      return r;
    }
    if (operation == "register") {
      if (!pathID.empty()) return fail(requestError());
      auto c = registerChecked(ctx, body);
      if (!c) return fail(requestError());
      if (!rememberRetirement(ctx, *c)) {
        discard(**c);
        return fail(requestError());
      }
      return capabilityReply(ctx, *c);
    }
    if (operation == "inspect") {
      if (!body.empty()) return fail(requestError());
      auto c = capabilityOf(ctx, pathID);
      if (!c) return fail(c.error());
      return capabilityReply(ctx, *c);
    }
    if (operation == "retire") return retireCapabilityChecked(ctx, pathID, body);
    if (operation == "create") {
      if (!pathID.empty()) return fail(requestError());
      return create(ctx, body);
    }
    if (operation == "query") {
      if (!body.empty()) return fail(requestError());
      auto t = taskOf(ctx, pathID);
      if (!t) return fail(t.error());
      return taskReply(ctx, *t);
    }
    if (operation == "cancel") return cancel(ctx, pathID, body);
    return fail(requestError());
  }

  std::pair<bool, std::optional<Error>> publish(const Context& ctx, const batchCreationWrite& write, int status,
                                                batchCreationReply& reply) override {
    std::lock_guard lock(mu);
    if (closed || svcCtx.done() || !batchFrontCaller(K, ctx)) return {false, requestError()};
    if (!reply.revalidate || !reply.revalidate(ctx, reply.value)) return {false, requestError()};
    auto encoded = encodeBatchCreationReply(K, &reply.value);
    if (!encoded) return {false, encoded.error()};
    if (!owner(ctx)) {
      secureWipe(encoded->data(), encoded->size());
      return {false, requestError()};
    }
    std::string bytes = *encoded;
    secureWipe(encoded->data(), encoded->size());
    write("application/json; charset=utf-8", status, std::move(bytes));
    return {true, std::nullopt};
  }

  void close() override {
    if (svcCancel) svcCancel();
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    closeAuthority();
    ops.wait();
    if (watched) watcherDone.wait();
    std::lock_guard lock(retireMu);
    retireRefs.clear();
  }

  // ---- Create, query, cancel (the task half) ---------------------------------------------

  Result<batchCreationReply> create(const Context& ctx, std::string_view body);
  Result<std::shared_ptr<grant<W>>> authorize(const Context& ctx, const capPtr& c);
  Result<void> recordAuthorization(const Context& ctx, cap& c);
  std::pair<taskPtr, std::optional<Error>> dispatchChecked(const Context& ctx, const std::shared_ptr<grant<W>>& g);
  Result<void> protect(task& t);
  Result<batchCreateBinding<W>> identityLocked(const Context& ctx, const task& t);
  taskPtr known(const Context& ctx, const W& w);
  Result<std::optional<taskPtr>> knownTask(const Context& ctx, const W& w);
  Result<json::Value> queryTask(const Context& ctx, const taskPtr& t);
  Result<void> cancelTask(const Context& ctx, const taskPtr& t);
  Result<taskPtr> taskOf(const Context& ctx, const std::string& tid) {
    std::lock_guard lock(m.mu);
    if (!validLocked(ctx)) return fail(requestError());
    auto it = tasks.find(tid);
    if (it == tasks.end() || it->second->self != it->second.get() || it->second->a != this) return fail(requestError());
    return it->second;
  }
  Result<batchCreationReply> taskReply(const Context& ctx, const taskPtr& t);
  Result<batchCreationReply> cancel(const Context& ctx, const std::string& tid, std::string_view body);

  BatchCreationFronts& f;
  Manager& m;

  // The authority, guarded by the manager's mu.
  front* self = nullptr;
  std::string id;
  Context aCtx;
  CancelFunc aCancel;
  std::map<std::string, capPtr> capabilities;
  std::map<std::string, taskPtr> tasks;
  std::set<std::string> keys, operations, ids;
  WaitGroup wg;
  bool aClosed = false;
  Latch aDone;
  // The task that closes the authority when its context ends, once started; close waits for it.
  bool watched = false;
  Latch watcherDone;

  // The service.
  Context svcCtx;
  CancelFunc svcCancel;
  std::mutex mu;
  std::mutex createMu;
  bool closed = false;
  WaitGroup ops;
  std::mutex retireMu;
  std::map<std::string, std::shared_ptr<retireRef<W>>> retireRefs;
};

// ---- Authorization -------------------------------------------------------------------------

template <class W>
Result<void> front<W>::recordAuthorization(const Context& ctx, cap& c) {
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

template <class W>
Result<std::shared_ptr<grant<W>>> front<W>::authorize(const Context& ctx, const capPtr& c) {
  if (!batchFrontCaller(K, ctx) || c->self != c.get() || self != this || c->a != this) return fail(authorityError());
  std::unique_lock capLock(c->mu);
  if (c->consumed || c->retired) return fail(authorityError());
  std::function<bool()> stop = [] { return true; };
  if (gateFront) stop = watchCallerLocked(*c, ctx);
  bool ok = checkResourcesLocked(*c, ctx).has_value();
  c->consumed = true;
  if (ok) {
    const Context pctx = c->p->context();
    auto taken = c->permit ? c->permit->take(pctx, m) : Result<batchTaken>(fail(authorityError()));
    if (taken) {
      auto opened = openBatchDocument(gateFront ? batchGateCreatePermitKind : batchRecoveryCreatePermitKind, pctx,
                                      taken->cipher.bytes(), taken->id, unixNow(), c->binding, c->w.CapabilityID);
      if (opened) {
        opened->binding.clear();
      } else {
        ok = false;
      }
      taken->cipher.wipe();
    } else {
      ok = false;
    }
    if (ok) {
      if constexpr (gateFront) {
        ok = c->p->validateOnce(pctx).has_value() && recordAuthorization(ctx, *c).has_value() &&
             checkResourcesLocked(*c, ctx).has_value();
      } else {
        ok = c->p->check(pctx).has_value() && !ctx.done();
      }
    }
  }
  stop();
  if (!ok) {
    if (c->cancel) c->cancel();
    capLock.unlock();
    c->done.wait();
    return fail(authorityError());
  }
  auto g = std::make_shared<grant<W>>();
  g->self = g.get();
  g->c = c.get();
  c->granted = g;
  return g;
}

// ---- Task association ----------------------------------------------------------------------

template <class W>
json::Value associationDocument(const createTask<W>& t) {
  const batchFrontTexts& tx = batchFrontTextsOf(W::kind);
  json::Value v = json::Value::object();
  v.set("format", std::string(tx.associationFormat));
  v.set("version", 1);
  v.set("scope", std::string(tx.scope));
  v.set("taskId", t.id);
  v.set(std::string(tx.associationCapabilityKey), t.binding.Request.CapabilityID);
  v.set("issuedUnix", static_cast<long long>(t.issued));
  v.set("expiresUnix", static_cast<long long>(t.binding.Prep.expiresUnix));
  v.set("binding", json::toValue(t.binding.wire()));
  return v;
}

template <class W>
Result<void> front<W>::protect(task& t) {
  json::Value doc = associationDocument(t);
  auto text = batchCanonicalText(doc);
  wipeBatchJson(doc);
  if (!text) return fail(authorityError());
  auto sealed = text->size() <= batchSealLimit
                    ? secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()),
                                                                    text->size()))
                    : Result<std::vector<uint8_t>>(fail(authorityError()));
  secureWipe(text->data(), text->size());
  if (!sealed) return fail(authorityError());
  t.cipher = std::move(*sealed);
  return {};
}

template <class W>
Result<batchCreateBinding<W>> front<W>::identityLocked(const Context& ctx, const task& t) {
  if (t.self != &t || t.a != this || !validLocked(ctx)) return fail(authorityError());
  auto it = tasks.find(t.id);
  if (it == tasks.end() || it->second.get() != &t) return fail(authorityError());
  auto plain = secretstore::Unprotect(t.cipher);
  if (!plain) return fail(authorityError());
  json::Value doc = associationDocument(t);
  auto text = batchCanonicalText(doc);
  wipeBatchJson(doc);
  const bool same = text && *text == plain->view();
  if (text) secureWipe(text->data(), text->size());
  if (!same || !t.binding.valid(Context(), t.issued)) return fail(authorityError());
  return t.binding;
}

// ---- Dispatch ------------------------------------------------------------------------------

template <class W>
std::pair<std::shared_ptr<createTask<W>>, std::optional<Error>> front<W>::dispatchChecked(
    const Context& ctx, const std::shared_ptr<grant<W>>& g) {
  using out = std::pair<taskPtr, std::optional<Error>>;
  const out refused{nullptr, authorityError()};
  if (!batchFrontCaller(K, ctx) || self != this || !g || g->self != g.get() || g->c == nullptr ||
      g->c->self != g->c || g->c->a != this)
    return refused;
  capPtr c;
  {
    std::lock_guard lock(m.mu);
    auto live = capabilities.find(g->c->w.CapabilityID);
    if (live != capabilities.end() && live->second.get() == g->c) c = live->second;
  }
  if (!c) return refused;
  std::unique_lock capLock(c->mu);
  auto t = std::make_shared<task>();
  if constexpr (!gateFront) {
    if (c->granted != g || c->task || c->retired) return refused;
    c->granted.reset();
    auto fails = [&]() -> out {
      if (c->cancel) c->cancel();
      t->wipe();
      return refused;
    };
    if (!checkResourcesLocked(*c, ctx)) return fails();
    t->id = newID();
    t->binding = c->binding;
    t->issued = unixNow();
    t->self = t.get();
    t->a = this;
    if (!protect(*t)) return fails();
    const BatchRecoveryCreateHooks& h = f.recoveryHooks;
    if (!h.persistBatchRecoveryTaskLocked || !h.registerBatchRecoveryTaskLocked || !h.cancelBatchRecoveryTaskLocked ||
        !h.runBatchRecoveryTaskPrepared)
      return fails();
    std::optional<Error> registration;
    std::pair<Context, std::function<void()>> run;
    bool unstarted = false;
    {
      std::lock_guard lock(m.mu);
      auto live = capabilities.find(c->w.CapabilityID);
      if (!validLocked(ctx) || c->ctx.done() || unixNow() >= c->created + batchWindowSeconds ||
          live == capabilities.end() || live->second != c || !c->entry.activeLocked())
        return fails();
      const SqlValue args[] = {t->id, c->w.RequestKey};
      auto counted = m.store.withConnection([&](Database& db) {
        return db.queryRow("SELECT COUNT(*) FROM cookie_batch_recovery_jobs WHERE id=? OR request_key=?", args);
      });
      if (!counted || !*counted || (*counted)->empty() || !std::holds_alternative<int64_t>((**counted)[0]) ||
          std::get<int64_t>((**counted)[0]) != 0)
        return fails();
      if (!h.persistBatchRecoveryTaskLocked(m, *c->p, c->w.RequestKey, t->id)) return fails();
      auto armed = h.registerBatchRecoveryTaskLocked(m, aCtx, t->id);
      if (armed) {
        run = std::move(*armed);
      } else {
        (void)h.cancelBatchRecoveryTaskLocked(m, t->id);
        registration = armed.error();
      }
      c->task = t;
      capabilities.erase(c->w.CapabilityID);
      c->entry.releaseLocked();
      tasks[t->id] = t;
      wg.add(1);
      // The run, then the capability's end; the task's count goes last.
      std::shared_ptr<batchFrontPreparation> prep = c->p;
      auto ended = [this, c, t, finish = run.second] {
        t->executionDone.trigger();
        if (c->cancel) c->cancel();
        c->done.wait();
        if (finish) finish();
        t->done.trigger();
        wg.done();
      };
      auto running = f.tasks.startLocked(
          TaskStart{.run =
                        [this, t, prep, run, ended, failed = registration.has_value()](const Context&) {
                          if (!failed) {
                            try {
                              f.recoveryHooks.runBatchRecoveryTaskPrepared(run.first, m, t->id, *prep);
                            } catch (...) {
                              // The row is the task's only outcome; the front reads it through its query.
                            }
                          }
                          ended();
                        }},
          authorityError());
      if (!running) {
        // No thread for the run: the row is recorded cancelled and the task ends below, without
        // waiting for the capability, whose own thread waits for the task's execution.
        if (!registration) (void)h.cancelBatchRecoveryTaskLocked(m, t->id);
        registration = running.error();
        unstarted = true;
      }
    }
    if (unstarted) {
      t->executionDone.trigger();
      if (c->cancel) c->cancel();
      if (run.second) run.second();
      t->done.trigger();
      wg.done();
    }
    return {t, registration};
  } else {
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
    if (!checkResourcesLocked(*c, ctx)) return fails();
    t->id = newID();
    t->binding = c->binding;
    t->issued = unixNow();
    t->self = t.get();
    t->a = this;
    if (!protect(*t)) return fails();
    const BatchGateCreateHooks& h = f.gateHooks;
    if (!h.insertBatchGateTaskTx || !h.scheduleBatchGateTaskLocked || !h.cancelBatchGateTask) return fails();
    const int64_t expires = t->binding.Prep.expiresUnix;
    lease = withDeadline(aCtx, std::chrono::steady_clock::now() +
                                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::system_clock::from_time_t(expires) - currentTime()));
    const CancelFunc cancelLease = lease.second;
    auto start = std::make_shared<Latch>();
    auto released = std::make_shared<Latch>();
    bool scheduled = false, followed = false;
    {
      std::lock_guard lock(m.mu);
      const std::string capabilityId = c->w.CapabilityID;
      auto beforeCommit = [&] {
        auto live = capabilities.find(capabilityId);
        return validLocked(ctx) && !c->ctx.done() && !lease.first.done() && unixNow() < expires &&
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
      // The family holds the task's lease (its cancel and its expiry watch) and runs its worker
      // once start fires; the lease's release fires released. The front's task lets the worker
      // start once the capability has ended and lets the created task go once the lease is gone.
      scheduled = h.scheduleBatchGateTaskLocked(m, t->id, lease.first, start, released).has_value();
      if (scheduled) {
        followed = f.tasks
                       .startLocked(TaskStart{.run =
                                                  [this, t, held = c, start, released, cancelLease](const Context&) {
                                                    held->done.wait();
                                                    start->trigger();
                                                    released->wait();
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
      // Nothing follows the lease: it ends now, so that a worker the family scheduled settles the
      // row as cancelled, and the created task is let go.
      cancelLease();
      if (scheduled) start->trigger();
      t->done.trigger();
      wg.done();
    }
    return {t, std::nullopt};
  }
}

// ---- Repeated creates, query and cancel -------------------------------------------------------

template <class W>
std::shared_ptr<createTask<W>> front<W>::known(const Context& ctx, const W& w) {
  std::lock_guard lock(m.mu);
  if (!validLocked(ctx)) return nullptr;
  for (auto& [tid, t] : tasks) {
    if (t->binding.Request == w) return t;
  }
  return nullptr;
}

template <class W>
Result<std::optional<std::shared_ptr<createTask<W>>>> front<W>::knownTask(const Context& ctx, const W& w) {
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

template <class W>
Result<json::Value> front<W>::queryTask(const Context& ctx, const taskPtr& t) {
  if (self != this) return fail(authorityError());
  batchCreateBinding<W> b1;
  GroupTask read;
  {
    std::lock_guard lock(m.mu);
    auto first = identityLocked(ctx, *t);
    if (!first) return fail(first.error());
    b1 = std::move(*first);
    if (gateFront) {
      // A gate task's read counts among the fronts' tasks until it has left.
      auto entered = f.tasks.enterLocked(nullptr, authorityError());
      if (!entered) {
        b1.clear();
        return fail(authorityError());
      }
      read = std::move(*entered);
      wg.add(1);
    }
  }
  struct counted {
    front* a;
    GroupTask& read;
    ~counted() {
      if (gateFront) {
        read.release();
        a->wg.done();
      }
    }
  } reading{this, read};
  auto [rctx, rcancel] = withCancel(ctx);
  std::function<bool()> link = afterFunc(aCtx, rcancel);
  auto finish = [&](Result<json::Value> r) {
    link();
    rcancel();
    b1.clear();
    return r;
  };
  auto again = [&]() -> bool {
    std::lock_guard lock(m.mu);
    auto b2 = identityLocked(ctx, *t);
    const bool same = b2 && b2->wire() == b1.wire();
    if (b2) b2->clear();
    return same;
  };
  if constexpr (gateFront) {
    if (!f.gateHooks.getBatchGateTask) return finish(fail(authorityError()));
    auto row = f.gateHooks.getBatchGateTask(rctx, m, t->id);
    if (!row || row->id != t->id || row->requestKey != b1.Request.RequestKey ||
        row->scope != "internal_cookie_batch_recovery_gate_task" || !(row->binding == b1.Prep.wire) || !again() ||
        rctx.done()) {
      if (row) row->clear();
      return finish(fail(authorityError()));
    }
    batchGateCreateBindingView view{b1.AgentID, b1.Request, b1.Prep, f.gateHooks.bindingValid};
    auto fact = projectBatchGateCreateFact(unixNow(), *row, view, f.gateHooks.batchGateTaskValid);
    row->clear();
    if (!fact) return finish(fail(fact.error()));
    return finish(json::toValue(*fact));
  } else {
    if (!f.recoveryHooks.getBatchRecoveryTask || !f.recoveryHooks.projectBatchRecoveryTaskFacts)
      return finish(fail(authorityError()));
    auto row = f.recoveryHooks.getBatchRecoveryTask(rctx, m, t->id);
    auto created = row ? stampTime(row->createdAt) : std::nullopt;
    auto expires = row ? stampTime(row->expiresAt) : std::nullopt;
    const auto secs = [](std::chrono::system_clock::time_point tp) {
      return std::chrono::floor<std::chrono::seconds>(tp).time_since_epoch().count();
    };
    if (!row || !created || !expires || row->scope != "internal_cookie_batch_original_recovery_task" ||
        row->root != b1.Prep.root || !(row->bound == b1.Prep.wire) || row->id != t->id ||
        row->requestKey != b1.Request.RequestKey || row->operationId != b1.Request.OperationID ||
        secs(*created) != b1.Prep.createdUnix || secs(*expires) != b1.Prep.expiresUnix || !again()) {
      if (row) row->clear();
      return finish(fail(authorityError()));
    }
    auto facts = f.recoveryHooks.projectBatchRecoveryTaskFacts(b1.AgentID, unixNow(), *row);
    row->clear();
    return finish(std::move(facts));
  }
}

template <class W>
Result<void> front<W>::cancelTask(const Context& ctx, const taskPtr& t) {
  if (self != this) return fail(authorityError());
  if (auto read = queryTask(ctx, t); !read) return fail(read.error());
  if constexpr (gateFront) {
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
  } else {
    if (!f.recoveryHooks.cancelBatchRecoveryTaskRowLocked) return fail(authorityError());
    std::lock_guard lock(m.mu);
    auto b1 = identityLocked(ctx, *t);
    if (!b1) return fail(authorityError());
    auto changed = f.recoveryHooks.cancelBatchRecoveryTaskRowLocked(
        m, t->id, [&](const batchFrontRecoveryRow& row) -> Result<void> {
          auto b = identityLocked(ctx, *t);
          const bool same = b && row.root == b1->Prep.root && row.bound == b1->Prep.wire;
          if (b) b->clear();
          if (!same) return fail(authorityError());
          return {};
        });
    b1->clear();
    if (!changed) return fail(authorityError());
    return {};
  }
}

template <class W>
Result<batchCreationReply> front<W>::taskReply(const Context& ctx, const taskPtr& t) {
  auto first = queryTask(ctx, t);
  if (!first) return fail(first.error());
  batchCreationReply r;
  r.value = std::move(*first);
  r.revalidate = [this, t](const Context& rctx, json::Value& value) {
    auto again = queryTask(rctx, t);
    if (!again) return false;
    value = std::move(*again);
    return true;
  };
  return r;
}

template <class W>
Result<batchCreationReply> front<W>::create(const Context& ctx, std::string_view body) {
  auto taken = parseAndTake(ctx, body);
  if (!taken) return fail(requestError());
  W w = std::move(*taken);
  struct wiped {
    W& w;
    ~wiped() { w.clear(); }
  } wipeRequest{w};
  std::lock_guard create(createMu);
  if constexpr (gateFront) {
    bool keyed = false;
    {
      std::lock_guard lock(m.mu);
      for (auto& [tid, t] : tasks) keyed = keyed || t->binding.Request.RequestKey == w.RequestKey;
    }
    if (keyed) {
      auto found = knownTask(ctx, w);
      if (!found || !*found) return fail(requestError());
      return taskReply(ctx, **found);
    }
  } else {
    if (taskPtr t = known(ctx, w)) return taskReply(ctx, t);
  }
  auto c = capabilityOf(ctx, w.CapabilityID);
  if (!c) return fail(c.error());
  {
    std::lock_guard capLock((*c)->mu);
    if (!((*c)->w == w)) return fail(requestError());
  }
  auto g = authorize(ctx, *c);
  if (!g) return fail(requestError());
  auto [t, err] = dispatchChecked(ctx, *g);
  if (!t || err) return fail(requestError());
  return taskReply(ctx, t);
}

template <class W>
Result<batchCreationReply> front<W>::cancel(const Context& ctx, const std::string& tid, std::string_view body) {
  auto t = taskOf(ctx, tid);
  if (!t) return fail(t.error());
  std::string agent, taskId, requestKey, operationId;
  if constexpr (gateFront) {
    auto parsed = parseBatchGateCreateCancel(ctx, body);
    if (!parsed) return fail(requestError());
    agent = parsed->AgentID;
    taskId = parsed->TaskID;
    requestKey = parsed->RequestKey;
    operationId = parsed->OperationID;
  } else {
    auto parsed = parseBatchRecoveryTaskCancel(body);
    if (!parsed) return fail(requestError());
    agent = parsed->agentInstanceId;
    taskId = parsed->taskId;
    requestKey = parsed->requestKey;
    operationId = parsed->operationId;
  }
  {
    std::lock_guard lock(m.mu);
    auto it = tasks.find(tid);
    if (!validLocked(ctx) || it == tasks.end() || it->second != *t || agent != id || taskId != tid ||
        requestKey != (*t)->binding.Request.RequestKey || operationId != (*t)->binding.Request.OperationID)
      return fail(requestError());
  }
  if (!cancelTask(ctx, *t)) return fail(requestError());
  return taskReply(ctx, *t);
}
}  // namespace

bool batchRecoveryCreateCaller(const Context& ctx) {
  return !ctx.done() && !marked(ctx, {&cookieImportTaskKey, &cookieImportTaskPolicyKey, &cookieRehearsalTaskKey,
                                      &cookieRehearsalExpectationKey, &batchRecoveryTaskContextKey,
                                      &batchRecoveryCreatePreparationKey});
}

bool batchGateCreateCaller(const Context& ctx) {
  return batchRecoveryCreateCaller(ctx) && !marked(ctx, {&batchGateTaskContextKey, &batchGateCreatePreparationKey});
}

bool batchFrontCaller(batchFrontKind kind, const Context& ctx) {
  return kind == batchFrontKind::recovery ? batchRecoveryCreateCaller(ctx) : batchGateCreateCaller(ctx);
}

Result<std::string> encodeBatchCreationReply(batchFrontKind kind, const json::Value* reply) {
  if (reply == nullptr) return fail(batchFrontRequestError(kind));
  auto text = batchCanonicalText(*reply);
  if (!text) return fail(batchFrontRequestError(kind));
  std::string out;
  out.reserve(text->size() + 10);
  out += "{\"data\":";
  out += *text;
  out += "}\n";
  secureWipe(text->data(), text->size());
  if (out.size() > kReplyCap) {
    secureWipe(out.data(), out.size());
    return fail(batchFrontRequestError(kind));
  }
  return out;
}

Result<std::shared_ptr<batchCreationHTTPService>> newBatchCreationHTTPService(batchFrontKind kind,
                                                                            BatchCreationFronts& fronts,
                                                                            const Context& ctx) {
  if (kind == batchFrontKind::recovery) {
    auto s = std::make_shared<front<batchRecoveryCreateWire>>(fronts);
    if (auto r = s->start(ctx); !r) return fail(r.error());
    return std::shared_ptr<batchCreationHTTPService>(s);
  }
  auto s = std::make_shared<front<batchGateCreateWire>>(fronts);
  if (auto r = s->start(ctx); !r) return fail(r.error());
  return std::shared_ptr<batchCreationHTTPService>(s);
}

}  // namespace halvestra
