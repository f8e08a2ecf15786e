// Routes of profile change batches: preview, creation, list, read, cancel and resume.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers POST /local/v1/profile-changes/preview, GET and POST /local/v1/profile-changes,
// GET /local/v1/profile-changes/{id}, POST /local/v1/profile-changes/{id}/cancel and
// POST /local/v1/profile-changes/{id}/resume.
void registerProfileChangeBatchRoutes(Router& router, const API& api);

}  // namespace halvestra::api
