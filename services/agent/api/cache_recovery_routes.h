// The cache-recovery routes: the write operations of the cache family on one closed profile,
// each run synchronously within its request.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers /local/v1/profiles/{id}/cache-recovery/clear without a method, so that every method
// reaches the handler.
void registerCacheRecoveryRoutes(Router& router, const API& api);

}  // namespace halvestra::api
