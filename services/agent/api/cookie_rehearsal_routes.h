// Cookie rehearsal jobs: submit, list, read and cancel.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers POST and GET /local/v1/cookie-rehearsal-jobs, GET …/{id} and POST …/{id}/cancel.
void registerCookieRehearsalRoutes(Router& router, const API& api);

}  // namespace halvestra::api
