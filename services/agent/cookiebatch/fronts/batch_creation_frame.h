// The frame both creation fronts share: one authority per agent run, its capabilities (each
// registered, its preparation held by its family until it ends), their permits, their retirement
// and the created tasks' association, query and cancel, with the service that admits operations
// and publishes replies. What differs between the fronts (their requests, their families'
// preparations, the checks a capability passes before it is granted, the dispatch of a task and
// its facts) is each front's own part, declared in batchCreationFrame and defined by the front's
// class in its file: batch_recovery_create_front.cpp and batch_gate_create_front.cpp. Only
// those two files include this header.
//
// Lock order: as batch_creation_fronts.h states it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "cookiebatch/fronts/batch_creation_binding.h"
#include "cookiebatch/fronts/batch_creation_fronts.h"
#include "cookiebatch/fronts/batch_creation_requests.h"
#include "cookiebatch/fronts/batch_creation_service.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "core/ids.h"
#include "internal/secretstore/secretstore.h"

namespace halvestra {

// Counts the registrations of one authority, ended ones included, because ids are not given back
// when a capability ends: after eight, the ninth is refused. The same number limits the retirement
// references.
inline constexpr size_t kBatchCreationRegistrationsPerRun = 8;

// The bytes are overwritten first, because clear() only resets the length and leaves the old
// characters in the buffer.
inline void batchCreationWipe(std::string& s) {
  if (!s.empty()) secureWipe(s.data(), s.size());
  s.clear();
}

template <class W>
class batchCreationFrame;

template <class W>
struct batchCreationCapability;

// A created task as the front remembers it. The readable binding and its sealed copy sit side by
// side, and identityLocked compares them before the task is used for a query.
template <class W>
struct batchCreationTask : batchRedacting {
  // Holds the object's own address while the task is valid. A copy would carry the old address and
  // fail the identity checks; closing the gate front resets it to null.
  batchCreationTask* self = nullptr;
  batchCreationFrame<W>* a = nullptr;
  std::string id;
  batchCreateBinding<W> binding;
  std::vector<uint8_t> cipher;
  int64_t issued = 0;
  // Signals that the family has stopped using the preparation. The recovery front's ready hook
  // waits for it before letting the preparation go.
  Latch executionDone;
  Latch done;
  bool cancelAttempted = false;

  void wipe() {
    binding.clear();
    if (!cipher.empty()) secureWipe(cipher.data(), cipher.size());
    cipher.clear();
  }
};

// Proof that a capability passed authorization. It cannot be copied, and its own address in self
// ties it to the one object authorize made.
template <class W>
struct batchCreationGrant : batchRedacting {
  batchCreationGrant() = default;
  batchCreationGrant(const batchCreationGrant&) = delete;
  batchCreationGrant& operator=(const batchCreationGrant&) = delete;
  batchCreationGrant* self = nullptr;
  // A plain pointer, since the capability already owns the grant and a shared one would form a
  // cycle. dispatchChecked turns it back into an owning pointer through the live map.
  batchCreationCapability<W>* c = nullptr;
  bool retired = false;
};

// One admitted registration. registerChecked creates it, readyHook binds it and seals its permit,
// authorize consumes it, and endStep wipes it and announces its end.
template <class W>
struct batchCreationCapability : batchRedacting {
  // Taken before the manager's mu where both are needed. endStep needs it too, so nobody may wait
  // for done while holding it.
  std::mutex mu;
  batchCreationCapability* self = nullptr;
  batchCreationFrame<W>* a = nullptr;
  W w;
  // A single reading of the clock. The deadline, the receipt and the check of the preparation all
  // count from this second.
  int64_t created = 0;
  Context ctx;
  CancelFunc cancel;
  // Detaches the registering caller's context from cancel. Until it runs, that caller leaving ends
  // the capability.
  std::function<bool()> stopCaller;
  std::shared_ptr<batchFrontPreparation> p;
  batchCreateBinding<W> binding;
  std::unique_ptr<batchPermit> permit;
  // Triggered by registration, by the end of the capability and by the caller leaving. It says
  // only that waiting is over, so the state has to be read afterwards under mu.
  Latch ready;
  // Triggered once the contents are wiped and the capability has left the live map.
  Latch done;
  bool registered = false;
  bool retired = false;
  // Set by the first authorization attempt that reaches its checks, whether or not it succeeds.
  bool consumed = false;
  std::shared_ptr<batchCreationGrant<W>> granted;
  std::shared_ptr<batchCreationTask<W>> task;
  bool dispatchAttempted = false;
  // The capability's cancel, registered under its id in the fronts' tasks from its admission
  // until it ends or a task is created from it; under the manager's mu.
  GroupTask entry;
};

// What retirement needs after the capability has ended: a pointer that keeps the object alive, and
// a copy of its identifiers, because endStep clears the originals.
template <class W>
struct batchCreationRetireRef {
  std::shared_ptr<batchCreationCapability<W>> c;
  batchCreateRetireWire w;
  // When the retirement was first proved; 0 means not yet. Later answers repeat the first value.
  int64_t checked = 0;
};

// Holds the state both fronts have in common. An operation enters through perform, runs under a
// context that ends with the service, and yields a reply whose revalidate is run again in publish
// just before the bytes are written. Locks nest in the order mu or createMu, then a capability's
// mu, then the manager's mu.
template <class W>
class batchCreationFrame : public batchCreationHTTPService, public batchRedacting {
 public:
  static constexpr batchFrontKind K = W::kind;
  static constexpr bool gateFront = K == batchFrontKind::gate;
  using cap = batchCreationCapability<W>;
  using capPtr = std::shared_ptr<cap>;
  using task = batchCreationTask<W>;
  using taskPtr = std::shared_ptr<task>;

