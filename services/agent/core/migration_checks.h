// What the schema migration asks of stored data beyond its own steps: the three checks that
// refuse configurations no agent of the source version could have written, and the interfaces
// through which the families that own protected records authenticate them and guard them
// across the upgrade, each keyed by the table or the step it serves.
//
// A family that owns protected records installs its authentications (by table) and guards (by
// step) in migrationFamilies() before the database is opened. Until it does, the default in place
// cannot open or prove any of its records: it refuses the upgrade with the step's own error
// whenever there is something to authenticate (a row in the table, an evidence directory on
// disk) and passes only when there is nothing. It never repairs anything.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

// The re-check that a guard's preparation returns; the migration runs it just before COMMIT.
using MigrationRecheck = std::function<Result<void>()>;

// Authenticates every row of one protected task table inside the migration transaction.
using MigrationAuthentication = std::function<Result<void>(const Context&, schemaReader&)>;

// The backup state of a version 2 cookie import job, derived from its sealed request credential.
struct CookieImportBackupStateV2 {
  std::string backupSnapshotId;  // empty when the job has not taken its backup
  std::string backupDigest;
};

struct MigrationFamilies {
  // Cookie import (version step 38): the backup state of one version 2 job, by identifier, and
  // the check of every version 2 row by the version 2 row rules after the rebuild.
  std::function<Result<CookieImportBackupStateV2>(const Context&, schemaReader&, const std::string&)>
      cookieImportBackupV2LegacyState;
  MigrationAuthentication validateCookieImportV2Rows;

  // Authentication of every row of each protected task table, by the table's name in the schema.
  // Steps 44 and 46 to 54 and the cache guard call them; a step that names its own failure
  // reports that instead.
  std::map<std::string, MigrationAuthentication, std::less<>> tableAuthentications;
  // The table's authentication; an empty one when none is registered.
  const MigrationAuthentication& tableAuthentication(std::string_view table) const;

  // The digest of the cache family's clear evidence on disk, taken before and after the upgrade
  // by the cache guard. Unset: only a data root without any cache evidence has one.
  std::function<Result<std::string>(const Context&, const std::string& dataRoot)> cacheSchemaEvidence;

  // The guards of the migration run; each returns the re-check that runs before the commit.
  std::function<Result<MigrationRecheck>(const Context&, schemaReader&, const std::string& dataRoot)>
      prepareCacheSchemaMigration;
  std::function<Result<MigrationRecheck>(const Context&, schemaReader&)> prepareProxyImportSchemaMigration;
  std::function<Result<MigrationRecheck>(const Context&, schemaReader&)> prepareProxyMetadataMigration;

  // The proof of every stored proxy import receipt at each database open: the digest over the
  // stored rows, or the failure that stops start-up. Unset: only an empty table passes.
  std::function<Result<std::string>(const Context&, schemaReader&)> authenticateProxyImports;
};

// The set that refuses whenever there is anything to authenticate.
MigrationFamilies defaultMigrationFamilies();

// The registration point. Families change it only during start-up, before the database open
// and on the start-up thread; the migration reads it on the same thread.
MigrationFamilies& migrationFamilies();

// The guards as the migration run calls them (through the registered families).
Result<MigrationRecheck> prepareCacheSchemaMigration(const Context& ctx, schemaReader& db,
                                                     const std::string& dataRoot);
Result<MigrationRecheck> prepareProxyImportSchemaMigration(const Context& ctx, schemaReader& db);
Result<MigrationRecheck> prepareProxyMetadataMigration(const Context& ctx, schemaReader& db);

// Refuses any configuration that chooses the paired Chromium kernel, or any runtime record of
// it, in a database older than version 61 (sources 1 to 60; others pass untouched).
Result<void> validateBundledKernelMigration(const Context& ctx, schemaReader& db, int sourceVersion);

// Refuses any profile, template or batch item configuration with a disableWebNotifications
// member, in any spelling, in a database older than version 60 (sources 1 to 59).
Result<void> validateWebNotificationsMigration(const Context& ctx, schemaReader& db, int sourceVersion);

// Refuses any profile or template configuration that is not a JSON object or that holds a
// preferredWebLanguage member, in any spelling, in a database older than version 59
// (sources 1 to 58).
Result<void> validatePreferredWebLanguageMigration(const Context& ctx, schemaReader& db,
                                                   int sourceVersion);

// The three checks above, as the migration runs them, in one reading of the stored
// configurations: each text is parsed once for all of them. The outcome, refusal and message, is
// that of the three run one after another in the order above.
Result<void> runMigrationDataChecks(const Context& ctx, schemaReader& db, int sourceVersion);

// Member names compared the way the case-insensitive JSON decoding compares them: equal under
// Unicode simple case folding. The names it is asked about are ASCII, so besides ASCII letters
// only U+017F (long s) and U+212A (Kelvin sign) can fold onto them.
bool memberNameEqualFold(std::string_view stored, std::string_view asciiName);

}  // namespace halvestra
