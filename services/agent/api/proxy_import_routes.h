#pragma once

#include "api/api.h"

namespace halvestra::api {

// POST /local/v1/proxies/import-preview, POST and GET /local/v1/proxies/import.
void registerProxyImportRoutes(Router& router, const API& api);

}  // namespace halvestra::api