  explicit batchCreationFrame(BatchCreationFronts& fronts) : f(fronts), m(fronts.m) {}
  // Each front's class closes the front in its own destructor, while its part still stands;
  // this close then finds it closed.
  ~batchCreationFrame() override { close(); }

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
    // Returns the slot by reference so that the same helper serves to test, claim and release it.
    // The manager's mu must be held.
    return gateFront ? f.batchGateCreateAuthority : f.batchCookieRecoveryCreateAuthority;
  }
  Error authorityError() const { return batchFrontAuthorityError(K); }
  Error requestError() const { return batchFrontRequestError(K); }
  // The recovery front has no such owner and passes. For the gate front a hook that is not set
  // counts as a refusal.
  bool gateOwnerLocked() const { return !gateFront || (f.gateHooks.gateOwnerLocked && f.gateHooks.gateOwnerLocked(m)); }

  Result<void> start(const Context& given) {
    if (!batchFrontCaller(K, given)) return fail(requestError());
    // The authority's context is derived from this one, so cancelling the service also ends the
    // authority and its capabilities.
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
    // An occupied slot refuses a second authority for the same front; the first has to close
    // before another can start.
    if (m.closingLocked() || slotLocked() != nullptr || actx.done() || !gateOwnerLocked())
      return fail(authorityError());
    std::tie(aCtx, aCancel) = withCancel(actx);
    // The authority's cancel stands among the fronts' tasks until it has closed; the shutdown
    // ends it with the runtime's own operations.
    auto entered = f.tasks.enterLocked(aCancel, authorityError());
    if (!entered) {
      aCancel();
      return fail(authorityError());
    }
    authority = std::move(*entered);
    id = newID();
    self = this;
    slotLocked() = this;
    // The authority lives until its context ends: its watch then closes it. close waits for the
    // watch to have left.
    auto watching = f.tasks.startLocked(TaskStart{.parent = aCtx,
                                                  .run =
                                                      [this](const Context& watch) {
                                                        // Sleeps until the authority's context ends, then
                                                        // closes it. watcherDone comes last because close()
                                                        // may let the frame be destroyed once it has fired.
                                                        watch.wait();
                                                        closeAuthority();
                                                        watcherDone.trigger();
                                                      }},
                                        authorityError());
    if (!watching) {
      // Undoes the steps above while the manager's mu is still held, so no other thread sees an
      // authority that has no watch.
      slotLocked() = nullptr;
      self = nullptr;
      batchCreationWipe(id);
      aCancel();
      authority.releaseLocked();
      return fail(authorityError());
    }
    // Set only once the watch has started. Without this flag close() would wait for a signal
    // nobody sends.
    watched = true;
    return {};
  }

  // The manager's mu must be held. Besides the authority's own state it tests the context passed
  // in, so a caller that has left is refused as well.
  bool validLocked(const Context& ctx) const {
    if (self != this || slotLocked() != this || !gateOwnerLocked()) return false;
    if (m.closingLocked() || aClosed || aCtx.done() || ctx.done()) return false;
    return true;
  }

  // May be entered by the watch and by close() at the same time. The first to set aClosed does the
  // work and the other waits until it is finished.
  void closeAuthority() {
    if (self != this) return;
    {
      std::unique_lock lock(m.mu);
      if (aClosed) {
        // The lock is dropped before waiting, because the closer needs it again to empty the maps.
        lock.unlock();
        aDone.wait();
        return;
      }
      if (slotLocked() != this) return;
      aClosed = true;
      if (aCancel) aCancel();
      for (auto& [cid, c] : capabilities) {
        // This only asks the capabilities to end. Each is then taken down by endStep on its own
        // task.
        if (c->cancel) c->cancel();
      }
    }
    // Waits without the manager's mu, which endStep needs to remove its capability. The count
    // covers capabilities and, for the gate front, reads in progress.
    wg.wait();
    {
      std::lock_guard lock(m.mu);
      authority.releaseLocked();
      if (slotLocked() == this) slotLocked() = nullptr;
      for (auto& [tid, t] : tasks) {
        // The maps drop their pointers below, but a reply may still hold the task, so its secrets
        // are wiped here without waiting for the last owner.
        t->wipe();
        if (gateFront) t->self = nullptr;
      }
      capabilities.clear();
      tasks.clear();
      keys.clear();
      operations.clear();
      ids.clear();
      batchCreationWipe(id);
    }
    aDone.trigger();
  }

  // ---- Capabilities -----------------------------------------------------------------------

  // The end of ctx cancels the capability until the returned stop runs.
  std::function<bool()> watchCallerLocked(cap& c, const Context& ctx) {
    // Without a cancel there is nothing to watch, so the caller gets a stop it can call without
    // effect.
    if (!c.cancel) return [] { return true; };
    return afterFunc(ctx, c.cancel);
  }

