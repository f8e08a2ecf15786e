// The Cookie JSON v2 and persistent-cookie rehearsal tasks: create, list, read and cancel on
// /local/v1/cookie-json-v2-rehearsal-jobs and /local/v1/cookie-persistent-rehearsal-jobs.
#pragma once

#include "api/api.h"
#include "api/http.h"

namespace halvestra::api {

void registerCookieRehearsalV2Routes(Router& router, const API& api);
void registerPersistentRehearsalRoutes(Router& router, const API& api);

}  // namespace halvestra::api
