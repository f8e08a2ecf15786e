// The original-tree recovery routes: the task query and cancel in front of the recovery family's
// service, and the read-only history and directory in front of their own services.
#pragma once

#include <string_view>

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// application/json with no parameter or exactly one charset=utf-8 (name and value without
// regard to case).
bool recoveryTaskJSONContentType(std::string_view contentType);

// GET /local/v1/cookie-batch-original-recovery-history/{id} and
// GET /local/v1/cookie-batch-original-recovery-directory.
void registerBatchRecoveryHistoryRoutes(Router& router, const API& api);
// GET /local/v1/cookie-batch-original-recovery-tasks/{id} and
// POST /local/v1/cookie-batch-original-recovery-tasks/{id}/cancel.
void registerBatchRecoveryTaskRoutes(Router& router, const API& api);

}  // namespace halvestra::api
