// The conflict preview of a closed profile's cookie database.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers POST /local/v1/profiles/{id}/cookies/conflict-preview.
void registerCookieConflictPreviewRoute(Router& router, const API& api);

}  // namespace halvestra::api
