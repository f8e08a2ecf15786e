/*
 * Turns a gate task's stored row and its create binding into the fact that may be answered, and
 * refuses where the two disagree. The family's check of the row comes first, then the binding is
 * checked as of its creation, the row's stamps become whole Unix seconds, and the fact is filled
 * from both. batchGateCreateFactValid then tests the filled fact against the request, the bound
 * targets and a table of states, so a slip in the filling is caught as well. Nothing is kept
 * between calls.
 */
#include "cookiebatch/fronts/batch_gate_create_fact.h"

#include <chrono>
#include <set>

#include "cookiebatch/sources/batch_sealed.h"
#include "core/ids.h"

namespace halvestra {

namespace {

// Lies 120 s before kLastInstant, so an expiry one window after the latest permitted creation
// still falls within range.
constexpr int64_t kLastCreated = 253402300679;
constexpr int64_t kLastInstant = 253402300799;
constexpr std::string_view kInvalid = "cookie_batch_recovery_gate_create_invalid";

// These are the states whose row in kStates is unfinished. A new unfinished state has to be added
// in both places, or its facts are refused.
bool cleanupState(std::string_view s) {
  return s == "queued" || s == "running" || s == "cancelling" || s == "cleanup_pending";
}

// Rounds down to the second: a stamp ending in 30.5 s counts as 30 s. A stamp that does not parse
// gives no value.
std::optional<int64_t> unixOf(std::string_view stamp) {
  auto t = stampTime(stamp);
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count();
}

// One row of the state table: -1 means not constrained.
struct stateRule {
  std::string_view state;
  // Rules for IntentRecorded, GatesResolved and ResourcesRetired, in that order: 1 demands true, 0
  // demands false. The two bools below are always enforced.
  int ir, gr, rr;
  bool finished;
  bool error;
};

// A state without a row is refused. Only "resolved" may claim resolved gates, and it needs all
// three flags; "queued" with its intent recorded matches no row and fails.
constexpr stateRule kStates[] = {
    {"queued", 0, 0, 0, false, false},      {"running", -1, 0, 0, false, false},
    {"cancelling", -1, 0, 0, false, false}, {"cleanup_pending", -1, 0, -1, false, true},
    // A task whose intent was recorded but whose resolution never committed settles failed
    // with its intent flag kept: a true account of the row, answered as such.
    {"resolved", 1, 1, 1, true, false},     {"failed", -1, 0, 1, true, true},
    {"cancelled", 0, 0, 1, true, true},
};

bool flag(int rule, bool v) { return rule < 0 || (rule == 1) == v; }

}  // namespace

bool batchGateCreateFactValid(const std::string& taskId, int64_t createdUnix,
                              const std::vector<batchFrontTarget>& targets, const batchGateCreateFact& f,
                              const batchGateCreateWire& w) {
  if (!batchGateCreateWireValid(w) || !isID(taskId)) return false;
  // The task must have an id of its own, not one of those its request already names.
  if (taskId == w.PublicationID || taskId == w.RecoveryID || taskId == w.OperationID || taskId == w.CapabilityID)
    return false;
  if (f.AgentID != w.AgentID || f.TaskID != taskId || f.PublicationID != w.PublicationID ||
      f.RecoveryID != w.RecoveryID || f.RequestKey != w.RequestKey || f.OperationID != w.OperationID)
    return false;
  if (f.Created != createdUnix || f.Created < 1 || f.Created > kLastCreated) return false;
  if (f.Expires != f.Created + batchWindowSeconds) return false;
  // Together with the next two checks this demands created <= finished <= updated <= read, where
  // equal seconds pass and a finish of 0 means none. Created at 1700000000 and updated 10 s later,
  // a read at 1700000005 is refused. The read is not held against the expiry, so a task stays
  // readable after its window.
  if (f.Updated < f.Created || f.Updated > kLastInstant) return false;
  if (f.Observed < f.Updated || f.Observed > kLastInstant) return false;
  if (f.Finished != 0 && (f.Finished < f.Created || f.Finished > f.Updated)) return false;
  if (f.WriteAuthority || f.ExecutionAuthority || f.FactBasis != "protected-task-record-only" ||
      f.GateScope != "this-task-all-targets")
    return false;
  if (f.Targets.empty() || f.Targets.size() > 100 || f.Targets.size() != targets.size()) return false;
  if (f.CleanupPending != cleanupState(f.State)) return false;
  const stateRule* rule = nullptr;
  for (const stateRule& r : kStates) {
    if (r.state == f.State) rule = &r;
  }
  // Finish time and error code must agree with the row both ways: a failed task without a code is
  // refused, and so is a resolved one with a code.
  if (rule == nullptr || !flag(rule->ir, f.IntentRecorded) || !flag(rule->gr, f.GatesResolved) ||
      !flag(rule->rr, f.ResourcesRetired) || (f.Finished != 0) != rule->finished ||
      (rule->error ? f.ErrorCode != kInvalid : !f.ErrorCode.empty()))
    return false;
  // Starting at 0 makes the first sequence at least 1. Sequences must then rise strictly, though
  // gaps pass if the bound targets have the same ones.
  int64_t previous = 0;
  std::set<std::string> seen;
  for (size_t i = 0; i < f.Targets.size(); ++i) {
    const batchGateCreateTargetFact& t = f.Targets[i];
    if (t.Sequence <= previous || t.Sequence != targets[i].sequence) return false;
    previous = t.Sequence;
    if (!isID(t.ProfileID) || t.ProfileID != targets[i].profileId || !seen.insert(t.ProfileID).second) return false;
    // The targets carry the task's own flags, so a fact cannot show some gates resolved and others
    // not.
    if (t.GatesResolved != f.GatesResolved || t.RecordedOriginalTreeVerified != f.GatesResolved ||
        t.CleanupPending != f.CleanupPending)
      return false;
  }
  // Encodes the same envelope as the reply to learn its size before answering; the 1 added below
  // is for the line feed.
  json::Value envelope = json::Value::object();
  envelope.set("data", json::toValue(f));
  auto text = batchCanonicalText(envelope);
  wipeBatchJson(envelope);
  if (!text) return false;
  const bool fits = text->size() + 1 <= 65536;
  secureWipe(text->data(), text->size());
  return fits;
}

Result<batchGateCreateFact> projectBatchGateCreateFact(int64_t readUnix, const batchFrontGateRow& r,
                                                       const batchGateCreateBindingView& b,
                                                       const std::function<bool(const batchFrontGateRow&)>& taskValid) {
  const Error refused = Error::fromApi(
      apiError{422, std::string(kInvalid), "门禁处置上层身份无效；完整历史、真实部分事实与全部目标门禁保持"});
  // An empty function is refused here, since calling it would throw.
  if (!taskValid || !taskValid(r)) return fail(refused);
  // The binding as it held at its own creation second, with a context that never ends.
  const Context never;
  if (!batchGateCreateWireValid(b.Request) || b.AgentID != b.Request.AgentID || !(b.Gate.intent == b.Request.intent()) ||
      b.Gate.expiresUnix != b.Gate.createdUnix + batchWindowSeconds || !b.gateBindingValid ||
      !b.gateBindingValid(never, b.Gate.createdUnix, b.Gate))
    return fail(refused);
  // Ties the row to this very request: the stored binding must equal the bound one as a whole, not
  // merely share its ids.
  if (!(r.binding == b.Gate.wire) || r.requestKey != b.Request.RequestKey) return fail(refused);
  auto created = unixOf(r.createdAt);
  auto updated = unixOf(r.updatedAt);
  auto expires = unixOf(r.expiresAt);
  // Preset to 0 for a task that has not finished, so that an empty value below can only mean a
  // stamp that did not parse.
  std::optional<int64_t> finished = int64_t{0};
  if (!r.finishedAt.empty()) finished = unixOf(r.finishedAt);
  if (!created || !updated || !expires || !finished) return fail(refused);
  batchGateCreateFact f;
  f.AgentID = b.AgentID;
  f.TaskID = r.id;
  f.PublicationID = b.Request.PublicationID;
  f.RecoveryID = b.Request.RecoveryID;
  f.RequestKey = r.requestKey;
  f.OperationID = b.Request.OperationID;
  f.State = r.state;
  f.Created = *created;
  f.Updated = *updated;
  f.Expires = *expires;
  f.Finished = *finished;
  f.Observed = readUnix;
  f.IntentRecorded = r.intentRecorded;
  f.GatesResolved = r.gatesResolved;
  f.ResourcesRetired = r.resourcesRetired;
  f.CleanupPending = cleanupState(r.state);
  // The stored code stays inside: whatever it says, the fact shows the one public code.
  f.ErrorCode = r.errorCode.empty() ? "" : std::string(kInvalid);
  f.FactBasis = "protected-task-record-only";
  f.GateScope = "this-task-all-targets";
  // The targets come from the binding, not the row, and take the task-wide flags. A recorded tree
  // counts as verified exactly when the gates are resolved.
  for (const batchFrontTarget& t : b.Gate.current) {
    f.Targets.push_back({t.sequence, t.profileId, f.GatesResolved, f.GatesResolved, f.CleanupPending});
  }
  // The creation second passed here is the binding's, while the fact holds the row's, so a row
  // stamped even one second off is refused.
  if (!batchGateCreateFactValid(r.id, b.Gate.createdUnix, b.Gate.current, f, b.Request)) return fail(refused);
  return f;
}

}  // namespace halvestra
