// The route of the start-up resource thresholds: read them with the settings revision they
// belong to, or change them under that revision.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers every method of /local/v1/runtime-resource-preferences on one handler: GET reads,
// PUT changes, any other method is refused by the handler itself.
void registerRuntimeResourceRoutes(Router& router, const API& api);

}  // namespace halvestra::api
