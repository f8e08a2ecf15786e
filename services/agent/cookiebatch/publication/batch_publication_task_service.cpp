/*
 * Carries a stored batch publication task from "queued" to its closing state. Registration arms
 * the id with a deadline and returns a context and a release function. The run needs that same
 * context and the id still armed, so release comes after it. While the phases work, the record
 * functions write what they report into the stored row, and the closing step picks the final state
 * from those facts, the cancel flag and the outcome. The row is the shared truth between worker
 * and cancel, while the map of armed ids is guarded by the manager's mutex.
 */
#include "cookiebatch/publication/batch_publication_task_service.h"

#include <algorithm>

#include "browsers/kernel_lease.h"
#include "browsers/kernel_manifest.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "core/audit.h"
#include "core/ids.h"
#include "internal/base/secure_buffer.h"
#include "profiledata/snapshot.h"

namespace halvestra {

// Answered when the window or the context has ended, and by the candidate stages that may no
// longer begin; other refusals use the general task error, so callers can tell a cancel from a
// misuse.
Error batchPublicationCancelRefusal() {
  return Error::fromApi(apiError{408, "request_cancelled", "启动请求已取消，环境未继续启动"});
}

Error batchPublicationTaskPendingError() {
  return Error::fromApi(apiError{500, "cookie_batch_publication_task_pending",
                                 "最终受保护发布事实未提交；全部目标门禁及真实归档保持"});
}

namespace {

constexpr std::string_view startedAction = "cookies_batch_publication_task_started";
constexpr std::string_view cancelAction = "cookies_batch_publication_task_cancel";
constexpr std::string_view finishedAction = "cookies_batch_publication_task_finished";

// Holds a reference, not a copy, so it must be declared after the row it clears. It then runs
// before the row is destroyed, on early returns too, and clears whatever the row holds at that
// moment, even if it was filled later.
struct ClearRow {
  batchPublicationTask& t;
  ~ClearRow() { t.clear(); }
};

// Sets the flag together with the state, so a row closed because its window passed carries
// CancelRequested just like one that somebody cancelled.
void closeAsCancelled(batchPublicationTaskMetadata& m, bool& cancelRequested) {
  cancelRequested = true;
  m.State = "cancelled";
  m.ErrorCode = "request_cancelled";
  m.FinishedAt = now();
}

}  // namespace

BatchPublicationTaskService::BatchPublicationTaskService(Manager& manager)
    : m(manager),
      armed_(std::make_shared<armedDeadlines>()),
      tasks_(manager, {.name = "batch cookie tasks", .cancelAt = ShutdownPhase::cancel, .waitAtShutdown = true}) {
  {
    std::lock_guard lock(m.mu);
    // The data-task gate reserves a target for a task id only while this service has it armed.
    std::weak_ptr<armedDeadlines> armed = armed_;
    // The hook stays in the manager's list and captures only a weak pointer to the map, not the
    // service. Once the map is gone, lock() yields null and the answer is false for any id.
    m.steps.dataTaskRegisteredLocked.push_back([armed](Manager&, const std::string& id) {
      auto held = armed.lock();
      return held && held->contains(id);
    });
  }
  // The executables a target can be bound to: an installed browser, or the paired kernel beside
  // the agent or in one folder of the data root's kernel directory (one name of at most 255
  // bytes), each ending in its entry point.
  {
    std::lock_guard lock(m.mu);
    for (const Browser& b : m.browsers) executableBound_ = std::max(executableBound_, b.Path.size());
    executableBound_ = std::max(executableBound_, m.bundledBrowser.Path.size());
  }
  // Counts the separator as well as the entry point's name, since both follow the folder in a full
  // path.
  const size_t entry = std::string_view("/").size() + std::string_view(kernelEntrypoint).size();
  if (auto beside = bundledKernelRoot()) executableBound_ = std::max(executableBound_, beside->size() + entry);
  // Worked example: with a 20-byte root and a 10-byte entry point, entry is 11 and the sum is 20 +
  // 9 + 255 + 11 = 295 bytes. It replaces the bound only if no path measured before was longer.
  executableBound_ = std::max(executableBound_, m.root.size() + std::string_view("/kernels/").size() + 255 + entry);
}

bool BatchPublicationTaskService::registeredLocked(std::string_view id) const { return armed_->contains(id); }

// Arms a queued task in this process. Refusals before the window test leave the row untouched; a
// row whose window has passed is closed as cancelled here and the caller gets the 408 error. On
// success the id stays armed until the returned release function is called.
Result<batchPublicationArmed> BatchPublicationTaskService::registerBatchPublicationTaskLocked(const Context& parent,
                                                                                             std::string_view id) {
  const Error refused = batchPublicationTaskError();
  // An id that is already armed is refused, as a second entry would overwrite the first one's
  // deadline, and the first release would then disarm both.
  if (parent.done() || m.closing || registeredLocked(id)) return fail(refused);
  auto task = getBatchPublicationTask(m.store, id);
  if (!task) return fail(task.error());
  ClearRow clear{*task};
  const auto& e = task->envelope;
  auto expires = stampTime(e.Metadata.ExpiresAt);
  if (!expires || e.Root != m.root || e.Scope != batchPublicationTable.scope || e.CancelRequested ||
      e.Metadata.State != "queued")
    return fail(refused);
  const auto wallNow = std::chrono::system_clock::now();
  if (wallNow < *expires) {
    // The stored expiry is wall-clock time, but the context waits on the steady clock, so the
    // remaining time is carried over. With an expiry of 12:10:00 and a wall clock at 12:07:30, the
    // deadline is 150 seconds from now, and later wall-clock changes don't move it.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(*expires - wallNow);
    auto [ctx, cancel] = withDeadline(parent, deadline);
    std::string taskId(id);
    // The group receives the cancel function so that shutdown or a cancel request can end this
    // context. The id enters the map only after this succeeds, so a refused entry leaves nothing
    // armed.
    auto entered = tasks_.enterLocked(cancel, refused, taskId);
    if (!entered) {
      cancel();
      return fail(entered.error());
    }
    (*armed_)[taskId] = deadline;
    // Takes the manager's mutex itself, so it must be called without that lock held. The shared
    // pointer lets copies of this function act on the same group entry. Disarming and leaving the
    // group happen under one lock, so no other holder of the mutex sees one without the other.
    auto release = [this, armed = armed_, taskId, cancel, task = std::make_shared<GroupTask>(std::move(*entered))] {
      cancel();
      std::lock_guard lock(m.mu);
      armed->erase(taskId);
      task->releaseLocked();
    };
    return batchPublicationArmed{ctx, std::move(release), e.Metadata};
  }
  // Armed after its window: closed as cancelled.
  auto changed = changeBatchPublicationTask(m.store, id, cancelAction, [](batchPublicationTask& t) -> Result<void> {
    closeAsCancelled(t.envelope.Metadata, t.envelope.CancelRequested);
    return {};
  });
  if (!changed) return fail(changed.error());
  return fail(batchPublicationCancelRefusal());
}

// Rereads the row on each call, so a cancel stored since the last check is seen. Both modes need
// the id armed, the same root and an unchanged input. Strict also demands a live context, an open
// manager, no cancel request and time left, and so fits work about to begin; non-strict accepts
// "cancelling" and a running task past its expiry, so work already begun can be brought to an end.
Result<void> BatchPublicationTaskService::check(const Context& ctx, std::string_view id,
                                                const batchPublicationTaskInputWire& atStart, bool strict) {
  const Error refused = batchPublicationTaskError();
  if (strict && ctx.done()) return fail(batchPublicationCancelRefusal());
  auto task = getBatchPublicationTask(m.store, id);
  if (!task) return fail(task.error());
  ClearRow clear{*task};
  {
    std::lock_guard lock(m.mu);
    if (!registeredLocked(id) || (strict && m.closing)) return fail(refused);
  }
  const auto& e = task->envelope;
  // Comparing the whole input with the one read at start stops the run if the row's targets or
  // other input changed underneath it.
  if (e.Root != m.root || !(e.Input == atStart)) return fail(refused);
  auto expires = stampTime(e.Metadata.ExpiresAt);
  const std::string& s = e.Metadata.State;
  if (s == "running") {
    if (strict && (e.CancelRequested || !expires || std::chrono::system_clock::now() >= *expires)) return fail(refused);
    return {};
  }
  if (s == "cancelling" && !strict) return {};
  return fail(refused);
}

// Expects the context returned by registration. An error from the closing write outranks the
// phases' own error, so a caller that receives the run error knows the final state was stored.
Result<batchPublicationTaskMetadata> BatchPublicationTaskService::runBatchPublicationTaskFromSource(
    const Context& ctx, std::string_view id, const sourceCheck& source) {
  const Error refused = batchPublicationTaskError();
  batchPublicationTask row;
  ClearRow clear{row};
  {
    std::unique_lock lock(m.mu);
    auto task = getBatchPublicationTask(m.store, id);
    if (!task) return fail(task.error());
    row = std::move(*task);
    const auto& e = row.envelope;
    auto expires = stampTime(e.Metadata.ExpiresAt);
    auto armed = armed_->find(id);
    // The context's deadline must equal the armed one exactly. This ties the run to its
    // registration: a context without that deadline, or a derived one with a shorter deadline, is
    // refused.
    if (!expires || e.Root != m.root || armed == armed_->end() || e.CancelRequested ||
        e.Metadata.State != "queued" || ctx.deadline() != armed->second)
      return fail(refused);
    // The lock is dropped first because the cancel function takes it again. The result is the
    // cancelled row's metadata, not an error, and the phases are never called.
    if (m.closing || ctx.done() || std::chrono::system_clock::now() >= *expires) {
      lock.unlock();
      return cancelBatchPublicationTask(id);
    }
    // The state is tested again on the row being changed, so "running" is written only over
    // "queued". The local row was read before this write, so its State still says "queued" when
    // the phases receive it; they should use the check for the current state.
    auto started = changeBatchPublicationTask(m.store, id, startedAction, [](batchPublicationTask& t) -> Result<void> {
      if (t.envelope.Metadata.State != "queued" || t.envelope.CancelRequested) return fail(batchPublicationTaskError());
      t.envelope.Metadata.State = "running";
      return {};
    });
    if (!started) return fail(started.error());
  }
  const batchPublicationTaskInputWire atStart = row.envelope.Input;
  // Captures the context and the starting input by reference, so phases may call it only until
  // they return and must not keep it.
  taskCheck checkTask = [this, &ctx, id = std::string(id), &atStart](bool strict) {
    return check(ctx, id, atStart, strict);
  };
  phaseOutcome outcome;
  if (phases_) {
    outcome = phases_(ctx, row, checkTask, source);
  } else {
    outcome.runError = batchPublicationContractError();
  }
  auto finished = finish(ctx, id, outcome);
  if (!finished) return finished;
  if (outcome.runError) return fail(*outcome.runError);
  return finished;
}

// Chooses the final state by precedence: pending cleanup, then cancel, then failure, then success.
// A run that completed all its targets still ends "cancelled" if its context was done by now.
Result<batchPublicationTaskMetadata> BatchPublicationTaskService::finish(const Context& ctx, std::string_view id,
                                                                         const phaseOutcome& outcome) {
  auto changed = changeBatchPublicationTask(m.store, id, finishedAction, [&](batchPublicationTask& t) -> Result<void> {
    auto& e = t.envelope;
    auto& md = e.Metadata;
    bool cleanup = false;
    for (const auto& f : md.Targets) cleanup = cleanup || f.CleanupPending;
    if (cleanup) {
      // One target left behind holds the whole batch: with three targets and only the second
      // pending, all three are marked. FinishedAt isn't set here, as the task isn't over until the
      // cleanup is.
      for (auto& f : md.Targets) f.CleanupPending = true;
      md.State = "cleanup_pending";
      md.ErrorCode = std::string(batchPublicationTable.cleanupCode);
    } else if (e.CancelRequested || ctx.done()) {
      closeAsCancelled(md, e.CancelRequested);
    } else if (outcome.runError || !outcome.completed) {
      md.State = "failed";
      md.ErrorCode = "cookie_batch_publication_failed";
      md.FinishedAt = now();
    } else {
      md.State = "succeeded";
      md.FinishedAt = now();
    }
    return {};
  });
  if (changed) return changed;
  // The row keeps its last state for the next start; until then no start or data task may
  // touch a target: each keeps a mark until the agent restarts.
  auto task = getBatchPublicationTask(m.store, id);
  std::lock_guard lock(m.mu);
  if (task) {
    for (const auto& t : task->envelope.Input.Targets) {
      if (auto mark = m.markProfileLocked({.profileId = t.profileId})) mark->keepLocked();
    }
    task->clear();
  }
  return fail(batchPublicationTaskPendingError());
}

Result<batchPublicationTaskMetadata> BatchPublicationTaskService::recordBound(
    std::string_view id, std::vector<batchCookieBackupBinding> bindings) {
  return changeBatchPublicationTask(m.store, id, "cookies_batch_publication_task_bound",
                                    [&](batchPublicationTask& t) -> Result<void> {
                                      auto& e = t.envelope;
                                      // A non-empty list is the sign that this step has been done,
                                      // so a second call is refused. Passing an empty list writes
                                      // no such sign.
                                      if (e.CancelRequested || e.Metadata.State != "running" || !e.Bindings.empty())
                                        return fail(batchPublicationTaskError());
                                      e.Bindings = std::move(bindings);
                                      return {};
                                    });
}

// The two "before" stages act as gates and are refused once the task is cancelled or no longer
// running. The "after" stages carry no such test, because what already happened must be recorded
// even during a cancel. A stage name not listed here changes no field and still succeeds.
Result<void> BatchPublicationTaskService::recordCandidateFact(std::string_view id, std::string_view stage,
                                                              int64_t index, std::string_view text,
                                                              const candidateReport& report) {
  if (index < 0) return {};
  auto changed = changeBatchPublicationTask(
      m.store, id, "cookies_batch_publication_task_fact", [&](batchPublicationTask& t) -> Result<void> {
        auto& e = t.envelope;
        // A report outside the task's own targets leaves the row as it was.
        if (static_cast<size_t>(index) >= e.Metadata.Targets.size()) return fail(batchPublicationTaskError());
        auto& f = e.Metadata.Targets[static_cast<size_t>(index)];
        const bool live = !e.CancelRequested && e.Metadata.State == "running";
        if (stage == "before_snapshot") {
          if (!live) return fail(batchPublicationCancelRefusal());
          f.State = "backing_up";
        } else if (stage == "after_snapshot") {
          // Only the snapshot planned for this target is accepted. Its hashes are then taken from
          // the manifest read under the root, not from the report.
          if (report.snapshotId != f.PlannedSnapshotID) return fail(batchPublicationTaskError());
          auto read = readSnapshotManifest(m.root, f.ProfileID, report.snapshotId);
          if (!read) return fail(read.error());
          f.SnapshotID = report.snapshotId;
          f.State = "backed_up";
          f.ArchiveSHA256 = read->manifest.archiveSha256;
          // The hash covers the compact JSON form, so comparing it later requires the same
          // serialisation. The text is wiped once hashed.
          std::string canonical = manifestCompactJSON(read->manifest);
          f.ManifestSHA256 = batchCookieSourceSHA(std::string_view(canonical));
          secureWipe(canonical.data(), canonical.size());
        } else if (stage == "after_copy_created") {
          f.CopyID = batchPublicationTaskCopyID(text);
          f.State = "copy_created";
        } else if (stage == "after_backup_verified") {
          f.Verified = true;
          f.State = "verified";
        } else if (stage == "before_candidate_clear") {
          if (!live) return fail(batchPublicationCancelRefusal());
          // Stored at the stage before the clear, so a run that stops in between still shows that
          // a replacement was attempted. Whether it really started is filled in by the next stage.
          f.ReplacementAttempted = true;
        } else if (stage == "after_candidate_clear") {
          f.ReplacementStarted = report.replacementStarted;
        } else if (stage == "after_candidate_write") {
          f.ReplacementVerified = report.replacementVerified;
        } else if (stage == "after_restart_verified") {
          f.RestartVerified = report.restartVerified;
        }
        return {};
      });
  if (!changed) return fail(changed.error());
  return {};
}

Result<void> BatchPublicationTaskService::recordResources(std::string_view id,
                                                          std::vector<batchPublicationTargetBinding> resources) {
  auto changed = changeBatchPublicationTask(
      m.store, id, "cookies_batch_publication_task_resources", [&](batchPublicationTask& t) -> Result<void> {
        auto& e = t.envelope;
        // Works like the bindings step: a filled list blocks a second write, and a cancel request
        // blocks the first.
        if (e.CancelRequested || e.Metadata.State != "running" || !e.Resources.empty())
          return fail(batchPublicationTaskError());
        e.Resources = std::move(resources);
        return {};
      });
  if (!changed) return fail(changed.error());
  return {};
}

// The edit is called only after the state and index tests pass, and sees just the one target's
// fact. With three targets, index 3 is refused and nothing is edited.
Result<void> BatchPublicationTaskService::recordPublicationFact(
    std::string_view id, size_t index, const std::function<void(batchPublicationTaskFact&)>& edit) {
  auto changed = changeBatchPublicationTask(
      m.store, id, "cookies_batch_publication_task_fact", [&](batchPublicationTask& t) -> Result<void> {
        auto& e = t.envelope;
        const std::string& s = e.Metadata.State;
        if ((s != "running" && s != "cancelling") || index >= e.Metadata.Targets.size())
          return fail(batchPublicationTaskError());
        edit(e.Metadata.Targets[index]);
        return {};
      });
  if (!changed) return fail(changed.error());
  return {};
}

// Reports are matched to targets by position, so a list of another length is refused whole. It
// must run before the closing step, which reads CleanupPending: if the first of two copies was
// discarded and the second stayed behind, only the second is marked here, and closing then marks
// both and the task.
Result<void> BatchPublicationTaskService::recordCopiesSettled(std::string_view id,
                                                              const std::vector<copyReport>& reports) {
  auto changed = changeBatchPublicationTask(
      m.store, id, "cookies_batch_publication_task_fact", [&](batchPublicationTask& t) -> Result<void> {
        auto& targets = t.envelope.Metadata.Targets;
        if (reports.size() != targets.size()) return fail(batchPublicationTaskError());
        for (size_t i = 0; i < targets.size(); ++i) {
          auto& f = targets[i];
          if (reports[i].discarded && !f.CopyID.empty()) f.CopyDiscarded = true;
          if (reports[i].cleanupPending) {
            f.CleanupPending = true;
            f.State = "cleanup_pending";
          }
        }
        return {};
      });
  if (!changed) return fail(changed.error());
  return {};
}

// Leaves the task's state alone. A publication audited as completed can still belong to a task
// that closes as cancelled or cleanup-pending.
Result<void> BatchPublicationTaskService::recordPublicationEnded(std::string_view id,
                                                                 bool completed) {
  return mutate(
      m.store,
      completed ? "cookies_batch_publication_completed" : "cookies_batch_publication_failed",
      "operation", id,
      "独立内部批量发布与逐目标补偿实际事实已核对；非跨环境事务，不产生历史执行资格",
      [](Database&) -> Result<void> { return {}; });
}

// A queued task is closed at once, since no worker has started it. A running one only moves to
// "cancelling", and its worker writes the final state when the phases return.
Result<batchPublicationTaskMetadata> BatchPublicationTaskService::cancelBatchPublicationTaskLocked(std::string_view id) {
  auto task = getBatchPublicationTask(m.store, id);
  if (!task) return fail(task.error());
  const batchPublicationTaskMetadata current = task->envelope.Metadata;
  task->clear();
  // A cancel of a task that is already cancelling or settled writes nothing: rewriting a settled
  // record would move what a recovery may already have bound.
  if (current.State == "cancelling" || batchTaskTerminal(current.State)) return current;
  auto changed = changeBatchPublicationTask(m.store, id, cancelAction, [](batchPublicationTask& t) -> Result<void> {
    auto& e = t.envelope;
    const std::string state = e.Metadata.State;
    e.CancelRequested = true;
    if (state == "queued") closeAsCancelled(e.Metadata, e.CancelRequested);
    else if (state == "running") e.Metadata.State = "cancelling";
    return {};
  });
  // The request is stored before the context is cancelled, so a worker woken by it finds the
  // reason in the row. If the write fails, the work isn't interrupted.
  if (!changed) return changed;
  (void)tasks_.cancelLocked(id);
  return changed;
}

// For callers that don't hold the manager's mutex; those that do use the locked form.
Result<batchPublicationTaskMetadata> BatchPublicationTaskService::cancelBatchPublicationTask(std::string_view id) {
  std::lock_guard lock(m.mu);
  return cancelBatchPublicationTaskLocked(id);
}

void BatchPublicationTaskService::fillTaskHooks(BatchPublicationTaskHooks& hooks) {
  // Filled into a local set first, so that creation can be held back while the two read-only
  // operations are still handed over.
  BatchPublicationTaskHooks filled;
  // The executables a target can be bound to are the browsers this manager trusts.
  fillBatchPublicationTaskHooks(filled, [bound = executableBound_] { return bound; });
  hooks.getBatchPublicationTask = filled.getBatchPublicationTask;
  hooks.worstCaseRecordFits = filled.worstCaseRecordFits;
  // Without the phases a created task could only fail: creation keeps refusing.
  if (!hasPhases()) return;
  hooks.createBatchPublicationTaskAt = filled.createBatchPublicationTaskAt;
  // This hook and the two after it capture the service itself, so they must not be called once it
  // is destroyed.
  hooks.registerBatchPublicationTaskLocked = [this](Manager&, const Context& parent, std::string_view id)
      -> Result<std::pair<Context, std::function<void()>>> {
    auto armed = registerBatchPublicationTaskLocked(parent, id);
    if (!armed) return fail(armed.error());
    return std::make_pair(armed->ctx, armed->release);
  };
  // The result is dropped, so whoever starts a task through this hook learns how it ended from the
  // stored row.
  hooks.runBatchPublicationTaskFromSource = [this](Manager&, const Context& ctx, std::string_view id,
                                                   const batchPublicationSourceCheck& source) {
    (void)runBatchPublicationTaskFromSource(ctx, id, source);
  };
  hooks.cancelBatchPublicationTaskLocked = [this](Manager&, std::string_view id) -> Result<void> {
    auto r = cancelBatchPublicationTaskLocked(id);
    if (!r) return fail(r.error());
    return {};
  };
}

}  // namespace halvestra
