// Routes of a closed profile's cookie database at rest: the metadata page and export, the schema
// preview, the clear preview and clear, and the list, preview and restore of clear backups.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

void registerCookieRoutes(Router& router, const API& api);

}  // namespace halvestra::api
