#pragma once

#include "api/api.h"

namespace halvestra::api {

// GET /local/v1/proxies/system-config.
void registerSystemProxyRoute(Router& router, const API& api);

}  // namespace halvestra::api
