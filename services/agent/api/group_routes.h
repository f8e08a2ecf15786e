// Routes of the groups: list, detail, create, change and delete.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers GET and POST /local/v1/groups and GET, PUT and DELETE /local/v1/groups/{id}.
void registerGroupRoutes(Router& router, const API& api);

}  // namespace halvestra::api
