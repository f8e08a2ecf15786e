// The read-only batch publication history and directory routes.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// GET /local/v1/cookie-batch-publication-history/{id}
void registerBatchPublicationHistoryRoutes(Router& router, const API& api);
// GET /local/v1/cookie-batch-publication-directory
void registerBatchPublicationDirectoryRoutes(Router& router, const API& api);

}  // namespace halvestra::api
