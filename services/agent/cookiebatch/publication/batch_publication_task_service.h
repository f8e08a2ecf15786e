// The publication task service and its worker: arms a queued task with its window, runs it on one background
// task through the candidate phase and the publication, writes every fact the phases report into
// the row, and records cancel requests. Each task id is armed at most once at a time; the
// manager's shutdown cancels and awaits every armed task.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cookiebatch/publication/batch_publication_tasks.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "runtime/manager.h"
#include "runtime/task_group.h"

namespace halvestra {

// 408 "request_cancelled" of a task whose window or cancel ended it.
Error batchPublicationCancelRefusal();
// 500 "cookie_batch_publication_task_pending": the final facts could not be written.
Error batchPublicationTaskPendingError();

struct batchPublicationArmed {
  Context ctx;
  std::function<void()> release;
  batchPublicationTaskMetadata metadata;
};

class BatchPublicationTaskService {
 public:
  // What the worker hands the phases between its start write and its final step: the task
  // context, the row as read at start and the strict or non-strict task check. Answers the
  // phases' outcome: whether every target was published, and the error that ended them.
  struct phaseOutcome {
    bool completed = false;
    std::optional<Error> runError;
  };
  using taskCheck = std::function<Result<void>(bool strict)>;
  using sourceCheck = batchPublicationSourceCheck;
  using phases = std::function<phaseOutcome(const Context& ctx, const batchPublicationTask& row, const taskCheck& check,
                                            const sourceCheck& source)>;

  explicit BatchPublicationTaskService(Manager& manager);
  BatchPublicationTaskService(const BatchPublicationTaskService&) = delete;
  BatchPublicationTaskService& operator=(const BatchPublicationTaskService&) = delete;

  // The candidate phase and the publication, once they exist; without them a started task
  // ends "failed" and no target is touched.
  void setPhases(phases run) { phases_ = std::move(run); }
  bool hasPhases() const { return static_cast<bool>(phases_); }

  // The manager's mu is held.
  Result<batchPublicationArmed> registerBatchPublicationTaskLocked(const Context& parent, std::string_view id);
  Result<batchPublicationTaskMetadata> runBatchPublicationTaskFromSource(const Context& ctx, std::string_view id,
                                                                        const sourceCheck& source = {});
  // The manager's mu is held. A task that is cancelling or settled is answered as it stands,
  // with nothing written.
  Result<batchPublicationTaskMetadata> cancelBatchPublicationTaskLocked(std::string_view id);
  Result<batchPublicationTaskMetadata> cancelBatchPublicationTask(std::string_view id);

  // What the candidate phase reports of one target at a stage.
  struct candidateReport {
    std::string snapshotId;
    bool replacementStarted = false, replacementVerified = false, restartVerified = false;
  };
  // The bound step: the targets' backup bindings, once, while the task runs.
  Result<batchPublicationTaskMetadata> recordBound(std::string_view id, std::vector<batchCookieBackupBinding> bindings);
  // The candidate fact step of a stage for target index (the copy path at "after_copy_created");
  // an index below zero writes nothing.
  Result<void> recordCandidateFact(std::string_view id, std::string_view stage, int64_t index, std::string_view text,
                                   const candidateReport& report);

  // What the candidate phase's finaliser left of each target, in target order.
  struct copyReport {
    bool discarded = false, cleanupPending = false;
  };
  // The copies' end: a discarded copy is recorded on a target that has one, and a target whose
  // copy or snapshot build stayed behind is marked cleanup-pending.
  Result<void> recordCopiesSettled(std::string_view id, const std::vector<copyReport>& reports);
  // The publication's own audit row of how it ended, "cookies_batch_publication_completed" or
  // "cookies_batch_publication_failed", in a transaction that changes nothing else.
  Result<void> recordPublicationEnded(std::string_view id, bool completed);

  // The resources step: every target's original, backup and proven copy, once, while the task
  // runs and before anything is published.
  Result<void> recordResources(std::string_view id, std::vector<batchPublicationTargetBinding> resources);
  // A publication or compensation fact of target index, changed by edit while the task runs or
  // is cancelling.
  Result<void> recordPublicationFact(std::string_view id, size_t index,
                                     const std::function<void(batchPublicationTaskFact&)>& edit);

  size_t executableBound() const { return executableBound_; }
  // Whether the task id is armed in this process; the manager's mu is held.
  bool registeredLocked(std::string_view id) const;

  // The operations the public batch front calls. Creation is refused while the phases are absent,
  // so that no row is written that could only fail.
  void fillTaskHooks(BatchPublicationTaskHooks& hooks);

 private:
  Result<void> check(const Context& ctx, std::string_view id, const batchPublicationTaskInputWire& atStart,
                     bool strict);
  Result<batchPublicationTaskMetadata> finish(const Context& ctx, std::string_view id, const phaseOutcome& outcome);

  Manager& m;
  using armedDeadlines = std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>;
  // Task id -> the deadline of its armed context; read and written under the manager's mu. Shared
  // with the data-task gate's test of a task id, which may outlive the service.
  std::shared_ptr<armedDeadlines> armed_;
  phases phases_;
  // The longest executable path a target of this manager can be bound to.
  size_t executableBound_ = 0;
  // Every armed task, by task id, from its arming to its release; shutdown cancels them at the
  // batch cookie tasks' place and waits for them there. Declared last, so that its close (which
  // cancels and waits for every task still armed) runs before anything the tasks use goes.
  TaskGroup tasks_;
};

}  // namespace halvestra
