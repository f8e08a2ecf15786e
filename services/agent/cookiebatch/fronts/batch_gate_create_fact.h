// The gate creation fact: the public view of one gate task created through the gate front,
// projected from the task's stored record and its verified create binding, and checked strictly
// before it leaves the agent. It carries ids, the state, times, three progress flags and
// per-target flags; no paths, digests, parent records or stored error codes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cookiebatch/fronts/batch_creation_hooks.h"
#include "cookiebatch/fronts/batch_creation_requests.h"

namespace halvestra {

struct batchGateCreateTargetFact {
  int64_t Sequence = 0;
  std::string ProfileID;
  bool GatesResolved = false, RecordedOriginalTreeVerified = false, CleanupPending = false;
  template <class F>
  void fields(F&& f) {
    f("sequence", Sequence);
    f("profileId", ProfileID);
    f("gatesResolved", GatesResolved);
    f("recordedOriginalTreeVerified", RecordedOriginalTreeVerified);
    f("cleanupPending", CleanupPending);
  }
};

struct batchGateCreateFact {
  std::string AgentID, TaskID, PublicationID, RecoveryID, RequestKey, OperationID, State;
  int64_t Created = 0, Updated = 0, Expires = 0, Finished = 0, Observed = 0;
  bool IntentRecorded = false, GatesResolved = false, ResourcesRetired = false, CleanupPending = false;
  bool WriteAuthority = false, ExecutionAuthority = false;
  std::string ErrorCode, FactBasis, GateScope;
  std::vector<batchGateCreateTargetFact> Targets;
  template <class F>
  void fields(F&& f) {
    f("agentInstanceId", AgentID);
    f("gateTaskId", TaskID);
    f("publicationTaskId", PublicationID);
    f("recoveryTaskId", RecoveryID);
    f("requestKey", RequestKey);
    f("operationId", OperationID);
    f("state", State);
    f("createdUnix", Created);
    f("updatedUnix", Updated);
    f("expiresUnix", Expires);
    f("finishedUnix", Finished);
    f("recordReadUnix", Observed);
    f("intentRecorded", IntentRecorded);
    f("gatesResolved", GatesResolved);
    f("resourcesRetired", ResourcesRetired);
    f("cleanupPending", CleanupPending);
    f("writeAuthority", WriteAuthority);
    f("executionAuthority", ExecutionAuthority);
    f("errorCode", ErrorCode);
    f("factBasis", FactBasis);
    f("gateScope", GateScope);
    f("targets", Targets);
  }
};

// The gate create binding as the projection reads it: the authority id, the bound request and
// the gate binding, with the gate family's own check of that binding.
struct batchGateCreateBindingView {
  const std::string& AgentID;
  const batchGateCreateWire& Request;
  const batchFrontPreparationBinding& Gate;
  std::function<bool(const Context&, int64_t, const batchFrontPreparationBinding&)> gateBindingValid;
};

// The fact, or the gate authority's 422 with an empty fact.
Result<batchGateCreateFact> projectBatchGateCreateFact(int64_t readUnix, const batchFrontGateRow& record,
                                                       const batchGateCreateBindingView& binding,
                                                       const std::function<bool(const batchFrontGateRow&)>& taskValid);

bool batchGateCreateFactValid(const std::string& taskId, int64_t createdUnix,
                              const std::vector<batchFrontTarget>& targets, const batchGateCreateFact& fact,
                              const batchGateCreateWire& request);

}  // namespace halvestra
