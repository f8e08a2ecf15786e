// The gate family's service: the state the runtime manager's mutex guards for gate operations
// (the registered gate preparations, the run leases of gate tasks, the task group that counts
// them and the gate owner), the insert of a queued gate task, and the run, finish, inspect and
// cancel of a task.
//
// Locking: every member below is read and written under the manager's mu. The insert runs in a
// transaction the creator begins and commits while holding mu; the run holds mu across the
// queued-to-running change; cancel and release change the maps under mu and do the rest after it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cookiebatch/gates/batch_gate_binding.h"
#include "cookiebatch/gates/batch_gate_task.h"
#include "cookiebatch/sources/batch_redacting.h"
#include "core/sqlite.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "runtime/manager.h"
#include "runtime/task_group.h"

namespace halvestra {

class BatchGateService;
struct batchRecoveryGatePreparation;
struct batchRecoveryGatePreparationResult;
struct batchGateCreation;
// Receives the registered, checked preparation; it is retired once the hook returns.
using batchGatePreparedHook = std::function<Result<void>(batchRecoveryGatePreparation& p)>;

struct batchRecoveryGateResolutionTarget {
  int64_t Sequence = 0;
  std::string ProfileID;
  bool OriginalResourcesRechecked = false, ResolutionRecorded = false, TaskDataBlocked = false;
};

struct batchRecoveryGateResolutionResult {
  std::string OperationID;
  bool IntentRecorded = false, GatesResolved = false, ResourcesRetired = false;
  bool WriteAuthority = false, ExecutionAuthority = false;
  std::vector<batchRecoveryGateResolutionTarget> Targets;
};

// The stages the resolution announces; the run records its intent at "before_resolution_transaction".
using batchGateStageObserver = std::function<Result<void>(std::string_view stage, int position)>;
// The resolution a run drives: (run context, gate request bytes, observer) → result.
using batchGateResolver = std::function<Result<batchRecoveryGateResolutionResult>(
    const Context& ctx, std::string_view request, const batchGateStageObserver& observer)>;

struct batchGateTaskSummary {
  std::string ID, State, CreatedAt, UpdatedAt, ExpiresAt, FinishedAt, ErrorCode;
  bool IntentRecorded = false, GatesResolved = false, ResourcesRetired = false, Active = false;
  std::vector<batchRecoveryGateResolutionTarget> Targets;
};
batchGateTaskSummary batchGateTaskProject(const batchGateTaskEnvelope& env);

// The in-memory run right of one gate task.
struct batchGateTaskLease : batchRedacting {
  batchGateTaskLease* self = nullptr;
  Manager* m = nullptr;
  BatchGateService* service = nullptr;
  std::string id;
  Context ctx;
  CancelFunc cancel;
  batchRecoveryGateBindingWire binding;
  bool running = false, retired = false, worker = false;
  // Under the manager's mu: the expiry watch still acts when the run right ends. stop ends it
  // (true when it was still watching); none where the front holds the watch.
  bool watching = false;
  std::function<bool()> stop;
  std::shared_ptr<Latch> done;
  // The lease among the service's tasks (named by the task id where the family registered it),
  // from its filing to its release.
  GroupTask task;

  // The run context carries this lease, the manager is open and the lease is the running,
  // registered one, and its window has not passed.
  bool valid(const Context& runCtx, Manager& manager);
  // Safe to call more than once; the lease leaves the service's tasks once.
  void release();
};

class BatchGateService : public batchRedacting {
 public:
  explicit BatchGateService(Manager& manager);
  ~BatchGateService();
  BatchGateService(const BatchGateService&) = delete;
  BatchGateService& operator=(const BatchGateService&) = delete;

