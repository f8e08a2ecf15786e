// How start-up installs the proxy families' rules: the receipt and notes guards of the schema
// migration and the receipt check of every database open (before the database opens). The
// services of the proxy families are the ProxyService's (proxies/proxy_service.h).
#pragma once

namespace halvestra {

// Puts the proxy import and notes rules into migrationFamilies(). Start-up thread only, before
// openStoreWithHooks.
void installProxyMigrationFamilies();

}  // namespace halvestra
