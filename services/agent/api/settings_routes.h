// Routes of the one settings record and its preferences (defaults, batch-open interval,
// automatic cache cleanup) and of the audit log.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers GET and PUT /local/v1/settings, POST /local/v1/settings/reset-defaults,
// PUT /local/v1/batch-open-preferences, GET and PUT /local/v1/cache-cleanup-preferences and
// GET /local/v1/audit.
void registerSettingsRoutes(Router& router, const API& api);

}  // namespace halvestra::api
