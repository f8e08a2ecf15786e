/*
 * Projects a protected recovery task record into the facts document a client receives, and parses
 * the query document that names a task. The projection validates the record, turns its text stamps
 * into Unix seconds, derives one blocked flag from the embedded parent record and the target
 * facts, and then copies selected members out. The caller supplies the record and the read time,
 * so no store is touched here. Both functions answer a failed check with the same refusal, which
 * does not tell which check failed.
 */
#include "cookiebatch/recovery/batch_recovery_api.h"

#include <chrono>

#include "cookiebatch/recovery/batch_recovery_parent.h"
#include "core/ids.h"
#include "core/strict_json.h"
#include "internal/base/json.h"

namespace halvestra {
namespace {

std::optional<int64_t> unixOf(const std::string& stamp) {
  auto t = stampTime(stamp);
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

bool activeState(std::string_view s) {
  return s == "queued" || s == "running" || s == "cancelling" || s == "cleanup_pending";
}

}  // namespace

Error batchRecoveryTaskRouteError() {
  return Error::fromApi(apiError{422, "cookie_batch_recovery_task_invalid",
                                 "本次原树恢复任务归属或完整受保护事实无效；全部目标门禁保持"});
}

Result<batchRecoveryTaskFacts> projectBatchRecoveryTaskFacts(std::string_view agentInstanceId, int64_t readUnix,
                                                            const batchRecoveryTaskEnvelope& record) {
  const Error refused = batchRecoveryTaskRouteError();
  if (!batchRecoveryTaskValid(record) || !isID(agentInstanceId) || readUnix < 1) return fail(refused);
  const auto& m = record.Metadata;
  auto created = unixOf(m.CreatedAt), updated = unixOf(m.UpdatedAt), expires = unixOf(m.ExpiresAt);
  // Zero stands for a task that has not finished. A stamp that is present but unreadable leaves
  // the optional empty, and the next test refuses it.
  std::optional<int64_t> finished = int64_t{0};
  if (!m.FinishedAt.empty()) finished = unixOf(m.FinishedAt);
  // A record created at 1000 must expire at exactly 1120, and a read time before the last update
  // is refused.
  if (!created || !updated || !expires || !finished || *created <= 0 || *updated < *created ||
      *expires != *created + 120 || readUnix < *updated ||
      (!m.FinishedAt.empty() && (*finished < *created || *finished > *updated)))
    return fail(refused);
  auto parent = readBatchRecoveryParent(record.PublicationRecord, refused);
  if (!parent) return fail(refused);
  // The flag covers the whole task: one target with cleanup pending, or with a restoration
  // attempted but not committed, verified and recorded, blocks all of them.
  bool blocked = batchPublicationTaskDataBlocked(parent->record) || activeState(m.State);
  for (const auto& f : m.Targets) {
    blocked = blocked || f.CleanupPending ||
              (f.RestorationAttempted && !(f.RestorationCommitted && f.OriginalTreeVerified && f.PublicationFactRecorded));
  }
  batchRecoveryTaskFacts out;
  out.format = "halvestra.cookie-batch-original-recovery-task-facts";
  out.version = 1;
  out.agentInstanceId = std::string(agentInstanceId);
  out.taskId = m.ID;
  out.requestKey = m.RequestKey;
  out.operationId = m.OperationID;
  out.state = m.State;
  out.createdUnix = *created;
  out.updatedUnix = *updated;
  out.expiresUnix = *expires;
  out.finishedUnix = *finished;
  out.recordReadUnix = readUnix;
  // The code is derived from the state; the record's own error code is not passed on, and other
  // states leave it empty.
  if (m.State == "cancelled") out.errorCode = "cookie_batch_recovery_cancelled";
  if (m.State == "cleanup_pending") out.errorCode = "cookie_batch_recovery_cleanup_pending";
  if (m.State == "failed") out.errorCode = "cookie_batch_recovery_failed";
  out.preflightRecorded = m.PreflightRecorded;
  out.completed = m.Completed;
  out.factBasis = "protected-record-only";
  out.gateScope = "this-recovery-task-and-parent-all-targets";
  out.taskDataBlocked = blocked;
  for (const auto& f : m.Targets) {
    // Filled by position, so the order must follow the declaration of
    // batchRecoveryTaskTargetFacts; two swapped bools would still compile.
    out.targets.push_back({f.Sequence, f.StageCreationAttempted, f.StageCreated, f.RestoreIntentRecorded,
                           f.RestorationAttempted, f.OriginalMoved, f.CandidateMoved, f.CommitMarkerConfirmed,
                           f.RestorationCommitted, f.OriginalTreeVerified, f.PublicationFactRecorded, f.StageDiscarded,
                           f.CleanupPending, blocked});
  }
  if (json::write(json::toValue(out)).size() > 65535) return fail(refused);
  return out;
}

Result<batchRecoveryTaskQueryWire> parseBatchRecoveryTaskQuery(std::string_view bytes) {
  const Error refused = batchRecoveryTaskRouteError();
  if (!cookieTaskV2JSONValid(bytes, 4096, {"format", "version", "taskId"})) return fail(refused);
  auto parsed = json::parse(bytes);
  if (!parsed) return fail(refused);
  batchRecoveryTaskQueryWire q;
  // The query must also fit 4096 bytes once encoded again, not only as received.
  if (!json::decodeInto(*parsed, q) || q.format != "halvestra.cookie-batch-original-recovery-task-query" ||
      q.version != 1 || !isID(q.taskId) || json::write(json::toValue(q)).size() > 4096)
    return fail(refused);
  return q;
}

}  // namespace halvestra
