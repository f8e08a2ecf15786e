// Routes of profile creation batches: preview, creation, list, read, cancel and resume.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers POST /local/v1/profile-batches/preview, POST and GET /local/v1/profile-batches,
// GET /local/v1/profile-batches/{id}, POST /local/v1/profile-batches/{id}/cancel and
// POST /local/v1/profile-batches/{id}/resume.
void registerProfileBatchRoutes(Router& router, const API& api);

}  // namespace halvestra::api
