// GET /local/v1/browsers: the browsers the client may choose, the paired kernel's entry last.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

void registerBrowserListRoute(Router& router, const API& api);

}  // namespace halvestra::api
