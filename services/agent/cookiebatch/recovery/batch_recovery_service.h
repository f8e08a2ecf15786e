// The recovery family's service: the armed recovery tasks, the preparations filed under their
// operation ids, and the local service behind the two recovery task routes. It is built with the
// other family services once the manager exists and freed after the manager's shutdown; every
// route operation runs on a context that ends with the client's request or with the service.
//
// The routes answer only for tasks this run of the agent holds as its own. The creation front
// answers for the tasks it creates itself and hands none to these routes, so a request that
// passes a route's checks is answered with the task refusal and nothing is written.
//
// Locking: the service has no lock of its own. Its state (the filed preparations and its task
// groups) is read and written under the manager's mu alone, so no two locks are ever taken
// together for it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "cookiebatch/recovery/batch_recovery_preparation.h"
#include "cookiebatch/recovery/batch_recovery_tasks.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "runtime/manager.h"
#include "runtime/task_group.h"

namespace halvestra {

struct batchRecoveryArmedTask {
  Context ctx;
  // Ends the armed context and drops the task from the service's armed tasks; takes mu.
  std::function<void()> finish;
  batchRecoveryTaskMetadata metadata;
};

class BatchRecoveryService {
 public:
  explicit BatchRecoveryService(Manager& manager);
  BatchRecoveryService(const BatchRecoveryService&) = delete;
  BatchRecoveryService& operator=(const BatchRecoveryService&) = delete;

  // The task query of the GET route.
  Result<void> read(const Context& requestCtx, const std::string& taskId);
  // The cancel of the POST route; the body has been read within its limit.
  Result<void> cancelTask(const Context& requestCtx, const std::string& taskId, std::string_view body);
  // Refuses every later route operation and returns once those in flight have finished.
  void close();

  // Arms a queued task under the manager's mu: its context ends at ExpiresAt, on its cancel and
  // with the parent. A task armed at or after ExpiresAt is cancelled ("request_cancelled") and
  // answered 408.
  Result<batchRecoveryArmedTask> registerBatchRecoveryTaskLocked(const Context& parent, const std::string& taskId);
  // A cancel under the manager's mu. It writes only where it stops work: a queued task becomes
  // cancelled, a running one cancelling and its worker's context ends; any other task is answered
  // with its stored facts and nothing is written.
  Result<batchRecoveryTaskMetadata> cancelBatchRecoveryTaskLocked(const std::string& taskId);
  // Under the manager's mu: the task is armed and its finish has not run.
  bool batchRecoveryTaskArmedLocked(const std::string& taskId) const { return armed_.runningLocked(taskId); }

  // Checks the request against the finished parent publication, reserves and proves every target,
  // seals the intent and files the preparation under the recovery operation id, runs the ready
  // step with it and retires it on every exit. A creation front passes its capability; without
  // one the window opens now. Every refusal is the intent error with an empty summary.
  Result<batchRecoveryPreparationResult> prepareBatchCookieRecoveryChecked(const Context& ctx,
                                                                           std::string_view request,
                                                                           const batchRecoveryReadyStep& ready,
                                                                           const batchRecoveryCreation* creation = nullptr);

  Manager& manager() const { return manager_; }

  // ---- The filed preparations, under the manager's mu ----------------------------------------
  // Files p under its operation id and registers its cancel function with the service's
  // preparations, which shutdown cancels with the runtime's own work and waits for: refused
  // (the intent error) once the manager closes, for an ended context, or when another task or
  // preparation holds the operation id.
  Result<void> filePreparationLocked(batchRecoveryPreparation& p);
  // The preparation filed under the operation id, or none.
  const batchRecoveryPreparation* filedPreparationLocked(const std::string& operationId) const;
  // Removes p's entry, leaving another preparation's; true when it was p's. Its registration is
  // p's own and goes when p retires.
  bool unfilePreparationLocked(const batchRecoveryPreparation& p);
  bool preparationsFiledLocked() const { return !preparations_.empty(); }

 private:
  Result<void> findSupersededLocked(batchRecoveryPreparation& p);

  Manager& manager_;
  // Operation id -> the registered preparation.
  std::map<std::string, batchRecoveryPreparation*> preparations_;
  // The armed tasks, by task id, from their arming to their finish; shutdown cancels them at the
  // batch cookie tasks' place and waits for them there.
  TaskGroup armed_;
  // The preparations, from their filing to their retirement; cancelled with the runtime's own
  // work and awaited at the same place.
  TaskGroup preparing_;
  // The route operations in flight; close cancels and awaits them.
  TaskGroup routes_;
};

}  // namespace halvestra
