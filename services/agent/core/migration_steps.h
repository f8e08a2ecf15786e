// The numbered version steps of the schema migration: step N turns a version N-1 database into
// a version N database. They run inside the migration's one transaction on its connection.
#pragma once

#include <string_view>

#include "core/sqlite.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

// Runs step `version` (2..63) of a run that goes on to the current version. `stamp` is the run's
// time stamp, written into every row the step seeds or backfills. Failures are StartupErrors with
// the step's own message, or the unchanged errors of the families whose tables the step changes.
// An empty cookie import table may reach a later form of that run early (steps 35 to 37 and 39
// to 42 only change its form), which the later steps then find in place.
Result<void> runVersionStep(const Context& ctx, Database& conn, int version, std::string_view stamp);

// Part of step 9: turns the tag names kept in profile and template configurations into tag
// records and links every profile to its tags.
Result<void> backfillTags(Database& conn, std::string_view stamp);

// The steps that change the cookie and batch task tables (38 to 54). Each authenticates what
// it is about to carry through the owning family's interface (migrationFamilies()).
Result<void> migrateCookieImportBackupStateV2(const Context& ctx, Database& conn);
Result<void> migrateCookieImportDecisionV2(const Context& ctx, Database& conn);
Result<void> migrateCookieImportPublicationV2(const Context& ctx, Database& conn);
Result<void> migrateCookieImportWorkerV2(const Context& ctx, Database& conn);
Result<void> migrateCookieImportPublicV2(const Context& ctx, Database& conn);
Result<void> migrateCookieExportPublicScope(const Context& ctx, Database& conn);
Result<void> migrateCookieRehearsalV2PublicScope(const Context& ctx, Database& conn);
Result<void> migratePersistentRehearsal(const Context& ctx, Database& conn);
Result<void> migratePersistentRehearsalPublicScope(const Context& ctx, Database& conn);
Result<void> migrateBatchCookieBackup(const Context& ctx, Database& conn);
Result<void> migrateBatchCookieCandidate(const Context& ctx, Database& conn);
Result<void> migrateBatchCookiePublication(const Context& ctx, Database& conn);
Result<void> migrateBatchCookieRecovery(const Context& ctx, Database& conn);
Result<void> migrateBatchCookieRecoveryResolution(const Context& ctx, Database& conn);
Result<void> migrateBatchCookieRecoveryGateTasks(const Context& ctx, Database& conn);

}  // namespace halvestra