  // Answers the family when it asks whether a context belongs to this capability. The context must
  // carry this capability's address, and the parsed intent must equal the one requested at
  // registration.
  bool preparationContextValid(cap& c, const Context& ctx, const batchFrontIntent& parsed) {
    if (c.self != &c || c.a != this || self != this) return false;
    std::unique_lock<std::mutex> capLock;
    // The gate front also reads registered, retired and p, which the capability's mu guards. It is
    // locked before the manager's mu, following the usual order.
    if (gateFront) capLock = std::unique_lock(c.mu);
    std::lock_guard lock(m.mu);
    // The same context: the capability's own, not an equal one.
    if (ctx.value(gateFront ? &batchGateCreatePreparationKey : &batchRecoveryCreatePreparationKey) == nullptr)
      return false;
    // valueAs has to name cap* exactly, the type registerChecked stored; an any does not convert
    // between pointer types.
    const cap* const* marked = ctx.valueAs<cap*>(gateFront ? &batchGateCreatePreparationKey
                                                            : &batchRecoveryCreatePreparationKey);
    if (marked == nullptr || *marked != &c) return false;
    if (!validLocked(ctx)) return false;
    auto live = capabilities.find(c.w.CapabilityID);
    if (live == capabilities.end() || live->second.get() != &c || !c.entry.activeLocked()) return false;
    // For the gate front the question is valid only before the preparation has been bound.
    if (gateFront && (c.registered || c.retired || c.p)) return false;
    if (!(parsed == c.w.intent())) return false;
    // The window is open at its end: with creation at 1000 and a window of n seconds, 1000 + n - 1
    // still passes and 1000 + n is refused.
    return c.created > 0 && batchUnixNow() < c.created + batchWindowSeconds;
  }

  // The capability's mu must be held. Confirms that the capability is still live and that its
  // preparation still says what it said at registration, without consuming anything.
  Result<void> checkResourcesLocked(cap& c, const Context& ctx) {
    if (c.self != &c || c.a != this || self != this || c.retired || !c.registered || !c.p) return fail(authorityError());
    // A recovery capability that already has a task is finished as far as new checks go.
    if (!gateFront && c.task) return fail(authorityError());
    if (ctx.done() || c.ctx.done()) return fail(authorityError());
    {
      // The manager's mu is held only for the lookup and released before the calls into the family
      // below.
      std::lock_guard lock(m.mu);
      auto live = capabilities.find(c.w.CapabilityID);
      if (!validLocked(ctx) || live == capabilities.end() || live->second.get() != &c || !c.entry.activeLocked())
        return fail(authorityError());
    }
    // The binding is read from the family afresh and compared with the stored one, so a
    // preparation that changed in between is refused.
    batchFrontPreparationBinding now = c.p->binding();
    const bool same = now == c.binding.Prep;
    now.clear();
    if (!same) return fail(authorityError());
    if (!c.p->check(c.p->context())) return fail(authorityError());
    if (!c.binding.valid(ctx, batchUnixNow())) return fail(authorityError());
    // Asked a second time because the family's checks may have taken long enough for the caller to
    // leave.
    if (ctx.done()) return fail(authorityError());
    return {};
  }

  // ---- Each front's own part, in its file (batch_recovery_create_front.cpp,
  // batch_gate_create_front.cpp) -----------------------------------------------------------

  // Its request: the create request taken from the body, and the intent request it asks its
  // family's preparation for.
  virtual Result<W> parseAndTake(const Context& ctx, std::string_view body) = 0;
  virtual std::string intentJson(const W& w) const = 0;
  // Its family: the binding's own rules and the preparation.
  virtual std::function<bool(const Context&, int64_t, const batchFrontPreparationBinding&)> familyValid() const = 0;
  virtual Result<void> familyPrepare(const batchFrontPreparationCall& call) = 0;
  // The capability's mu is held: whether a registration the preparation answered stands, and
  // whether a registered capability may be inspected; false ends the capability.
  virtual bool registeredLocked(cap& c, const Context& ctx) = 0;
  virtual bool inspectableLocked(cap& c, const Context& ctx) = 0;
  // The capability's mu is held and its permit opened: the last checks before the grant.
  virtual bool grantableLocked(const Context& ctx, cap& c, const Context& pctx) = 0;
  // The capability's mu is held (capLock): makes the task from the grant and hands it to the
  // family; a refusal answers the authority error.
  virtual std::pair<taskPtr, std::optional<Error>> dispatch(const Context& ctx, const std::shared_ptr<batchCreationGrant<W>>& g,
                                                    const capPtr& c, std::unique_lock<std::mutex>& capLock) = 0;
  // The task's facts from its family's row, read on rctx; again re-proves the task's identity.
  virtual Result<json::Value> taskFacts(const Context& rctx, const task& t, const batchCreateBinding<W>& b1,
                                const std::function<bool()>& again) = 0;
  // The cancel of a task whose facts were just read.
  virtual Result<void> cancelChecked(const Context& ctx, const taskPtr& t) = 0;
  // The answer to a create that repeats one already made (none for a new one).
  virtual Result<std::optional<batchCreationReply>> repeatedCreate(const Context& ctx, const W& w) = 0;
  // The members of a cancel request the frame compares with the task.
  struct cancelRequest {
    std::string agent, taskId, requestKey, operationId;
  };
  virtual Result<cancelRequest> parseCancel(const Context& ctx, std::string_view body) = 0;

