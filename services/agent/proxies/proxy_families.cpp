/*
 * Fills three hooks of the table returned by migrationFamilies with the proxy import and metadata
 * rules; the authentication hook turns the digest into hex text and passes errors on unchanged.
 */
#include "proxies/proxy_families.h"

#include "core/migration_checks.h"
#include "internal/base/codec.h"
#include "proxies/proxy_import.h"
#include "proxies/proxy_metadata.h"

namespace halvestra {

void installProxyMigrationFamilies() {
  MigrationFamilies& f = migrationFamilies();
  f.prepareProxyImportSchemaMigration = proxyImportMigrationGuard;
  f.prepareProxyMetadataMigration = proxyMetadataMigrationGuard;
  f.authenticateProxyImports = [](const Context& ctx, schemaReader& db) -> Result<std::string> {
    auto digest = authenticateStoredProxyImports(ctx, db);
    if (!digest) return fail(digest.error());
    return hexEncode(std::span<const uint8_t>(digest->data(), digest->size()));
  };
}

}  // namespace halvestra
