// The proxy test route: POST /local/v1/proxies/{id}/test fetches the stored proxy's exit address
// through exactly that proxy.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

void registerProxyTestRoute(Router& router, const API& api);

}  // namespace halvestra::api