  // The queued row and its audit row, inside the creator's transaction: both parents exactly as
  // bound and no target of another active gate task.
  Result<void> insertBatchGateTaskTx(const Context& ctx, Database& tx, const std::vector<uint8_t>& sealed,
                                     const batchGateTaskEnvelope& env);
  // A lease for a task the creator is about to insert; not yet registered.
  std::shared_ptr<batchGateTaskLease> newBatchGateTaskLease(const Context& parent, const batchGateTaskEnvelope& env,
                                                            std::shared_ptr<Latch> done);
  // Right after the insert's commit, mu held: registers the lease, its cancel and (unless its
  // creator watches the lease itself) its expiry watch, and schedules its worker on the start
  // signal.
  Result<void> registerBatchGateTaskLocked(const std::shared_ptr<batchGateTaskLease>& lease,
                                           std::shared_ptr<Latch> start, bool creatorWatches = false);
  Result<batchGateTaskSummary> runBatchGateTask(const Context& ctx, const std::string& id,
                                                const std::shared_ptr<batchGateTaskLease>& lease);
  Result<batchGateTaskSummary> finishBatchGateTask(const std::shared_ptr<batchGateTaskLease>& lease,
                                                   const batchRecoveryGateResolutionResult& result);
  Result<batchGateTaskSummary> inspectBatchGateTask(const Context& ctx, const std::string& id);
  Result<batchGateTaskSummary> cancelBatchGateTask(const std::string& id);

  // The gate preparation over the request's pair: every target reserved, bound, sealed and
  // checked, then the hook (or, without one, validateOnce); retired on every way out. A creation
  // front passes its capability's creation second and context test; a gate task's run context
  // carries its lease. Every failure is the gate intent error.
  Result<batchRecoveryGatePreparationResult> prepareBatchCookieRecoveryGatesChecked(
      const Context& ctx, std::string_view request, const batchGateStageObserver& observer,
      const batchGatePreparedHook& hook, const batchGateCreation* creation = nullptr);
  // The resolution: a preparation whose retirement commits both parent rows in one transaction.
  Result<batchRecoveryGateResolutionResult> resolveBatchCookieRecoveryGatesChecked(
      const Context& ctx, std::string_view request, const batchGateStageObserver& observer);

  // The resolution the runs drive; resolveBatchCookieRecoveryGatesChecked unless replaced.
  void setResolver(batchGateResolver resolver) { resolve_ = std::move(resolver); }
  // Under manager.mu: whether a task of the given id is armed in a parent family's own table
  // (the publication and recovery workers'); start-up fills both.
  std::function<bool(const std::string& taskId)> parentTaskArmedLocked;

  Manager& manager;
  // Under manager.mu.
  std::map<std::string, batchRecoveryGatePreparation*> batchCookieRecoveryGatePreparations;
  std::map<std::string, std::shared_ptr<batchGateTaskLease>> batchRecoveryGateTaskLeases;
  const Manager* batchCookieRecoveryGateOwner = nullptr;

  // Under manager.mu: registers a preparation's cancel function under its operation id, counted
  // until the preparation retires; refused with refusal once the manager closes.
  Result<GroupTask> enterPreparationLocked(CancelFunc cancel, const Error& refusal, const std::string& operationId) {
    return tasks_.enterLocked(std::move(cancel), refusal, operationId);
  }
  // The leases, their workers and expiry watches and the preparations in flight.
  bool idle() const { return tasks_.idle(); }

 private:
  bool ownerOK() const { return batchCookieRecoveryGateOwner == &manager; }
  // The lease's worker and its expiry watch, as tasks of the service.
  Result<void> startWorkerLocked(const std::shared_ptr<batchGateTaskLease>& lease, std::shared_ptr<Latch> start);
  Result<void> startWatchLocked(const std::shared_ptr<batchGateTaskLease>& lease);

  batchGateResolver resolve_;
  // Every lease from its filing to its release, its worker and expiry watch, and every
  // preparation from its registration to its retirement; their cancel functions sit with the
  // runtime's own work, and shutdown waits for them at the batch cookie tasks' place.
  TaskGroup tasks_;
};

}  // namespace halvestra
