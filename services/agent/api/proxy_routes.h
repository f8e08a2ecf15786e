// Routes of the stored proxies: list, create, change and delete. Creating and changing go
// through the runtime manager, which refuses to change a proxy that a running profile uses.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers GET and POST /local/v1/proxies and PUT and DELETE /local/v1/proxies/{id}.
void registerProxyRoutes(Router& router, const API& api);

}  // namespace halvestra::api
