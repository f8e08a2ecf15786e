// The two parent records a gate binds, read with their own families' row readers and judged by
// their own families' rules: the publication task record and the original-recovery task record,
// each held as the exact canonical text of its row's receipt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

// The publication family's validity of a publication record held as JSON.
bool gatePublicationRecordValid(const json::Value& publication);
// The recovery family's validity of a recovery record held as JSON (a resolved one continues its
// recorded parent by that family's resolution rule).
bool gateRecoveryRecordValid(const json::Value& recovery);

// Both rows named by a gate request, opened; the canonical plaintext of each receipt.
struct gateParentPair {
  std::vector<uint8_t> publication;
  std::vector<uint8_t> recoveryRecord;
  void clear();
};

// Reads the publication and the recovery row on the connection (or the open transaction on it);
// a missing row is 404 "not_found", a row that does not open its family's task error.
Result<gateParentPair> readBatchRecoveryGatePair(Database& db, const std::string& publicationTaskId,
                                                 const std::string& recoveryTaskId);

// The same in two halves, for a pass that reads on the connection and opens elsewhere: the two
// rows as read (either empty when its id is not an identifier or the row cannot be read), then
// both opened off the connection. Any failure of the halves is only a failure: no row, no
// opening.
struct gateParentRows {
  std::optional<Row> publication;
  std::optional<Row> recoveryRow;
};
gateParentRows readBatchRecoveryGatePairRows(Database& db, const std::string& publicationTaskId,
                                             const std::string& recoveryTaskId);
Result<gateParentPair> openBatchRecoveryGatePair(const gateParentRows& rows);

// Every target's pre-overwrite snapshot of a publication record, as the publication family
// verifies them; any failure is the publication's task error.
Result<void> gateVerifyPublicationArchives(const std::string& root, const json::Value& publication);

}  // namespace halvestra
