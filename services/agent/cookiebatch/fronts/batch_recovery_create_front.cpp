// The recovery creation front: its create request, the original-tree recovery family's
// preparation behind each capability, and the dispatch of a recovery task, whose run the front
// holds until its capability has ended. The frame around it is batch_creation_frame.h.
#include <chrono>
#include <variant>

#include "cookiebatch/fronts/batch_creation_frame.h"
#include "core/sqlite.h"
#include "core/store.h"

namespace halvestra {

namespace {

// The row work goes through f.recoveryHooks, and such a hook is tested for presence before use, so
// a missing one gives authorityError() instead of a call to an empty function.
class batchRecoveryCreateFront final : public batchCreationFrame<batchRecoveryCreateWire> {
 public:
  using batchCreationFrame::batchCreationFrame;
  // close() is called here because virtual calls stop reaching the overrides below once this
  // destructor has finished; the base destructor would see only its own versions.
  ~batchRecoveryCreateFront() override { close(); }

  // ---- The request ----------------------------------------------------------------------------

  Result<batchRecoveryCreateWire> parseAndTake(const Context& ctx, std::string_view body) override {
    auto parsed = parseBatchRecoveryCreateRequest(ctx, body);
    if (!parsed) return fail(parsed.error());
    return (*parsed)->take(ctx);
  }

  // RequestKey and CapabilityID stay out of the text. If canonical encoding fails the result is an
  // empty string, so a caller must treat empty as failure.
  std::string intentJson(const batchRecoveryCreateWire& w) const override {
    json::Value v = json::Value::object();
    v.set("format", "halvestra.cookie-batch-recovery-intent-request");
    v.set("version", 1);
    v.set("taskId", w.PublicationID);
    v.set("operationId", w.OperationID);
    v.set("action", w.Action);
    v.set("confirmCleanup", w.ConfirmCleanup);
    v.set("confirmPerTargetRestore", w.ConfirmRestore);
    std::string text = batchCanonicalText(v).value_or(std::string());
    wipeBatchJson(v);
    return text;
  }

  Result<cancelRequest> parseCancel(const Context&, std::string_view body) override {
    auto parsed = parseBatchRecoveryTaskCancel(body);
    if (!parsed) return fail(requestError());
    return cancelRequest{parsed->agentInstanceId, parsed->taskId, parsed->requestKey, parsed->operationId};
  }

  // ---- The family and the permit ----------------------------------------------------------------

  std::function<bool(const Context&, int64_t, const batchFrontPreparationBinding&)> familyValid() const override {
    return f.recoveryHooks.bindingValid;
  }

  Result<void> familyPrepare(const batchFrontPreparationCall& call) override {
    if (!f.recoveryHooks.prepareBatchCookieRecoveryChecked) return fail(authorityError());
    return f.recoveryHooks.prepareBatchCookieRecoveryChecked(m, call);
  }

  bool registeredLocked(cap& c, const Context& ctx) override {
    return c.registered && !c.retired && !c.ctx.done() && !ctx.done();
  }

  // The resource check comes before m.mu is taken. The map entry must be this very object; another
  // capability stored under the same ID does not pass.
  bool inspectableLocked(cap& c, const Context& ctx) override {
    if (c.consumed || !checkResourcesLocked(c, ctx)) return false;
    std::lock_guard lock(m.mu);
    auto live = capabilities.find(c.w.CapabilityID);
    return validLocked(ctx) && !c.ctx.done() && live != capabilities.end() && live->second.get() == &c;
  }

  bool grantableLocked(const Context& ctx, cap& c, const Context& pctx) override {
    return c.p->check(pctx).has_value() && !ctx.done();
  }

  // ---- Dispatch ---------------------------------------------------------------------------------

