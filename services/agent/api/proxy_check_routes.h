#pragma once

#include "api/api.h"

namespace halvestra::api {

// POST and GET /local/v1/proxies/check-batches, POST /local/v1/proxies/check-batch-cancel.
void registerProxyCheckRoutes(Router& router, const API& api);

}  // namespace halvestra::api