  // The readiness hook: binds the preparation, seals the permit, marks the capability registered
  // and holds the preparation until the capability ends.
  Result<void> readyHook(const capPtr& c, const Context& caller, const std::shared_ptr<batchFrontPreparation>& prep) {
    {
      // Covers binding, sealing and registration, so nobody sees a half-bound capability. It is
      // released before the long wait below, because inspection and authorization need it.
      std::unique_lock capLock(c->mu);
      c->p = prep;
      c->binding.AgentID = c->w.AgentID;
      c->binding.Request = c->w;
      c->binding.Prep = prep->binding();
      c->binding.familyValid = familyValid();
      // The wrapper's time, the binding's time and the capability's own time must be the same
      // second; otherwise the family prepared for a different window.
      if (prep->createdUnix() != c->created || c->binding.Prep.createdUnix != c->created ||
          !prep->check(prep->context()))
        return fail(authorityError());
      batchSealOptions opts;
      opts.identifier = c->w.CapabilityID;
      if (gateFront) {
        // The callback takes the manager's mu itself, so it must not be called while that mutex is
        // held.
        opts.gateOwner = [this] {
          std::lock_guard lock(m.mu);
          return gateOwnerLocked();
        };
      }
      const Context& pctx = prep->context();
      auto sealed = sealBatchDocument(gateFront ? batchGateCreatePermitKind : batchRecoveryCreatePermitKind, &pctx, &m,
                                      batchUnixNow(), c->binding, opts);
      if (!sealed) return fail(authorityError());
      c->permit = std::move(*sealed);
      // Checked again after sealing, so a preparation that became invalid in the meantime is not
      // registered.
      if (!prep->check(pctx)) return fail(authorityError());
      {
        std::lock_guard lock(m.mu);
        auto live = capabilities.find(c->w.CapabilityID);
        if (!validLocked(caller) || c->ctx.done() || live == capabilities.end() || live->second != c)
          return fail(authorityError());
        // From here the capability no longer depends on the request that registered it. It ends by
        // its deadline, by a cancel or with the authority.
        if (c->stopCaller) c->stopCaller();
        c->registered = true;
      }
      c->ready.trigger();
    }
    // The family's prepare call is parked here for the capability's whole life, which keeps the
    // preparation usable for later inspections and for the grant.
    c->ctx.wait();
    if (!gateFront) {
      taskPtr t;
      {
        std::lock_guard capLock(c->mu);
        t = c->task;
      }
      // The recovery task runs on the family's preparation. Returning earlier would let the family
      // take it back while the task still uses it.
      if (t) t->executionDone.wait();
      std::lock_guard capLock(c->mu);
      c->p.reset();
    }
    // The normal end is reported as a refusal too, and registerChecked ignores the result. What
    // tells success from failure is the registered flag.
    return fail(authorityError());
  }

