// Routes of favourites and custom sort positions.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers PUT /local/v1/profiles/{id}/favorite, PUT /local/v1/profiles/{id}/sort and
// POST /local/v1/profiles/random-sort.
void registerFavoriteRoutes(Router& router, const API& api);

}  // namespace halvestra::api
