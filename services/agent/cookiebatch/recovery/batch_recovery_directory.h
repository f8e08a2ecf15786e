// The recovery directory: every recovery task, newest first, in keyset pages of up to 20, each
// item the task's history facts. A page is all or nothing: every listed task and the look-ahead
// one are read and verified with their parent rows in one read-only transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cookiebatch/publication/batch_publication_history.h"
#include "cookiebatch/recovery/batch_recovery_history.h"

namespace halvestra {

struct batchRecoveryDirectoryFacts : batchDirectoryPage<batchRecoveryHistoryFacts> {
  batchRecoveryDirectoryFacts() { format = "halvestra.cookie-batch-original-recovery-directory"; }
};

using batchRecoveryDirectoryQuery = batchDirectoryQuery;

Error batchRecoveryDirectoryHTTPError();
Error batchRecoveryDirectoryReaderError();

// The directory's URL: its decoded and escaped paths and its raw query (with whether a "?" was
// written at all), under the publication directory's query grammar: exactly
// afterCreatedAt=<t>&afterTaskId=<id>&pageSize=<n> in canonical form escaping.
Result<batchRecoveryDirectoryQuery> parseBatchRecoveryDirectoryQuery(std::string_view path, std::string_view escapedPath,
                                                                    std::string_view rawQuery, bool queryPresent);
Result<batchRecoveryDirectoryQuery> parseBatchRecoveryDirectoryRequest(std::string_view document);
Result<batchRecoveryDirectoryFacts> inspectBatchRecoveryDirectory(Store& store, const Context& ctx,
                                                                  std::string_view document);
Result<std::string> encodeBatchRecoveryDirectory(const batchRecoveryDirectoryFacts& facts);
Result<std::string> encodeBatchRecoveryDirectoryHTTP(const Context& ctx, Store& store,
                                                     const batchRecoveryDirectoryQuery& query);

// The directory service over a history service of its own, whose reads and replies it uses.
class batchRecoveryDirectoryService {
 public:
  explicit batchRecoveryDirectoryService(Store* store) : history_(store) {}
  Result<std::string> read(const Context& requestCtx, const batchRecoveryDirectoryQuery& query);
  Result<void> publish(const Context& requestCtx, std::string_view reply,
                       const std::function<void(std::string_view)>& send);
  void close() { history_.close(); }

 private:
  batchRecoveryHistoryService history_;
};

}  // namespace halvestra