  // The one place where a capability is taken down, whether its preparation failed, was refused,
  // expired or never started. It runs on the preparing task, or on the registering caller when
  // that task could not start.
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
      // The permit is discarded and the binding cleared under the capability's mu, so an
      // authorization sees them complete or finds the capability retired.
      batchPermit::discard(c->permit.get());
      c->permit.reset();
      c->binding.clear();
      if (gateFront && c->granted) c->granted->retired = true;
      {
        std::lock_guard lock(m.mu);
        // The lookup needs the identifier from the request, so the request is cleared only after
        // the map entry is gone.
        auto live = capabilities.find(c->w.CapabilityID);
        if (live != capabilities.end() && (!gateFront || live->second == c)) capabilities.erase(live);
        c->entry.releaseLocked();
        c->w.clear();
      }
      if (gateFront) {
        // retiredProof takes the emptied cancel and stopCaller as evidence for the gate front. The
        // recovery front keeps them and is proved by its finished context.
        c->ctx = Context();
        c->cancel = nullptr;
        c->stopCaller = nullptr;
      }
    }
    // Wakes a registration that is still waiting for a capability that did not become ready.
    c->ready.trigger();
    c->done.trigger();
    // Last: once the authority's count is released it may close and go.
    wg.done();
  }

  // Admits a request, starts its preparation on a separate task and waits until that is registered
  // or has ended. On success the caller gets a registered capability whose preparation stays
  // parked in readyHook.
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
      // One capability may be live at a time, and an identifier, request key or operation used
      // earlier under this authority is refused even after its capability ended. The identifiers
      // must also differ from the agent's and from tasks already registered.
      const bool admitted = validLocked(ctx) && w.AgentID == id && (gateFront || w.CapabilityID != w.OperationID) &&
                            w.CapabilityID != id && w.OperationID != id && capabilities.empty() &&
                            ids.size() < kBatchCreationRegistrationsPerRun && !ids.contains(w.CapabilityID) &&
                            !keys.contains(w.RequestKey) && !operations.contains(w.OperationID) &&
                            !m.taskRegisteredLocked(w.CapabilityID) && !m.taskRegisteredLocked(w.OperationID);
      if (!admitted) {
        w.clear();
        return fail(authorityError());
      }
      c->self = c.get();
      c->a = this;
      c->w = w;
      c->created = batchUnixNow();
      // The window's end is a wall-clock second but the deadline runs on the steady clock, so the
      // remaining time is converted. Created at second 1000 and read at 1000.4, a window of n
      // seconds leaves n - 0.4.
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::system_clock::from_time_t(c->created + batchWindowSeconds) -
                                currentTime());
      auto [dctx, dcancel] = withDeadline(aCtx, deadline);
      // The context carries the capability's own address; preparationContextValid looks for it to
      // recognize the context.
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
      // endStep does not take these three entries back, which is what makes a repeated identifier
      // fail later.
      ids.insert(w.CapabilityID);
      keys.insert(w.RequestKey);
      operations.insert(w.OperationID);
      // Added under the same lock that sets aClosed, so no capability can join after the closer
      // has begun to wait. endStep gives it back.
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
                        batchCreationWipe(*prepared);
                        // Runs after a refusal, a normal end and an exception alike, because
                        // waiters on done and the authority's count depend on it.
                        endStep(c);
                      }},
        authorityError());
    if (!preparing) {
      // No preparation runs: the capability ends here as its task would have ended it.
      batchCreationWipe(*prepared);
      // The count was already raised and the capability is in the map, so skipping this would
      // leave closeAuthority waiting forever.
      endStep(c);
    }

    // Whichever first: the caller leaves or the capability is registered (or ended).
    std::function<bool()> wake = afterFunc(ctx, [c] { c->ready.trigger(); });
    c->ready.wait();
    wake();
    bool ok = false;
    {
      std::lock_guard capLock(c->mu);
      // ready does not say why it fired, so each front decides here, under the capability's mu,
      // whether the registration stands.
      ok = registeredLocked(*c, ctx);
    }
    if (!ok) {
      discard(*c);
      return fail(authorityError());
    }
    return c;
  }

  // Ends a capability and returns once it is fully taken down. The mutex is released before the
  // wait because endStep takes it, so the caller must not hold it either.
  void discard(cap& c) {
    {
      std::lock_guard capLock(c.mu);
      if (c.cancel) c.cancel();
    }
    c.done.wait();
  }

  // The capability's mu must be held, since endStep clears the members read here. The expiry is
  // the second from which the deadline was derived.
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

  // Proves the capability again and describes it. A failed inspection is final: the capability is
  // cancelled and taken down before the refusal goes out.
  Result<json::Value> inspectChecked(const Context& ctx, cap& c) {
    if (c.self != &c || c.a != this || self != this) return fail(authorityError());
    if (gateFront && !batchFrontCaller(K, ctx)) return fail(authorityError());
    std::unique_lock capLock(c.mu);
    if (!inspectableLocked(c, ctx)) {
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

  // The receipt is built twice, now and again when the reply is published, so a capability that
  // ended in between is not reported as live.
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
    // Stores what a later retire request is compared with. The identifiers are copied while the
    // capability's mu guarantees that endStep has not cleared them.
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
    // The reference stays until the service closes, so its count grows with registrations and not
    // with live capabilities.
    if (svcCtx.done() || retireRefs.size() >= kBatchCreationRegistrationsPerRun || retireRefs.contains(w.capabilityId))
      return fail(requestError());
    auto ref = std::make_shared<batchCreationRetireRef<W>>();
    ref->c = c;
    ref->w = w;
    retireRefs[w.capabilityId] = ref;
    return {};
  }

  // The capability's mu is held.
  bool retireOwnerLocked(const Context& ctx, const batchCreationRetireRef<W>& ref) {
    const cap& c = *ref.c;
    // Once a dispatch has been attempted the capability can no longer be retired; its task has to
    // be cancelled instead.
    if (c.self != &c || c.a != this || c.task || c.dispatchAttempted) return false;
    std::lock_guard lock(m.mu);
    if (!validLocked(ctx) || ref.w.agentInstanceId != id) return false;
    // A retired capability has lost its request and its place in the map, so the comparisons below
    // apply only while it is live.
    if (c.retired) return true;
    auto live = capabilities.find(ref.w.capabilityId);
    return live != capabilities.end() && live->second.get() == &c && c.entry.activeLocked() &&
           c.w.AgentID == ref.w.agentInstanceId && c.w.CapabilityID == ref.w.capabilityId &&
           c.w.RequestKey == ref.w.requestKey && c.w.OperationID == ref.w.operationId;
  }

  // Looks at the state endStep leaves behind and does not rely on the cancel having worked: no
  // preparation, no permit, an empty request and an empty binding.
  bool retiredProof(const Context& ctx, const batchCreationRetireRef<W>& ref) {
    cap& c = *ref.c;
    std::lock_guard capLock(c.mu);
    if (!retireOwnerLocked(ctx, ref)) return false;
    if (!c.retired || c.registered || c.p || c.permit || !c.w.zero() || !c.binding.empty()) return false;
    if (gateFront) {
      if (c.cancel || c.stopCaller) return false;
    } else if (!c.ctx.done()) {
      return false;
    }
    // Checked last: the members are wiped before done fires, so wiped members alone do not prove
    // the end.
    return c.done.triggered();
  }

  // May be repeated. A second request finds the stored reference, has nothing left to cancel and
  // gets the same answer.
  Result<batchCreationReply> retireCapabilityChecked(const Context& ctx, const std::string& cid,
                                                     std::string_view body) {
    auto parsed = parseBatchCreateRetire(K, body);
    if (!parsed || parsed->capabilityId != cid) return fail(requestError());
    std::shared_ptr<batchCreationRetireRef<W>> ref;
    {
      std::lock_guard lock(retireMu);
      auto it = retireRefs.find(cid);
      if (it != retireRefs.end()) ref = it->second;
    }
    if (!ref || !(ref->w == *parsed)) return fail(requestError());
    {
      // create holds this mutex from its lookup to its reply, so no task can be dispatched between
      // the ownership check and the cancel.
      std::lock_guard create(createMu);
      std::lock_guard capLock(ref->c->mu);
      if (!retireOwnerLocked(ctx, *ref)) return fail(requestError());
      if (ref->c->cancel) ref->c->cancel();
    }
    // Both mutexes are released by now; endStep needs the capability's mu to reach done.
    ref->c->done.wait();
    if (!retiredProof(ctx, *ref)) return fail(requestError());
    json::Value doc = json::Value::object();
    {
      std::lock_guard capLock(ref->c->mu);
      // Only the first proof sets the time. If that was second 2000, a repeat at 2060 still
      // answers 2000.
      if (ref->checked == 0) ref->checked = batchUnixNow();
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
    // The document is left unchanged at publishing; only the proof behind it is repeated.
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

  // Admits one operation and returns its context together with the function that ends it. The
  // context ends with the caller's or with the service's, whichever comes first.
  Result<std::pair<Context, std::function<void()>>> begin(const Context& ctx) {
    if (!batchFrontCaller(K, ctx)) return fail(requestError());
    std::lock_guard lock(mu);
    if (closed || svcCtx.done()) return fail(requestError());
    // Counted under the mutex that guards closed, so close() cannot finish waiting and then have
    // another operation join.
    ops.add(1);
    auto [octx, ocancel] = withCancel(ctx);
    std::function<bool()> link = afterFunc(svcCtx, ocancel);
    return std::pair<Context, std::function<void()>>(octx, [this, link, ocancel] {
      link();
      ocancel();
      // Last, because close() may return as soon as the count drops and the frame may then be
      // destroyed.
      ops.done();
    });
  }

  Result<batchCreationReply> perform(const Context& ctx, std::string_view operation, const std::string& pathID,
                                     std::string_view body) override {
    auto admitted = begin(ctx);
    if (!admitted) return fail(admitted.error());
    // Its destructor ends the operation on every return path, after the reply has been built.
    struct doneStep {
      std::function<void()> f;
      ~doneStep() { f(); }
    } ended{admitted->second};
    return performChecked(admitted->first, operation, pathID, body);
  }

  // Selects the operation by name and first refuses a path identifier or body that does not belong
  // to it. An unknown name is refused like a malformed request.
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
      // A capability that cannot be remembered for retirement is taken down again, so a
      // registration that succeeds can also be retired.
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

  // Holds mu from the revalidation to the end of the write, so close() cannot complete its closing
  // in between. The write callback must therefore not call back into operations that take mu.
  std::pair<bool, std::optional<Error>> publish(const Context& ctx, const batchCreationWrite& write, int status,
                                                batchCreationReply& reply) override {
    std::lock_guard lock(mu);
    if (closed || svcCtx.done() || !batchFrontCaller(K, ctx)) return {false, requestError()};
    if (!reply.revalidate || !reply.revalidate(ctx, reply.value)) return {false, requestError()};
    auto encoded = encodeBatchCreationReply(K, &reply.value);
    if (!encoded) return {false, encoded.error()};
    // Ownership is checked once more after encoding; if it was lost, the encoded bytes are wiped
    // instead of written.
    if (!owner(ctx)) {
      secureWipe(encoded->data(), encoded->size());
      return {false, requestError()};
    }
    std::string bytes = *encoded;
    secureWipe(encoded->data(), encoded->size());
    write("application/json; charset=utf-8", status, std::move(bytes));
    return {true, std::nullopt};
  }

  // May be called again: the latches have already fired and the second pass finds nothing to do.
  // The front's own destructor calls it first, while the virtual methods its tasks use still
  // exist.
  void close() override {
    if (svcCancel) svcCancel();
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    // Comes before the wait for operations, because some of them wait for a capability that ends
    // only when the authority cancels it.
    closeAuthority();
    ops.wait();
    // The watch runs on this object, so the frame must not go away before it has left.
    if (watched) watcherDone.wait();
    std::lock_guard lock(retireMu);
    retireRefs.clear();
  }

  // ---- Create, query, cancel (the task half) ---------------------------------------------

  Result<batchCreationReply> create(const Context& ctx, std::string_view body);
  Result<std::shared_ptr<batchCreationGrant<W>>> authorize(const Context& ctx, const capPtr& c);
  std::pair<taskPtr, std::optional<Error>> dispatchChecked(const Context& ctx, const std::shared_ptr<batchCreationGrant<W>>& g);
  // Fills a new task from its capability and seals its association.
  Result<void> issue(task& t, const cap& c);
  Result<void> protect(task& t);
  Result<batchCreateBinding<W>> identityLocked(const Context& ctx, const task& t);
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
  batchCreationFrame* self = nullptr;
  std::string id;
  Context aCtx;
  CancelFunc aCancel;
  // Holds at most one entry, since registerChecked admits a new capability only when it is empty.
  std::map<std::string, capPtr> capabilities;
  std::map<std::string, taskPtr> tasks;
  // What has been used under this authority; cleared when it closes, not when a capability ends.
  std::set<std::string> keys, operations, ids;
  WaitGroup wg;
  bool aClosed = false;
  Latch aDone;
  // The authority's cancel among the fronts' tasks, until it has closed.
  GroupTask authority;
  // The task that closes the authority when its context ends, once started; close waits for it.
  bool watched = false;
  Latch watcherDone;

  // The service.
  Context svcCtx;
  CancelFunc svcCancel;
  // Guards closed and the raising of ops, and is held while a reply is published.
  std::mutex mu;
  // Lets one create run at a time and keeps a retire's cancel out of a running create.
  std::mutex createMu;
  bool closed = false;
  WaitGroup ops;
  std::mutex retireMu;
  std::map<std::string, std::shared_ptr<batchCreationRetireRef<W>>> retireRefs;
};

// ---- Authorization -------------------------------------------------------------------------

template <class W>
Result<std::shared_ptr<batchCreationGrant<W>>> batchCreationFrame<W>::authorize(const Context& ctx, const capPtr& c) {
  if (!batchFrontCaller(K, ctx) || c->self != c.get() || self != this || c->a != this) return fail(authorityError());
  std::unique_lock capLock(c->mu);
  // A capability gets one attempt. A second one, or one after the end, is refused before anything
  // else is touched.
  if (c->consumed || c->retired) return fail(authorityError());
  std::function<bool()> stop = [] { return true; };
  // For the gate front, the caller leaving during authorization cancels the capability. stop()
  // removes that link before the outcome is handled.
  if (gateFront) stop = watchCallerLocked(*c, ctx);
  bool ok = checkResourcesLocked(*c, ctx).has_value();
  // Set even when the check above failed, so a failed attempt cannot be retried.
  c->consumed = true;
  if (ok) {
    const Context pctx = c->p->context();
    // A missing permit becomes an ordinary refusal and takes the same path as a failed take.
    auto taken = c->permit ? c->permit->take(pctx, m) : Result<batchTaken>(fail(authorityError()));
    if (taken) {
      // The document has to open for this capability's identifier and match its current binding.
      // Only that it opened matters, so the opened copy is cleared at once.
      auto opened = openBatchDocument(gateFront ? batchGateCreatePermitKind : batchRecoveryCreatePermitKind, pctx,
                                      taken->cipher.bytes(), taken->id, batchUnixNow(), c->binding, c->w.CapabilityID);
      if (opened) {
        opened->binding.clear();
      } else {
        ok = false;
      }
      taken->cipher.wipe();
    } else {
      ok = false;
    }
    if (ok) ok = grantableLocked(ctx, *c, pctx);
  }
  stop();
  if (!ok) {
    // A refused authorization ends the capability. The mutex is released before waiting, because
    // endStep needs it.
    if (c->cancel) c->cancel();
    capLock.unlock();
    c->done.wait();
    return fail(authorityError());
  }
  auto g = std::make_shared<batchCreationGrant<W>>();
  g->self = g.get();
  g->c = c.get();
  c->granted = g;
  return g;
}

// ---- Task association ----------------------------------------------------------------------

template <class W>
json::Value associationDocument(const batchCreationTask<W>& t) {
  // Builds the document a task is sealed with. protect and identityLocked both call it and the
  // result is compared as text, so it may depend only on members that stay fixed after issue.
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
Result<void> batchCreationFrame<W>::protect(task& t) {
  json::Value doc = associationDocument(t);
  auto text = batchCanonicalText(doc);
  // The JSON value and the text each hold a copy of the binding, so both are wiped as soon as they
  // have served.
  wipeBatchJson(doc);
  if (!text) return fail(authorityError());
  // A document over the limit is refused without being handed to the secret store.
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
Result<batchCreateBinding<W>> batchCreationFrame<W>::identityLocked(const Context& ctx, const task& t) {
  // The manager's mu must be held. Proves that the task is the one issued here: it must be in the
  // map under its own address, and its sealed document must equal one rebuilt from its present
  // members.
  if (t.self != &t || t.a != this || !validLocked(ctx)) return fail(authorityError());
  auto it = tasks.find(t.id);
  if (it == tasks.end() || it->second.get() != &t) return fail(authorityError());
  auto plain = secretstore::Unprotect(t.cipher);
  if (!plain) return fail(authorityError());
  json::Value doc = associationDocument(t);
  auto text = batchCanonicalText(doc);
  wipeBatchJson(doc);
  // If the id, the issue time or the binding changed after issue, the rebuilt text differs and the
  // task is refused.
  const bool same = text && *text == plain->view();
  if (text) secureWipe(text->data(), text->size());
  // Validity is judged at the time of issue, not now. A task issued at 1000 and queried at 5000 is
  // still checked at 1000, so it remains answerable after its window.
  if (!same || !t.binding.valid(Context(), t.issued)) return fail(authorityError());
  return t.binding;
}

// ---- Dispatch ------------------------------------------------------------------------------

template <class W>
std::pair<std::shared_ptr<batchCreationTask<W>>, std::optional<Error>> batchCreationFrame<W>::dispatchChecked(
    const Context& ctx, const std::shared_ptr<batchCreationGrant<W>>& g) {
  using out = std::pair<taskPtr, std::optional<Error>>;
  const out refused{nullptr, authorityError()};
  if (!batchFrontCaller(K, ctx) || self != this || !g || g->self != g.get() || g->c == nullptr ||
      g->c->self != g->c || g->c->a != this)
    return refused;
  capPtr c;
  {
    std::lock_guard lock(m.mu);
    // Resolves the grant's plain pointer to the owning one in the map; a capability that has
    // already left the map is refused.
    auto live = capabilities.find(g->c->w.CapabilityID);
    if (live != capabilities.end() && live->second.get() == g->c) c = live->second;
  }
  if (!c) return refused;
  // The manager's mu was released above, since it comes after the capability's in the lock order.
  // The lock is passed on by reference, so the front's part may release it itself.
  std::unique_lock capLock(c->mu);
  return dispatch(ctx, g, c, capLock);
}

template <class W>
Result<void> batchCreationFrame<W>::issue(task& t, const cap& c) {
  t.id = newID();
  // The task takes its own copy of the binding, because the capability's is cleared when it ends.
  t.binding = c.binding;
  t.issued = batchUnixNow();
  t.self = &t;
  t.a = this;
  return protect(t);
}

// ---- Repeated creates, query and cancel -------------------------------------------------------

template <class W>
Result<json::Value> batchCreationFrame<W>::queryTask(const Context& ctx, const taskPtr& t) {
  // Proves the task's identity, reads its facts from the family, and gives the family's part a way
  // to prove the identity again after the read.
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
      // Makes closeAuthority wait for this read, so the tasks are not wiped beneath it.
      wg.add(1);
    }
  }
  struct counted {
    batchCreationFrame* a;
    GroupTask& read;
    ~counted() {
      if (gateFront) {
        // The read leaves the fronts' tasks before the authority's count drops, because the
        // authority may finish closing right after that.
        read.release();
        a->wg.done();
      }
    }
  } reading{this, read};
  auto [rctx, rcancel] = withCancel(ctx);
  // The read also ends when the authority does, not only when the caller leaves.
  std::function<bool()> link = afterFunc(aCtx, rcancel);
  auto finish = [&](Result<json::Value> r) {
    link();
    rcancel();
    b1.clear();
    return r;
  };
  // Takes the manager's mu, so the facts code must call it without holding that mutex. It compares
  // the full wire of the binding with the one read at the start.
  auto again = [&]() -> bool {
    std::lock_guard lock(m.mu);
    auto b2 = identityLocked(ctx, *t);
    const bool same = b2 && b2->wire() == b1.wire();
    if (b2) b2->clear();
    return same;
  };
  return finish(taskFacts(rctx, *t, b1, again));
}

template <class W>
Result<void> batchCreationFrame<W>::cancelTask(const Context& ctx, const taskPtr& t) {
  if (self != this) return fail(authorityError());
  // The facts are read first for their checks: a task whose identity or row no longer holds is
  // refused before a cancel is sent.
  if (auto read = queryTask(ctx, t); !read) return fail(read.error());
  return cancelChecked(ctx, t);
}

template <class W>
Result<batchCreationReply> batchCreationFrame<W>::taskReply(const Context& ctx, const taskPtr& t) {
  auto first = queryTask(ctx, t);
  if (!first) return fail(first.error());
  batchCreationReply r;
  r.value = std::move(*first);
  // Publishing repeats the whole query, so the state sent is the one read at that moment and not
  // the one from when the reply was made.
  r.revalidate = [this, t](const Context& rctx, json::Value& value) {
    auto again = queryTask(rctx, t);
    if (!again) return false;
    value = std::move(*again);
    return true;
  };
  return r;
}

template <class W>
Result<batchCreationReply> batchCreationFrame<W>::create(const Context& ctx, std::string_view body) {
  auto taken = parseAndTake(ctx, body);
  if (!taken) return fail(requestError());
  W w = std::move(*taken);
  // Clears the request on every way out, early refusals included.
  struct wiped {
    W& w;
    ~wiped() { w.clear(); }
  } wipeRequest{w};
  std::lock_guard create(createMu);
  // Asked before the capability is looked up, because by the time a create is repeated its
  // capability may already be gone.
  auto repeated = repeatedCreate(ctx, w);
  if (!repeated) return fail(repeated.error());
  if (*repeated) return std::move(**repeated);
  auto c = capabilityOf(ctx, w.CapabilityID);
  if (!c) return fail(c.error());
  {
    std::lock_guard capLock((*c)->mu);
    // The whole request must equal the registered one, not just its identifier. The mutex is
    // released again before authorize takes it.
    if (!((*c)->w == w)) return fail(requestError());
  }
  auto g = authorize(ctx, *c);
  if (!g) return fail(requestError());
  auto [t, err] = dispatchChecked(ctx, *g);
  // A task returned together with an error counts as a failure.
  if (!t || err) return fail(requestError());
  return taskReply(ctx, t);
}

template <class W>
Result<batchCreationReply> batchCreationFrame<W>::cancel(const Context& ctx, const std::string& tid, std::string_view body) {
  auto t = taskOf(ctx, tid);
  if (!t) return fail(t.error());
  auto parsed = parseCancel(ctx, body);
  if (!parsed) return fail(parsed.error());
  const auto& [agent, taskId, requestKey, operationId] = *parsed;
  {
    std::lock_guard lock(m.mu);
    // The path, the body and the stored task must name the same task, and the agent, request key
    // and operation must match too. The map is searched again because the task may have gone since
    // taskOf.
    auto it = tasks.find(tid);
    if (!validLocked(ctx) || it == tasks.end() || it->second != *t || agent != id || taskId != tid ||
        requestKey != (*t)->binding.Request.RequestKey || operationId != (*t)->binding.Request.OperationID)
      return fail(requestError());
  }
  if (!cancelTask(ctx, *t)) return fail(requestError());
  // The answer comes from a fresh query and so shows the task's facts after the cancel.
  return taskReply(ctx, *t);
}

}  // namespace halvestra
