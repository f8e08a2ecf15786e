// Tests for unfinished work of other families on a profile's data, asked by the data-task gate,
// the publication guard and the launch, each reading only its own family's records.
//
// The cache clear test is the cache family's own, handed in at start-up; the leftover-snapshot
// test reads the snapshot base. The cookie and batch cookie tests stand in for their families until those land
// with their own: they let a profile pass while the family's table is empty and refuse with the
// family's exact answer while it holds any row, because a row whose meaning cannot be read yet
// may be unfinished work on the profile.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "core/sqlite.h"
#include "internal/base/error.h"

namespace halvestra {

class Store;

// The cache family's test for an unfinished cache clear of a profile (pendingCacheClear of
// cache/cache_clear_record.h). That family builds on this library, so start-up hands its test in
// before the manager is built; pendingCacheClearGuard asks it. While none is installed, any entry
// under backups/cache-clear-v1/<profileId> refuses with 409 "cache_clear_pending".
using PendingCacheClearTest = std::function<Result<void>(const std::string& root, const std::string& profileId)>;
void installPendingCacheClearTest(PendingCacheClearTest test);
Result<void> pendingCacheClearGuard(const std::string& root, const std::string& profileId);

// 409 while the profile's snapshot base holds a ".pending-" entry (a snapshot build that did not
// finish); a malformed id is 400 "环境 ID 无效", a missing base no pending work.
Result<void> pendingBatchCookieArchive(const std::string& root, const std::string& profileId);

// The cookie export family's test for a profile's export rows (it builds on this library, so
// start-up hands it in). While none is installed, any export row refuses.
using PendingCookieExportTest = std::function<Result<void>(Store& store, const std::string& profileId)>;
void installPendingCookieExportTest(PendingCookieExportTest test);

// The batch cookie family's guards over its backup and candidate task rows (that family builds
// on this library, so start-up hands them in). While none is installed, any row refuses.
using PendingBatchBackupTest = std::function<Result<void>(Store& store, const std::string& profileId)>;
using PendingBatchCandidateTest =
    std::function<Result<void>(Database& db, const std::string& profileId, const std::string& exceptTaskId)>;
void installPendingBatchCookieTests(PendingBatchBackupTest backup, PendingBatchCandidateTest candidate);

// The rehearsal families' guards over their JSON v2 and persistent task rows (those families
// build on this library, so start-up hands them in). While none is installed, any row refuses.
using PendingRehearsalTest = std::function<Result<void>(Store& store, const std::string& profileId)>;
void installPendingRehearsalTests(PendingRehearsalTest v2, PendingRehearsalTest persistent);
// The batch recovery gate family's guard over its task rows (it builds on this library, so
// start-up hands it in). While none is installed, any row refuses.
using PendingRecoveryGateTest =
    std::function<Result<void>(Database& db, const std::string& profileId, const std::string& exceptTaskId)>;
void installPendingRecoveryGateTest(PendingRecoveryGateTest test);
// The original-tree recovery family's guard over its task rows (that family builds on this
// library, so start-up hands it in); rows of the excepted recovery pass. While none is
// installed, any row refuses.
using PendingBatchRecoveryTest =
    std::function<Result<void>(Database& db, const std::string& profileId, const std::string& exceptRecoveryId)>;
void installPendingBatchRecoveryTest(PendingBatchRecoveryTest test);

Result<void> ensureNoPendingCookieImportV2Exchange(Store& store, const std::string& profileId);
Result<void> ensureNoPendingCookieExport(Store& store, const std::string& profileId);
Result<void> ensureNoPendingCookieRehearsalV2(Store& store, const std::string& profileId);
Result<void> ensureNoPendingPersistentRehearsal(Store& store, const std::string& profileId);
Result<void> ensureNoPendingBatchCookieBackup(Store& store, const std::string& profileId);
// The batch publication family's guard over its own task rows (it builds on this library, so
// start-up hands it in); rows of the excepted task pass. While none is installed, any row refuses.
using PendingBatchPublicationTest =
    std::function<Result<void>(Database& db, const std::string& profileId, const std::string& exceptTaskId)>;
void installPendingBatchPublicationTest(PendingBatchPublicationTest test);
// The batch recovery gate level of the chain, on the database or an open transaction; rows of
// the excepted gate task pass.
Result<void> ensureNoPendingRecoveryGateLinkTx(Database& db, const std::string& profileId,
                                               const std::string& exceptGateId);
// The gate level, then the original-tree recovery level; rows of the excepted tasks pass.
Result<void> ensureNoPendingRecoveryLinkTx(Database& db, const std::string& profileId, const std::string& exceptRecoveryId,
                                           const std::string& exceptGateId);
// The recovery levels, then the publication test; rows of the excepted publication task pass.
Result<void> ensureNoPendingPublicationTx(Database& db, const std::string& profileId, const std::string& exceptTaskId);
// The publication tests, then the batch candidate test.
Result<void> ensureNoPendingCandidateTx(Database& db, const std::string& profileId, const std::string& exceptTaskId);
// The same two guards for a recovery or gate task that works on a publication's targets: rows of
// the excepted recovery and gate tasks pass their levels too.
Result<void> ensureNoPendingPublicationTx(Database& db, const std::string& profileId, const std::string& exceptTaskId,
                                          const std::string& exceptRecoveryId, const std::string& exceptGateId);
Result<void> ensureNoPendingCandidateTx(Database& db, const std::string& profileId, const std::string& exceptTaskId,
                                        const std::string& exceptRecoveryId, const std::string& exceptGateId);

}  // namespace halvestra
