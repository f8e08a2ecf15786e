// The recovery family's service: the armed recovery tasks with their cancel functions and wait
// group, and the local service behind the two recovery task routes. It is built once at start-up
// and closed at orderly shutdown; every route operation runs on a context that ends with the
// client's request or with the service.
//
// The routes answer only for tasks this run of the agent holds as its own. The creation front
// answers for the tasks it creates itself and hands none to these routes, so a request that
// passes a route's checks is answered with the task refusal and nothing is written.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "cookiebatch/recovery/cookie_batch_recovery_preparation.h"
#include "cookiebatch/recovery/cookie_batch_recovery_tasks.h"
#include "runtime/manager.h"

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace halvestra {

struct batchRecoveryArmedTask {
  Context ctx;
  // Ends the armed context, forgets its cancel function and counts the task down; takes mu.
  std::function<void()> finish;
  batchRecoveryTaskMetadata metadata;
};

class BatchRecoveryService {
 public:
  explicit BatchRecoveryService(Manager* manager);
  BatchRecoveryService(const BatchRecoveryService&) = delete;
  BatchRecoveryService& operator=(const BatchRecoveryService&) = delete;

  // The task query of the GET route.
  Result<void> read(const Context& requestCtx, const std::string& taskId);
  // The cancel of the POST route; the body has been read within its limit.
  Result<void> cancelTask(const Context& requestCtx, const std::string& taskId, std::string_view body);
  // Refuses every later operation and returns once those in flight have finished.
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
  bool batchRecoveryTaskArmedLocked(const std::string& taskId) const { return batchRecoveryTaskCancels.contains(taskId); }

  // Checks the request against the finished parent publication, reserves and proves every target,
  // seals the intent and files the preparation under the recovery operation id, runs the ready
  // step with it and retires it on every exit. A creation front passes its capability; without
  // one the window opens now. Every refusal is the intent error with an empty summary.
  Result<batchRecoveryPreparationResult> prepareBatchCookieRecoveryChecked(const Context& ctx,
                                                                           std::string_view request,
                                                                           const batchRecoveryReadyStep& ready,
                                                                           const batchRecoveryCreation* creation = nullptr);

  Manager* manager() const { return manager_; }

  // Under the manager's mu: operation id -> the registered preparation.
  std::map<std::string, batchRecoveryPreparation*> batchCookieRecoveryPreparations;

 private:
  friend class batchRecoveryPreparation;
  Result<void> findSupersededLocked(batchRecoveryPreparation& p);
  // Counts one operation on a context derived from the request's that also ends with the
  // service; the finish step ends it and counts the operation down.
  Result<std::pair<Context, CancelFunc>> begin(const Context& requestCtx);

  Manager* manager_;
  // Under the manager's mu: the cancel function of every armed task.
  std::map<std::string, CancelFunc> batchRecoveryTaskCancels;
  // One count per armed task, until its finish, and per preparing call, until it retired its
  // preparation.
  WaitGroup batchCookieRecoveryWG;
  ShutdownRegistration cancelStep_, waitStep_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  bool closed_ = false;
  WaitGroup ops_;
};

}  // namespace halvestra
