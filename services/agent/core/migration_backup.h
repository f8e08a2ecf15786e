// The verified copy of the database that every upgrade of an existing database is preceded by:
// backups/migrations/<backupId>/ in the data root, holding metadata.sqlite and manifest.json.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace halvestra {

// The content of manifest.json, members in this order.
struct migrationBackupManifest {
  int64_t manifestVersion = 1;
  std::string product = "Halvestra";
  std::string backupId;
  int64_t sourceVersion = 0;
  int64_t targetVersion = 0;
  std::string createdAt;
  std::string file = "metadata.sqlite";
  std::string sha256;
  int64_t bytes = 0;
  std::string scope = "metadata-only";
};

// manifest.json as written: "{" on its own line, one member per line indented by two spaces as
// `"name": value`, commas after all but the last, then "}" and a line feed.
std::string encodeMigrationBackupManifest(const migrationBackupManifest& manifest);

// Copies the live database (read through a connection of its own, beside the migration's)
// into a new backup under the data root, proves the copy sound at sourceVersion, describes it
// in its manifest and gives the backup its final name. Returns the backup's identifier. Errors
// are plain errors of the failing step; nothing written is removed, so a failed attempt leaves
// its ".pending-<id>" directory behind.
Result<std::string> createMigrationBackup(const std::string& databasePath, const std::string& dataRoot,
                                          int sourceVersion, int targetVersion);

}  // namespace halvestra
