// The two parent records a gate binds, as the gate reads them: the publication task record and
// the original-recovery task record, each the exact canonical plaintext of its row's receipt.
//
// STAND-IN: the publication and recovery families own these records, their full validity rules
// and their row readers; until their readers are in this tree, the rules here check only the
// members the gate itself reads (tags, version and state rules, the resolution fact), and the
// row readers below open the receipts with those rules. The gate's own rules over the records
// (batch_gate_binding.h) do not depend on this file's shortcuts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/sqlite.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

bool gatePublicationRecordValid(const json::Value& publication);
bool gateRecoveryRecordValid(const json::Value& recovery);

// Both rows named by a gate request, opened; the canonical plaintext of each receipt.
struct gateParentPair {
  std::vector<uint8_t> publication;
  std::vector<uint8_t> recovery;
  void clear();
};

// Reads the publication and the recovery row on the connection (or the open transaction on it);
// a missing row is 404 "not_found", a row that does not open its family's task error.
Result<gateParentPair> readBatchRecoveryGatePair(Database& db, const std::string& publicationTaskId,
                                                 const std::string& recoveryTaskId);

// Every target's pre-overwrite snapshot of a publication record, as the publication family
// verifies them; any failure is the publication's task error.
Result<void> gateVerifyPublicationArchives(const std::string& root, const json::Value& publication);

Error gatePublicationTaskError();
Error gateRecoveryTaskError();

}  // namespace halvestra
