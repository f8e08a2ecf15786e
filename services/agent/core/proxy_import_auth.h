// Authentication of the stored proxy import records, as the database open asks for it.
//
// The proxy import family owns these records and the sealed receipts that prove them; it
// installs its receipt check in migrationFamilies() before the database opens. Without it no
// receipt can be opened here, so any stored record fails authentication and only an empty
// table passes.
#pragma once

#include <string>

#include "core/sqlite.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

// Reads the stored proxy import records newest first (at most 1001) and authenticates them.
// Returns the SHA-256 (lowercase hexadecimal) over the JSON encoding of the stored rows, newest
// first; a failure is 422 "proxy_import_record_invalid", or the query's own error.
Result<std::string> authenticateProxyImports(const Context& ctx, schemaReader& db);

}  // namespace halvestra
