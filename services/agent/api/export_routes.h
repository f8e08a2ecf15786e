// Routes of the two profile export documents.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers POST /local/v1/profile-exports and POST /local/v1/profile-edit-exports.
void registerExportRoutes(Router& router, const API& api);

}  // namespace halvestra::api
