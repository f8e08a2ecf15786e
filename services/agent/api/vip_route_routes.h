// The relay route: read it, list the relay lines, choose one (or the ordinary route) for the
// next starts.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers GET /local/v1/vip-route, GET /local/v1/vip-route/lines and PUT /local/v1/vip-route
// on one handler.
void registerVIPRouteRoutes(Router& router, const API& api);

}  // namespace halvestra::api
