// Routes of profile records: the older list, creation, read, change, recycle bin and restore,
// clone, regrouping, and the duplicate-account count.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers GET and POST /local/v1/profiles, POST /local/v1/profiles/batch-group,
// POST /local/v1/profiles/account-duplicates, GET, PUT and DELETE /local/v1/profiles/{id},
// POST /local/v1/profiles/{id}/restore and POST /local/v1/profiles/{id}/clone.
void registerProfileRoutes(Router& router, const API& api);

}  // namespace halvestra::api
