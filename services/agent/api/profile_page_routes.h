// Routes of the paged profile list, its statistics and the list preferences.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers GET /local/v1/profiles/page, GET /local/v1/profiles/stats, and GET and PUT
// /local/v1/profile-list-preferences.
void registerProfilePageRoutes(Router& router, const API& api);

}  // namespace halvestra::api
