// Cookie export jobs: preview, create, list, read, cancel and the one-time result.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers the six routes under /local/v1/profiles/{id}/cookies/json-v2-export-preview and
// /local/v1/cookie-json-v2-export-jobs. Every answer, errors included, is not to be cached.
void registerCookieExportRoutes(Router& router, const API& api);

}  // namespace halvestra::api
