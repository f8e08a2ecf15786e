// Current-run cookie reading: start a controlled run, preview it, read its counts once, stop it.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers POST /local/v1/current-cookie-runs, GET …/{id}/preview, POST …/{id}/read and
// POST …/{id}/stop on one handler.
void registerCurrentCookieRoutes(Router& router, const API& api);

}  // namespace halvestra::api
