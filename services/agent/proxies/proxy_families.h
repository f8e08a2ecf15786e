// How start-up installs the proxy families' rules: the receipt and notes guards of the schema
// migration and the receipt check of every database open (before the database opens), and the
// services the runtime manager builds and closes.
#pragma once

#include "runtime/family_hooks.h"

namespace halvestra {

// Puts the proxy import and notes rules into migrationFamilies(). Start-up thread only, before
// openStoreWithHooks.
void installProxyMigrationFamilies();

// Adds the check service and the system-proxy reader to the manager's services and closings.
void addProxyServiceHooks(RuntimeFamilyHooks& hooks);

}  // namespace halvestra
