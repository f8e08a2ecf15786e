// The read-only route of a closed Chrome profile's extension inventory.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers GET /local/v1/profiles/{id}/extensions/inventory.
void registerExtensionInventory(Router& router, const API& api);

}  // namespace halvestra::api
