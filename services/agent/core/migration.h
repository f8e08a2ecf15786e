// The schema migration run: brings metadata.sqlite to the current schema version in one
// immediate transaction, behind a verified backup for an existing database.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "internal/base/error.h"

namespace halvestra {

// What the run reaches outside the database. Empty members mean the agent's own:
// createMigrationBackup and reportStartup.
struct MigrationHooks {
  std::function<Result<std::string>(const std::string& databasePath, const std::string& dataRoot,
                                    int sourceVersion, int targetVersion)>
      createBackup;
  std::function<void(std::string_view stage, std::string_view message)> report;
  // Asked once the write lock is held: whether the database is proven unchanged since the
  // caller's own full inspection. Only then does the inspection under the lock take the
  // integrity and foreign-key passes as made. Empty: never.
  std::function<bool()> unchangedSinceInspection;
};

// The compact JSON of the default settings record, as a new database is seeded with it.
std::string defaultSettingsJSON();

// Brings the database on `conn` from `sourceVersion` to the current version and commits.
// A source of 0 is a file the caller has just created (it must still read user_version 0); 1 to
// 62 is the version the caller's inspection read. On failure the transaction is rolled back and
// nothing of the run remains in the database. The run's own failures are StartupErrors; errors of
// the inspection, the checks and the guards pass through unchanged.
Result<void> migrateDatabase(Database& conn, const std::string& databasePath, const std::string& dataRoot,
                             int sourceVersion, const MigrationHooks& hooks = {});

}  // namespace halvestra
