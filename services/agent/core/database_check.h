// The start-up checks that prove a database is one of ours, at a known version, with exactly
// that version's schema and sound contents, before anything reads or changes it.
#pragma once

#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "internal/base/error.h"

namespace halvestra {

// Runs every start-up check and returns the stored schema version (1..63). Every failure is a
// StartupError.
Result<int> inspectDatabase(schemaReader& db);

// Compares the stored schema with the expected schema of `version`. Plain errors:
// "unrecognized schema object", "missing schema object", "invalid expected schema object", or
// the error of the query.
Result<void> validateSchema(schemaReader& db, int version);

// The form in which definitions are compared: Unicode white space removed, lower case, every
// "ifnotexists" removed.
std::string normalizedSchema(std::string_view text);

// SQLite's integrity and foreign key checks. Plain errors "database integrity check failed",
// "database foreign key check failed", or the error of the query.
Result<void> checkDatabaseIntegrity(schemaReader& db);

}  // namespace halvestra
