// What the creation fronts ask of the families behind them: the original-tree recovery family
// (its preparation, task row, run and facts) and the recovery gate family (its preparation,
// task record, row, lease and worker). Until a family provides them, its defaults refuse: the
// preparation never becomes ready, so a registration is answered with the front's error and
// no row, reservation or capability remains.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/secure_buffer.h"
#include "internal/base/sync.h"

namespace halvestra {

class Manager;
class Database;

struct batchFrontTarget {
  int64_t sequence = 0;
  std::string profileId;
  friend bool operator==(const batchFrontTarget&, const batchFrontTarget&) = default;
};

// The members of the intent request a preparation parsed and bound; recoveryTaskId is the gate's.
struct batchFrontIntent {
  std::string publicationTaskId, recoveryTaskId, operationId, action;
  bool confirmFirst = false, confirmSecond = false;
  friend bool operator==(const batchFrontIntent&, const batchFrontIntent&) = default;
};

// A deep copy of the binding of a family's preparation: its wire form as the family writes it
// (the recovery binding or the gate binding), with the facts the fronts read out of it.
struct batchFrontPreparationBinding {
  json::Value wire;
  std::string root;
  batchFrontIntent intent;
  int64_t createdUnix = 0, expiresUnix = 0;
  std::vector<batchFrontTarget> current;

