// The parent publication task record as a recovery reads it: the recovery binds the record's
// exact bytes and reads only the members below from them. The record is checked here by its
// strict form (the nine members, canonical bytes, fixed format, version and scope, a clean root)
// and by the member rules the recovery relies on.
//
// Stand-in: the publication family's own record reader and validity rule replace the form check
// of readBatchRecoveryParent, and its archive verification replaces
// verifyBatchRecoveryParentArchives, once that family provides them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cookiebatch/sources/batch_task_rows.h"
#include "core/sqlite.h"
#include "internal/base/error.h"

namespace halvestra {

inline constexpr size_t batchPublicationRecordCap = 31457280;

struct batchRecoveryParentFact {
  int64_t sequence = 0;
  std::string profileId, plannedSnapshotId, snapshotId, archiveSHA256, manifestSHA256, publicationTreeSHA256;
  bool verified = false, restartVerified = false, cleanupPending = false, publicationAttempted = false,
       compensationVerified = false;
};

struct batchRecoveryParentBinding {
  std::string profileSHA256, directory, browserId, browserPath, executableSHA256, treeSHA256;
};

// The `original` and the candidate's cookie digest of one prepared target.
struct batchRecoveryParentResource {
  std::string configSHA256, browserProduct, directory, executable, executableSHA256, candidateCookieSHA256;
  int64_t dataFormatVersion = 0;
};

struct batchRecoveryParent {
  std::string root, id, requestKey, profileId, state, createdAt, updatedAt, expiresAt;
  bool cancelRequested = false;
  std::vector<batchCookieTarget> targets;
  std::vector<batchRecoveryParentFact> facts;
  std::vector<batchRecoveryParentBinding> bindings;
  std::vector<batchRecoveryParentResource> resources;

  // Whether the publication still holds its targets' data: while active, or once a target
  // awaits cleanup, or was published and not compensated by a task that did not succeed.
  bool taskDataBlocked() const;
};

// Reads a parent record from its canonical JSON; any failure is `refused`.
Result<batchRecoveryParent> readBatchRecoveryParent(std::span<const uint8_t> record, const Error& refused);

// The stored publication row of the id, opened and checked against its columns; answers the
// record's canonical JSON (the caller wipes it). Any failure is `refused`.
Result<std::vector<uint8_t>> readBatchRecoveryParentRow(Database& db, const std::string& id, const Error& refused);

// The parent's backup snapshots: each recorded one authenticated, with the recorded source and
// digests, and its archive verified; any failure is `refused`.
Result<void> verifyBatchRecoveryParentArchives(const std::string& root, const batchRecoveryParent& parent,
                                               const Error& refused);

}  // namespace halvestra
