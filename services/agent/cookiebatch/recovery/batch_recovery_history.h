// The recovery history: the read-only facts of one recovery task and of the parent publication
// facts it touched, computed from both rows in one read-only transaction once the stored parent
// is proven to agree with what the recovery bound. No digest, path, stage or snapshot id, request
// key or stored error code is part of it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cookiebatch/recovery/batch_recovery_tasks.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace halvestra {

class Store;

struct batchRecoveryHistoryTarget {
  int64_t sequence = 0;
  std::string profileId;
  bool stageCreationAttempted = false, stageCreated = false, restoreIntentRecorded = false,
       restorationAttempted = false, originalMoved = false, candidateMoved = false, commitMarkerConfirmed = false,
       restorationCommitted = false, originalTreeVerified = false, publicationFactRecorded = false,
       stageDiscarded = false, cleanupPending = false, taskDataBlocked = false, parentCompensationAttempted = false,
       parentCompensationVerified = false, parentOriginalPreserved = false, parentCleanupPending = false;

  template <class F>
  void fields(F&& f) {
    f("sequence", sequence);
    f("profileId", profileId);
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
    f("taskDataBlocked", taskDataBlocked);
    f("parentCompensationAttempted", parentCompensationAttempted);
    f("parentCompensationVerified", parentCompensationVerified);
    f("parentOriginalPreserved", parentOriginalPreserved);
    f("parentCleanupPending", parentCleanupPending);
  }
};

struct batchRecoveryHistoryFacts {
  std::string format = "halvestra.cookie-batch-original-recovery-history";
  int64_t version = 1;
  std::string recoveryTaskId, publicationTaskId, state;
  int64_t createdUnix = 0, updatedUnix = 0, expiresUnix = 0, finishedUnix = 0, recordReadUnix = 0;
  bool preflightRecorded = false, completed = false, gatesResolved = false, cleanupPending = false,
       taskDataBlocked = false, parentTaskDataBlocked = false, writeAuthority = false, executionAuthority = false;
  std::string errorCode, factBasis = "protected-record-only", gateScope = "this-task-all-targets";
  std::vector<batchRecoveryHistoryTarget> targets;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("recoveryTaskId", recoveryTaskId);
    f("publicationTaskId", publicationTaskId);
    f("state", state);
    f("createdUnix", createdUnix);
    f("updatedUnix", updatedUnix);
    f("expiresUnix", expiresUnix);
    f("finishedUnix", finishedUnix);
    f("recordReadUnix", recordReadUnix);
    f("preflightRecorded", preflightRecorded);
    f("completed", completed);
    f("gatesResolved", gatesResolved);
    f("cleanupPending", cleanupPending);
    f("taskDataBlocked", taskDataBlocked);
    f("parentTaskDataBlocked", parentTaskDataBlocked);
    f("writeAuthority", writeAuthority);
    f("executionAuthority", executionAuthority);
    f("errorCode", errorCode);
    f("factBasis", factBasis);
    f("gateScope", gateScope);
    f("targets", targets);
  }
};

// The route's 422 and the store layer's 422.
Error batchRecoveryHistoryHTTPError();
Error batchRecoveryHistoryStoreError();

// Whether the stored parent record (its canonical JSON) is the bound one moved only in the ways
// the recovery itself moves its parent; a resolved recovery's parent may not move at all.
bool batchRecoveryHistoryParentMatches(const batchRecoveryTaskEnvelope& recovery, std::span<const uint8_t> storedParent);
Result<batchRecoveryHistoryFacts> projectBatchRecoveryHistory(int64_t readUnix, const batchRecoveryTaskEnvelope& recovery,
                                                              std::span<const uint8_t> storedParent);
// Both rows read and opened through the open transaction, then projected at the current second.
Result<batchRecoveryHistoryFacts> inspectBatchRecoveryHistoryTx(const Context& ctx, Database& tx,
                                                                const std::string& taskId);
Result<std::string> parseBatchRecoveryHistoryRequest(std::string_view document);
Result<batchRecoveryHistoryFacts> inspectBatchRecoveryHistory(Store& store, const Context& ctx,
                                                              std::string_view document);
// The reply: {"data": facts} and a line feed, at most 65536 bytes.
Result<std::string> encodeBatchRecoveryHistoryHTTP(const Context& ctx, Store& store, const std::string& taskId);

// A read-only history service: reads counted while in flight, replies written one at a time.
class batchRecoveryHistoryService {
 public:
  explicit batchRecoveryHistoryService(Store* store);
  Result<std::string> read(const Context& requestCtx, const std::string& taskId);
  // One counted read of this service: `encode` runs on a context that also ends with the
  // service, and its reply is refused when empty, above 65536 bytes or late.
  Result<std::string> readWith(const Context& requestCtx,
                               const std::function<Result<std::string>(const Context& ctx, Store& store)>& encode);
  // Hands a reply of 1 to 65536 bytes to `send` (which writes it with status 200) under the
  // service's lock; an error means nothing was sent.
  Result<void> publish(const Context& requestCtx, std::string_view reply,
                       const std::function<void(std::string_view)>& send);
  void close();

 private:
  Store* store_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  bool closed_ = false;
  WaitGroup ops_;
};

}  // namespace halvestra