  // Zeroes the wire form and every member.
  void clear();
  bool empty() const { return wire.isNull() && current.empty() && root.empty(); }
  friend bool operator==(const batchFrontPreparationBinding& a, const batchFrontPreparationBinding& b) {
    return a.wire == b.wire && a.root == b.root && a.intent == b.intent && a.createdUnix == b.createdUnix &&
           a.expiresUnix == b.expiresUnix && a.current == b.current;
  }
};

// A preparation of the family: the in-memory authority over the operation's targets.
class batchFrontPreparation {
 public:
  virtual ~batchFrontPreparation() = default;
  // The start of the preparation's 120-second window, in Unix seconds.
  virtual int64_t createdUnix() const = 0;
  virtual batchFrontPreparationBinding binding() const = 0;
  // The preparation's full re-check (the recovery family's also checks its dispatch scope).
  virtual Result<void> check(const Context& ctx) = 0;
  // Gate: spends the preparation once; consumed() tells whether it was spent.
  virtual Result<void> validateOnce(const Context& ctx) = 0;
  virtual bool consumed() const = 0;
  // The context the preparation was given.
  virtual const Context& context() const = 0;
};

// One call of a family's preparation from a capability.
struct batchFrontPreparationCall {
  // The capability context: carries the capability under the front's preparation mark.
  Context ctx;
  // The intent request, canonical JSON.
  std::string_view intent;
  // The capability's registration second: the start of the preparation's window.
  int64_t created = 0;
  // The capability's test of the context and members the preparation parsed.
  std::function<bool(const Context& ctx, const batchFrontIntent& parsed)> contextValid;
  // Called once every target is reserved, bound and checked; its error ends the preparation,
  // which then releases everything it holds. It returns when the capability has ended.
  std::function<Result<void>(const std::shared_ptr<batchFrontPreparation>& prep)> ready;
};

// The row of an original-tree recovery task as its family read and authenticated it.
struct batchFrontRecoveryRow {
  std::string id, requestKey, operationId, scope, state, createdAt, expiresAt, root;
  // The bound parts of the row's record, in the family's wire form, compared with the binding.
  json::Value bound;
  // The record itself, for the facts projection.
  json::Value record;
  void clear();
};

struct BatchRecoveryCreateHooks {
  std::function<Result<void>(Manager& m, const batchFrontPreparationCall& call)> prepareBatchCookieRecoveryChecked;
  // The binding's own rules at the moment.
  std::function<bool(const Context& ctx, int64_t moment, const batchFrontPreparationBinding& b)> bindingValid;
  // The manager's mu is held: insert the queued row in one audited transaction (the task is not
  // remembered among the recovery routes' own owners).
  std::function<Result<void>(Manager& m, batchFrontPreparation& prep, std::string_view requestKey,
                             std::string_view taskId)>
      persistBatchRecoveryTaskLocked;
  // The manager's mu is held: arms the row's run; answers its context and its release.
  std::function<Result<std::pair<Context, std::function<void()>>>(Manager& m, const Context& parent,
                                                                   std::string_view taskId)>
      registerBatchRecoveryTaskLocked;
  // The manager's mu is held: records a cancel on a row whose run could not be armed.
  std::function<Result<void>(Manager& m, std::string_view taskId)> cancelBatchRecoveryTaskLocked;
  std::function<void(const Context& ctx, Manager& m, std::string_view taskId, batchFrontPreparation& prep)>
      runBatchRecoveryTaskPrepared;
  std::function<Result<batchFrontRecoveryRow>(const Context& ctx, Manager& m, std::string_view taskId)>
      getBatchRecoveryTask;
  // The manager's mu is held. Stops the row's work where there is work to stop: "queued" becomes
  // "cancelled" ("request_cancelled", finished now), "running" becomes "cancelling", both with
  // CancelRequested, audited "cookies_batch_original_recovery_cancel", and the run's context is
  // ended; every other state is left unwritten, without an audit row, so that a finished task's
  // records stay what a later gate bound. identity runs on the row read inside the change.
  // Answers whether a row was written.
  std::function<Result<bool>(Manager& m, std::string_view taskId,
                             const std::function<Result<void>(const batchFrontRecoveryRow& row)>& identity)>
      cancelBatchRecoveryTaskRowLocked;
  // The facts document of a row, with the front's instance id.
  std::function<Result<json::Value>(std::string_view agentInstanceId, int64_t readUnix,
                                    const batchFrontRecoveryRow& row)>
      projectBatchRecoveryTaskFacts;
};

// The record of a gate task as its family read it from the row.
struct batchFrontGateRow {
  std::string id, requestKey, profileId, scope, state, createdAt, updatedAt, expiresAt, finishedAt, errorCode;
  bool intentRecorded = false, gatesResolved = false, resourcesRetired = false, cancelRequested = false;
  // The gate binding stored in the record, in the family's wire form.
  json::Value binding;
  void clear();
};

struct BatchGateCreateHooks {
  std::function<Result<void>(Manager& m, const batchFrontPreparationCall& call)> prepareBatchCookieRecoveryGatesChecked;
  std::function<bool(const Context& ctx, int64_t moment, const batchFrontPreparationBinding& b)> bindingValid;
  // The manager's mu is held: whether the manager is its own gate owner.
  std::function<bool(const Manager& m)> gateOwnerLocked;
  // The manager's mu is held, the transaction open on tx: both parent rows, read, authenticated
  // and canonically encoded, are the records the preparation bound.
  std::function<Result<void>(Database& tx, const Context& ctx, const batchFrontPreparationBinding& b)>
      parentRecordsBoundTx;
  // The manager's mu is held: seals the queued gate task record and, in one transaction,
  // re-reads both parents, runs the gate guard and inserts the row with its audit row; commits
  // only when beforeCommit still holds, else nothing remains.
  std::function<Result<void>(Manager& m, const Context& ctx, std::string_view taskId, std::string_view requestKey,
                             const batchFrontPreparationBinding& b, const std::function<bool()>& beforeCommit)>
      insertBatchGateTaskTx;
  // The manager's mu is held: registers the task's run lease under the lease context, whose end
  // the front watches and passes on through cancelBatchGateTask, and schedules its worker, which
  // runs once start has fired; the lease's release, the worker's last act, fires released.
  std::function<Result<void>(Manager& m, std::string_view taskId, const Context& lease, std::shared_ptr<Latch> start,
                             std::shared_ptr<Latch> released)>
      scheduleBatchGateTaskLocked;
  std::function<Result<void>(Manager& m, std::string_view taskId)> cancelBatchGateTask;
  std::function<Result<batchFrontGateRow>(const Context& ctx, Manager& m, std::string_view taskId)> getBatchGateTask;
  std::function<bool(const batchFrontGateRow& row)> batchGateTaskValid;
};

// The hooks before the recovery and gate families exist: the preparations refuse at once, so
// nothing can be registered and nothing below registration is reached.
BatchRecoveryCreateHooks defaultBatchRecoveryCreateHooks();
BatchGateCreateHooks defaultBatchGateCreateHooks();

}  // namespace halvestra
