// Read routes of the operations journal and the run history.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers GET /local/v1/operations, GET /local/v1/operations/{id} and GET /local/v1/runs.
void registerOperationRoutes(Router& router, const API& api);

}  // namespace halvestra::api
