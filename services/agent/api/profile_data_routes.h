// Routes of snapshots, snapshot jobs and the profile data inventory.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers POST and GET /local/v1/snapshot-jobs, GET /local/v1/snapshot-jobs/{id},
// GET /local/v1/profiles/{id}/snapshots, GET /local/v1/profiles/{id}/snapshots/{snapshotId}/preview
// and GET /local/v1/profiles/{id}/data-inventory.
void registerProfileDataRoutes(Router& router, const API& api);

}  // namespace halvestra::api