  std::pair<taskPtr, std::optional<Error>> dispatch(const Context& ctx,
                                                    const std::shared_ptr<batchCreationGrant<batchRecoveryCreateWire>>& g,
                                                    const capPtr& c, std::unique_lock<std::mutex>&) override {
    using out = std::pair<taskPtr, std::optional<Error>>;
    // A null task with an error means the create was refused. No refusal follows a successful
    // persist: from then on dispatch returns the task, with the error beside it if registration or
    // the thread start failed.
    const out refused{nullptr, authorityError()};
    auto t = std::make_shared<task>();
    // The grant is matched by pointer and spent before the checks below, so a failed dispatch
    // cannot be tried again with it. This first refusal does not cancel the capability, while
    // fails() does.
    if (c->granted != g || c->task || c->retired) return refused;
    c->granted.reset();
    auto fails = [&]() -> out {
      if (c->cancel) c->cancel();
      t->wipe();
      return refused;
    };
    if (!checkResourcesLocked(*c, ctx) || !issue(*t, *c)) return fails();
    const BatchRecoveryCreateHooks& h = f.recoveryHooks;
    // All four are needed up front: the run hook is called only after the row exists, when
    // refusing is no longer possible.
    if (!h.persistBatchRecoveryTaskLocked || !h.registerBatchRecoveryTaskLocked || !h.cancelBatchRecoveryTaskLocked ||
        !h.runBatchRecoveryTaskPrepared)
      return fails();
    std::optional<Error> registration;
    std::pair<Context, std::function<void()>> run;
    bool unstarted = false;
    {
      std::lock_guard lock(m.mu);
      auto live = capabilities.find(c->w.CapabilityID);
      // Checked under m.mu because the capability may have ended since the first check. The window
      // is half open: created at 1000, it is refused from 1000 + batchWindowSeconds on.
      if (!validLocked(ctx) || c->ctx.done() || batchUnixNow() >= c->created + batchWindowSeconds ||
          live == capabilities.end() || live->second != c || !c->entry.activeLocked())
        return fails();
      const SqlValue args[] = {t->id, c->w.RequestKey};
      auto counted = m.store.withConnection([&](Database& db) {
        return db.queryRow("SELECT COUNT(*) FROM cookie_batch_recovery_jobs WHERE id=? OR request_key=?", args);
      });
      // Only a readable integer zero lets the create go on; a failed query, no row or another type
      // refuses just as a duplicate ID or request key does.
      if (!counted || !*counted || (*counted)->empty() || !std::holds_alternative<int64_t>((**counted)[0]) ||
          std::get<int64_t>((**counted)[0]) != 0)
        return fails();
      if (!h.persistBatchRecoveryTaskLocked(m, *c->p, c->w.RequestKey, t->id)) return fails();
      auto armed = h.registerBatchRecoveryTaskLocked(m, aCtx, t->id);
      if (armed) {
        run = std::move(*armed);
      } else {
        (void)h.cancelBatchRecoveryTaskLocked(m, t->id);
        // The row already exists, so a failed registration cannot refuse the create. The row is
        // cancelled, the error kept, and the thread is still started, only to end the task.
        registration = armed.error();
      }
      c->task = t;
      // From here a lookup finds the task and no longer the capability; c->task bars a second
      // dispatch through a pointer already held.
      capabilities.erase(c->w.CapabilityID);
      c->entry.releaseLocked();
      tasks[t->id] = t;
      // Counted before the thread starts so that its wg.done() cannot come first; either ended or
      // the unstarted branch pays it back.
      wg.add(1);
      // The run, then the capability's end; the task's count goes last.
      std::shared_ptr<batchFrontPreparation> prep = c->p;
      // executionDone is triggered before the wait because the capability's thread waits for it;
      // the other order would leave each waiting on the other. finish runs only after the
      // capability has ended.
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
                            // An exception must not escape, or ended() would be skipped and
                            // waiters on t->done and wg would never be released.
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
  }

  // ---- The task: repeated creates, facts and cancel ------------------------------------------------

  // An identical create answers the task it made.
  Result<std::optional<batchCreationReply>> repeatedCreate(const Context& ctx,
                                                           const batchRecoveryCreateWire& w) override {
    taskPtr known;
    {
      std::lock_guard lock(m.mu);
      if (validLocked(ctx)) {
        for (auto& [tid, t] : tasks) {
          // The whole request must match. One that reuses the key with another operation finds
          // nothing here, and the count in dispatch refuses it while the earlier row exists.
          if (t->binding.Request == w) {
            known = t;
            break;
          }
        }
      }
    }
    if (!known) return std::optional<batchCreationReply>();
    auto reply = taskReply(ctx, known);
    if (!reply) return fail(reply.error());
    return std::optional<batchCreationReply>(std::move(*reply));
  }

  Result<json::Value> taskFacts(const Context& rctx, const task& t, const batchCreateBinding<batchRecoveryCreateWire>& b1,
                                const std::function<bool()>& again) override {
    if (!f.recoveryHooks.getBatchRecoveryTask || !f.recoveryHooks.projectBatchRecoveryTaskFacts)
      return fail(authorityError());
    auto row = f.recoveryHooks.getBatchRecoveryTask(rctx, m, t.id);
    auto created = row ? stampTime(row->createdAt) : std::nullopt;
    auto expires = row ? stampTime(row->expiresAt) : std::nullopt;
    // Stamps are cut to whole seconds because the binding holds whole Unix seconds: 12:00:05.9
    // compares as 12:00:05.
    const auto secs = [](std::chrono::system_clock::time_point tp) {
      return std::chrono::floor<std::chrono::seconds>(tp).time_since_epoch().count();
    };
    // again() comes last so that the caller's condition is tested after the row was read, not
    // before.
    if (!row || !created || !expires || row->scope != "internal_cookie_batch_original_recovery_task" ||
        row->root != b1.Prep.root || !(row->bound == b1.Prep.wire) || row->id != t.id ||
        row->requestKey != b1.Request.RequestKey || row->operationId != b1.Request.OperationID ||
        secs(*created) != b1.Prep.createdUnix || secs(*expires) != b1.Prep.expiresUnix || !again()) {
      if (row) row->clear();
      return fail(authorityError());
    }
    auto facts = f.recoveryHooks.projectBatchRecoveryTaskFacts(b1.AgentID, batchUnixNow(), *row);
    row->clear();
    return facts;
  }

  Result<void> cancelChecked(const Context& ctx, const taskPtr& t) override {
    if (!f.recoveryHooks.cancelBatchRecoveryTaskRowLocked) return fail(authorityError());
    std::lock_guard lock(m.mu);
    // The identity is taken here and again inside the callback, where the row is at hand. The
    // change goes through only if an identity can still be had and the row matches the first one.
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
};

}  // namespace

Result<std::shared_ptr<batchCreationHTTPService>> newBatchRecoveryCreateFront(BatchCreationFronts& fronts,
                                                                              const Context& ctx) {
  auto s = std::make_shared<batchRecoveryCreateFront>(fronts);
  // A failed start drops s, whose destructor calls close(), so close() must cope with a front that
  // never fully started.
  if (auto r = s->start(ctx); !r) return fail(r.error());
  return std::shared_ptr<batchCreationHTTPService>(s);
}

}  // namespace halvestra
