#include "cookiebatch/fronts/batch_creation_service.h"

#include <map>
#include <set>
#include <thread>
#include <utility>

#include "cookiebatch/fronts/batch_creation_fronts.h"
#include "cookiebatch/fronts/batch_creation_requests.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "cookies/staging/cookie_staging.h"
#include "core/audit.h"
#include "core/ids.h"
#include "core/store.h"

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

// The create binding of a capability: the authority id, the registered request and a deep copy
// of its preparation's binding. Written as JSON it is "{}"; its wire form lives only inside a
// sealed permit or association.
template <class W>
struct batchCreateBinding : batchRedacting {
  std::string AgentID;
  W Request;
  batchFrontPreparationBinding Prep;
  std::function<bool(const Context&, int64_t, const batchFrontPreparationBinding&)> familyValid;

  struct Wire {
    std::string agentInstanceId;
    W request;
    json::Value prep;
    template <class F>
    void fields(F&& f) {
      f("agentInstanceId", agentInstanceId);
      f("request", request);
      f(W::kind == batchFrontKind::recovery ? "recovery" : "gate", prep);
    }
    friend bool operator==(const Wire& a, const Wire& b) {
      return a.agentInstanceId == b.agentInstanceId && a.request == b.request && a.prep == b.prep;
    }
    void clear() {
      wipeString(agentInstanceId);
      request.clear();
      wipeBatchJson(prep);
      prep = json::Value();
    }
  };

  Wire wire() const { return Wire{AgentID, Request, Prep.wire}; }
  const std::string& bindingRoot() const { return Prep.root; }
  int64_t createdUnix() const { return Prep.createdUnix; }
  int64_t expiresUnix() const { return Prep.expiresUnix; }
  bool valid(const Context& ctx, int64_t moment) const {
    if (!batchCreateWireValid(Request) || AgentID != Request.AgentID) return false;
    if (!(Prep.intent == Request.intent())) return false;
    if (Prep.createdUnix <= 0 || Prep.expiresUnix != Prep.createdUnix + batchWindowSeconds) return false;
    if (moment < Prep.createdUnix || moment >= Prep.expiresUnix) return false;
    return familyValid && familyValid(ctx, moment, Prep);
  }
  bool empty() const { return AgentID.empty() && Request.zero() && Prep.empty(); }
  void clear() {
    wipeString(AgentID);
    Request.clear();
    Prep.clear();
  }
};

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
  WaitGroup& familyWG() const { return gateFront ? f.batchGateCreateWG : f.batchCookieRecoveryWG; }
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
    if (m.closing || slotLocked() != nullptr || actx.done() || !gateOwnerLocked()) return fail(authorityError());
    std::tie(aCtx, aCancel) = withCancel(actx);
    id = newID();
    self = this;
    slotLocked() = this;
    m.opCancels[id] = aCancel;
    m.opWG.add(1);
    familyWG().add(1);
    std::thread([this] {
      aCtx.wait();
      closeAuthority();
      m.opWG.done();
      familyWG().done();
    }).detach();
    return {};
  }

  bool validLocked(const Context& ctx) const {
    if (self != this || slotLocked() != this || !gateOwnerLocked()) return false;
    if (m.closing || aClosed || aCtx.done() || ctx.done()) return false;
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
      m.opCancels.erase(id);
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
    if (live == capabilities.end() || live->second.get() != &c || !m.opCancels.contains(c.w.CapabilityID)) return false;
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
      if (!validLocked(ctx) || live == capabilities.end() || live->second.get() != &c ||
          !m.opCancels.contains(c.w.CapabilityID))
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
        auto entry = m.opCancels.find(c->w.CapabilityID);
        if (entry != m.opCancels.end() && (!gateFront || !c->task)) m.opCancels.erase(entry);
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
    wg.done();
    m.opWG.done();
    familyWG().done();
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
                            !m.opCancels.contains(w.CapabilityID) && !m.opCancels.contains(w.OperationID);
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
      c->cancel = dcancel;
      c->stopCaller = afterFunc(ctx, dcancel);
      capabilities[w.CapabilityID] = c;
      ids.insert(w.CapabilityID);
      keys.insert(w.RequestKey);
      operations.insert(w.OperationID);
      m.opCancels[w.CapabilityID] = dcancel;
      wg.add(1);
      m.opWG.add(1);
      familyWG().add(1);
    }
    std::string intent = intentJson(w);
    w.clear();
    std::thread([this, c, ctx, intent]() mutable {
      batchFrontPreparationCall call;
      call.ctx = c->ctx;
      call.intent = intent;
      call.contextValid = [this, c](const Context& pctx, const batchFrontIntent& parsed) {
        return preparationContextValid(*c, pctx, parsed);
      };
      call.ready = [this, c, ctx](const std::shared_ptr<batchFrontPreparation>& prep) { return readyHook(c, ctx, prep); };
      try {
        (void)familyPrepare(call);
      } catch (...) {
        // An escaped failure ends the capability like any other.
      }
      wipeString(intent);
      endStep(c);
    }).detach();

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
    return live != capabilities.end() && live->second.get() == &c && m.opCancels.contains(ref.w.capabilityId) &&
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
    std::lock_guard lock(retireMu);
    retireRefs.clear();
  }

  // ---- Create, query, cancel (the task half) ---------------------------------------------

  Result<batchCreationReply> create(const Context& ctx, std::string_view body);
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

template <class W>
Result<batchCreationReply> front<W>::create(const Context&, std::string_view) {
  return fail(requestError());
}

template <class W>
Result<batchCreationReply> front<W>::taskReply(const Context&, const taskPtr&) {
  return fail(authorityError());
}

template <class W>
Result<batchCreationReply> front<W>::cancel(const Context&, const std::string&, std::string_view) {
  return fail(requestError());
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
