// Routes of the operations journal and the run history.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers the operations journal (submission, cancellation, the list and single reads) and
// GET /local/v1/runs.
void registerOperationRoutes(Router& router, const API& api);

}  // namespace halvestra::api
