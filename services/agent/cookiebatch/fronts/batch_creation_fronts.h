// The recovery and gate creation fronts: the two local-API services through which the desktop
// client turns a failed batch publication back into its original trees (an original-tree
// recovery task) and then frees its targets (a recovery gate task).
//
// BatchCreationFronts owns both HTTP services, the manager-side slot of each front's authority
// and the fronts' tasks: every authority, capability and created task of both fronts, which the
// manager's shutdown cancels with its own operations and waits for at the batch cookie tasks.
// Each front has one authority per agent run, whose random id is the front's agentInstanceId;
// capabilities, permits, grants and tasks live in that authority (batch_creation_frame.h).
//
// Lock order: a front's createMu or its publish mu, then a capability's mu, then a permit's or a
// request object's own mutex, then the manager's mu, then the database. retireMu is taken alone
// or inside a capability's mu.
#pragma once

#include <memory>

#include "cookiebatch/fronts/batch_creation_hooks.h"
#include "cookiebatch/fronts/batch_creation_local_service.h"
#include "cookiebatch/fronts/batch_creation_texts.h"
#include "internal/base/sync.h"
#include "runtime/manager.h"
#include "runtime/task_group.h"

namespace halvestra {

class batchCreationHTTPService;
using batchRecoveryCreateHTTPService = batchCreationHTTPService;
using batchGateCreateHTTPService = batchCreationHTTPService;

class BatchCreationFronts : public std::enable_shared_from_this<BatchCreationFronts> {
 public:
  explicit BatchCreationFronts(Manager& manager);
  ~BatchCreationFronts();
  BatchCreationFronts(const BatchCreationFronts&) = delete;
  BatchCreationFronts& operator=(const BatchCreationFronts&) = delete;

  // Builds the recovery front, then (only after it) the gate front; each refused for an ended
  // context or caller, a closing manager or a front already built.
  Result<std::shared_ptr<batchCreationLocalService>> newBatchRecoveryCreateLocalService(const Context& ctx);
  Result<std::shared_ptr<batchCreationLocalService>> newBatchGateCreateLocalService(const Context& ctx);

  // The families behind the fronts; replaced before the first request only.
  BatchRecoveryCreateHooks recoveryHooks = defaultBatchRecoveryCreateHooks();
  BatchGateCreateHooks gateHooks = defaultBatchGateCreateHooks();

  // The front's HTTP service, for tests; nullptr before it was built.
  batchCreationHTTPService* front(batchFrontKind kind) const;

  // Closes both fronts; returns when each has closed.
  void close();

  Manager& m;
  // Each front's one authority, or nullptr; read and written under the manager's mu.
  const void* batchCookieRecoveryCreateAuthority = nullptr;
  const void* batchGateCreateAuthority = nullptr;
  // Both fronts' tasks: each authority (its cancel and its watch), each capability (its cancel
  // under its id and its preparation's thread), each recovery task's run, each gate task's lease
  // watch (under the task's id) and the task that follows its worker, and each gate task read.
  // Their cancels sit in the runtime's cancel table; shutdown waits for them at the batch cookie
  // tasks, and counts them in its operations.
  TaskGroup tasks;

 private:
  std::shared_ptr<batchCreationHTTPService> recovery;
  std::shared_ptr<batchCreationHTTPService> gate;
};

// The marks of a capability context (the value is the capability).
extern const char batchRecoveryCreatePreparationKey;
extern const char batchGateCreatePreparationKey;

// The caller checks: a live context that carries none of the marks of work running inside a
// task or a capability (six for the recovery front, eight for the gate front).
bool batchRecoveryCreateCaller(const Context& ctx);
bool batchGateCreateCaller(const Context& ctx);
bool batchFrontCaller(batchFrontKind kind, const Context& ctx);

}  // namespace halvestra
