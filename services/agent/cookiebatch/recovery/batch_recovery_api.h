// What the client learns of a recovery task: the public facts document projected from the
// protected record (no profile id, path, digest or stage identity), and the query document of
// the task routes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cookiebatch/recovery/batch_recovery_tasks.h"
#include "internal/base/error.h"

namespace halvestra {

// One target's progress as plain flags. It carries the sequence number but no profile id, so a
// reader matches targets by sequence. The projection fills it as an aggregate, which makes the
// declaration order part of its contract.
struct batchRecoveryTaskTargetFacts {
  int64_t sequence = 0;
  bool stageCreationAttempted = false, stageCreated = false, restoreIntentRecorded = false,
       restorationAttempted = false, originalMoved = false, candidateMoved = false, commitMarkerConfirmed = false,
       restorationCommitted = false, originalTreeVerified = false, publicationFactRecorded = false,
       stageDiscarded = false, cleanupPending = false, taskDataBlocked = false;

  // Pairs each wire name with its member. A member added to the struct but not listed here would
  // never reach the visitor.
  template <class F>
  void fields(F&& f) {
    f("sequence", sequence);
    f("stageCreationAttempted", stageCreationAttempted);
    f("stageCreated", stageCreated);
    f("restoreIntentRecorded", restoreIntentRecorded);
    f("restorationAttempted", restorationAttempted);
    f("originalMoved", originalMoved);
    f("candidateMoved", candidateMoved);
    f("commitMarkerConfirmed", commitMarkerConfirmed);
    f("restorationCommitted", restorationCommitted);
    f("originalTreeVerified", originalTreeVerified);
    f("publicationFactRecorded", publicationFactRecorded);
    f("stageDiscarded", stageDiscarded);
    f("cleanupPending", cleanupPending);
    // Repeats the task-wide value, so it can be true on a target whose own flags show nothing
    // outstanding.
    f("taskDataBlocked", taskDataBlocked);
  }
};

struct batchRecoveryTaskFacts {
  std::string format, agentInstanceId, taskId, requestKey, operationId, state;
  // All times are whole Unix seconds. finishedUnix stays 0 while the task is unfinished, and
  // expiresUnix is createdUnix plus 120 in a projected document.
  int64_t version = 0, createdUnix = 0, updatedUnix = 0, expiresUnix = 0, finishedUnix = 0, recordReadUnix = 0;
  std::string errorCode;
  // The projection leaves writeAuthority and executionAuthority at false, yet both are listed in
  // fields.
  bool preflightRecorded = false, completed = false, writeAuthority = false, executionAuthority = false;
  std::string factBasis, gateScope;
  bool taskDataBlocked = false;
  // Kept in the order of the record's own target list.
  std::vector<batchRecoveryTaskTargetFacts> targets;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("agentInstanceId", agentInstanceId);
    f("taskId", taskId);
    f("requestKey", requestKey);
    f("operationId", operationId);
    f("state", state);
    f("createdUnix", createdUnix);
    f("updatedUnix", updatedUnix);
    f("expiresUnix", expiresUnix);
    f("finishedUnix", finishedUnix);
    f("recordReadUnix", recordReadUnix);
    f("errorCode", errorCode);
    f("preflightRecorded", preflightRecorded);
    f("completed", completed);
    f("writeAuthority", writeAuthority);
    f("executionAuthority", executionAuthority);
    f("factBasis", factBasis);
    f("gateScope", gateScope);
    f("taskDataBlocked", taskDataBlocked);
    f("targets", targets);
  }
};

// The refusal of the task routes and of the projection.
Error batchRecoveryTaskRouteError();

// The facts of a valid record read at `readUnix`; any failure is the task refusal.
Result<batchRecoveryTaskFacts> projectBatchRecoveryTaskFacts(std::string_view agentInstanceId, int64_t readUnix,
                                                            const batchRecoveryTaskEnvelope& record);

// The format text is checked by the parser and not by this type, because the history request
// reuses the same three members under another format. The zero version fails both parsers, which
// require 1.
struct batchRecoveryTaskQueryWire {
  std::string format;
  int64_t version = 0;
  std::string taskId;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("taskId", taskId);
  }
};
// Accepts only the task query format, version 1 and a well-formed task id; anything else gives the
// task refusal.
Result<batchRecoveryTaskQueryWire> parseBatchRecoveryTaskQuery(std::string_view bytes);

}  // namespace halvestra
