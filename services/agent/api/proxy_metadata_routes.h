#pragma once

#include "api/api.h"

namespace halvestra::api {

// GET and PUT /local/v1/proxies/{id}/metadata.
void registerProxyMetadataRoutes(Router& router, const API& api);
// /local/v1/proxies/metadata-match, every method reaching its handler.
void registerProxyMetadataMatchRoute(Router& router, const API& api);

}  // namespace halvestra::api
