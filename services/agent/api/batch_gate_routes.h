// The read-only gate task views: GET /local/v1/cookie-batch-recovery-gate-history/{id} and
// GET /local/v1/cookie-batch-recovery-gate-directory, in front of their read services.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

void registerBatchGateHistoryRoutes(Router& router, const API& api);
void registerBatchGateDirectoryRoutes(Router& router, const API& api);

}  // namespace halvestra::api
