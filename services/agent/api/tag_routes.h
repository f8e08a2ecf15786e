// Routes of the tag catalogue: list, create, rename, delete, reorder, and adding or removing one
// tag on many profiles.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

void registerTagRoutes(Router& router, const API& api);

}  // namespace halvestra::api
