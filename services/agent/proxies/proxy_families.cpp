#include "proxies/proxy_families.h"

#include "core/migration_checks.h"
#include "internal/base/codec.h"
#include "proxies/proxy_checks.h"
#include "proxies/proxy_import.h"
#include "proxies/proxy_metadata.h"
#include "proxies/system_proxy.h"
#include "runtime/manager.h"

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

void addProxyServiceHooks(RuntimeFamilyHooks& hooks) {
  hooks.buildServices.push_back([](Manager& m) { m.proxyChecks = newProxyCheckService(m); });
  hooks.buildServices.push_back([](Manager& m) { m.systemProxyReads = newSystemProxyReader(m); });
  hooks.closeServices.push_back([](Manager& m) { return proxyChecksClosing(&m); });
  hooks.closeServices.push_back([](Manager& m) { return systemProxyReadsClosing(&m); });
}

}  // namespace halvestra
