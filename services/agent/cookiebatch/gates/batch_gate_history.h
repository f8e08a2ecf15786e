// The read-only views of gate tasks: the history of one task and the paged directory, each fact
// projected from the gate task record and the two parent records after all three opened and
// agreed with one another. Nothing is written; no path, digest, identifier of a snapshot or
// stage, request key or operation id is shown; no authority is granted.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cookiebatch/gates/batch_gate_task.h"
#include "cookiebatch/publication/batch_publication_history.h"
#include "core/sqlite.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace halvestra {

class Store;

inline constexpr size_t batchGateReplyCap = 65536;

struct batchGateHistoryTarget {
  int64_t sequence = 0;
  std::string profileId;
  bool coreResolutionRecorded = false, gatesResolved = false, recordedOriginalTreeVerified = false,
       cleanupPending = false, taskDataBlocked = false;

  template <class F>
  void fields(F&& f) {
    f("sequence", sequence);
    f("profileId", profileId);
    f("coreResolutionRecorded", coreResolutionRecorded);
    f("gatesResolved", gatesResolved);
    f("recordedOriginalTreeVerified", recordedOriginalTreeVerified);
    f("cleanupPending", cleanupPending);
    f("taskDataBlocked", taskDataBlocked);
  }
};

struct batchGateHistoryFacts {
  std::string format = "halvestra.cookie-batch-recovery-gate-history";
  int64_t version = 1;
  std::string gateTaskId, publicationTaskId, recoveryTaskId, state;
  int64_t createdUnix = 0, updatedUnix = 0, expiresUnix = 0, finishedUnix = 0, recordReadUnix = 0;
  bool intentRecorded = false, coreResolutionRecorded = false, gatesResolved = false, resourcesRetired = false,
       cleanupPending = false, taskDataBlocked = false, writeAuthority = false, executionAuthority = false;
  std::string errorCode;
  std::string factBasis = "protected-record-only";
  std::string gateScope = "this-task-all-targets";
  std::vector<batchGateHistoryTarget> targets;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("gateTaskId", gateTaskId);
    f("publicationTaskId", publicationTaskId);
    f("recoveryTaskId", recoveryTaskId);
    f("state", state);
    f("createdUnix", createdUnix);
    f("updatedUnix", updatedUnix);
    f("expiresUnix", expiresUnix);
    f("finishedUnix", finishedUnix);
    f("recordReadUnix", recordReadUnix);
    f("intentRecorded", intentRecorded);
    f("coreResolutionRecorded", coreResolutionRecorded);
    f("gatesResolved", gatesResolved);
    f("resourcesRetired", resourcesRetired);
    f("cleanupPending", cleanupPending);
    f("taskDataBlocked", taskDataBlocked);
    f("writeAuthority", writeAuthority);
    f("executionAuthority", executionAuthority);
    f("errorCode", errorCode);
    f("factBasis", factBasis);
    f("gateScope", gateScope);
    f("targets", targets);
  }
};

struct batchGateDirectoryFacts : batchDirectoryPage<batchGateHistoryFacts> {
  batchGateDirectoryFacts() { format = "halvestra.cookie-batch-recovery-gate-directory"; }
};

struct batchGateDirectoryQuery {
  int64_t pageSize = 0;
  std::string afterCreatedAt, afterTaskId;
};

// The routes' 422 errors (the texts the client sees) and the unavailable answers.
Error batchGateHistoryHTTPError();
Error batchGateDirectoryHTTPError();
Error batchGateHistoryUnavailable();
Error batchGateDirectoryUnavailable();

// The facts of one task from its three records, judged at now.
Result<batchGateHistoryFacts> projectBatchGateHistory(int64_t nowUnix, const batchGateTaskEnvelope& gate,
                                                      std::span<const uint8_t> publication,
                                                      std::span<const uint8_t> recovery);
// Inside a read-only transaction the caller holds.
Result<batchGateHistoryFacts> inspectBatchRecoveryGateHistoryTx(const Context& ctx, Database& tx, const std::string& id);
Result<std::string> parseBatchGateHistoryRequest(std::string_view document);
Result<batchGateHistoryFacts> inspectBatchRecoveryGateHistory(const Context& ctx, Store& store, std::string_view document);
Result<std::string> encodeBatchGateHistoryHTTP(const Context& ctx, Store& store, const std::string& id);

// A cursor time's Unix second.
std::optional<int64_t> batchGateDirectoryTime(std::string_view text);
// The path and the one accepted query shape.
Result<batchGateDirectoryQuery> parseBatchGateDirectoryQuery(std::string_view decodedPath, std::string_view escapedPath,
                                                             std::string_view rawQuery);
Result<batchGateDirectoryQuery> parseBatchGateDirectoryRequest(std::string_view document);
Result<batchGateDirectoryFacts> inspectBatchRecoveryGateDirectory(const Context& ctx, Store& store,
                                                                  std::string_view document);
Result<std::string> encodeBatchGateDirectory(const batchGateDirectoryFacts& facts);
Result<std::string> encodeBatchGateDirectoryHTTP(const Context& ctx, Store& store, const batchGateDirectoryQuery& q);

// The history route's service and the directory route's: each over the batch history core, which
// guards the reads in flight during shutdown and writes one reply at a time.
class BatchGateHistoryService {
 public:
  explicit BatchGateHistoryService(Store& store) : core_(store) {}
  Result<std::string> read(const Context& request, const std::string& id);
  Result<bool> publish(const Context& request, std::string& reply, const batchGateHistoryService::replyWriter& write);
  // Refuses every later read and reply, ends the reads in flight and waits for them.
  void close() { core_.close(); }

 private:
  batchGateHistoryService core_;
};

class BatchGateDirectoryService {
 public:
  explicit BatchGateDirectoryService(Store& store) : core_(store) {}
  Result<std::string> read(const Context& request, const batchGateDirectoryQuery& query);
  Result<bool> publish(const Context& request, std::string& reply, const batchGateHistoryService::replyWriter& write);
  void close() { core_.close(); }

 private:
  batchGateHistoryService core_;
};

}  // namespace halvestra
