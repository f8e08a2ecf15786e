// The parent publication task record as a recovery binds it: its exact canonical bytes, opened as
// the publication family's own record under that family's rules. The opened record holds the
// upload, so it is wiped when it goes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cookiebatch/publication/batch_publication_tasks.h"
#include "core/sqlite.h"
#include "internal/base/error.h"

namespace halvestra {

struct batchRecoveryParent : batchRedacting {
  batchPublicationTaskEnvelope record;

  batchRecoveryParent() = default;
  batchRecoveryParent(batchRecoveryParent&&) = default;
  batchRecoveryParent& operator=(batchRecoveryParent&&) = default;
  ~batchRecoveryParent() { record.clear(); }
};

// Opens a parent record from its canonical JSON; any failure is `refused`.
Result<batchRecoveryParent> readBatchRecoveryParent(std::span<const uint8_t> record, const Error& refused);

// The stored publication row of the id, opened under the publication family's row rules;
// answers the record's canonical JSON (the caller wipes it). Any failure is `refused`.
Result<std::vector<uint8_t>> readBatchRecoveryParentRow(Database& db, const std::string& id, const Error& refused);
// Its second half, off the connection: the row as read, opened into the record's canonical JSON.
Result<std::vector<uint8_t>> openBatchRecoveryParentRow(const Row& row, const Error& refused);

}  // namespace halvestra
