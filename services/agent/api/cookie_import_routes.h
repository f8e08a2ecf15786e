// Version 1 cookie imports: two route families, one per conflict policy, each with create, list,
// read one and cancel.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// /local/v1/cookie-import-jobs ("reject") and /local/v1/cookie-import-skip-jobs
// ("skip_existing"): POST and GET on the base, GET …/{id}, POST …/{id}/cancel.
void registerCookieImportRoutes(Router& router, const API& api);

}  // namespace halvestra::api
