// The read-only route of a closed profile's cache inventory.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers GET /local/v1/profiles/{id}/cache-inventory.
void registerCacheInventory(Router& router, const API& api);

}  // namespace halvestra::api
