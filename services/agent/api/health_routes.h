// The API's own routes around the desktop client's work: the health report, the capability
// list and the shutdown request.
#pragma once

#include "api/api.h"
#include "api/router.h"
#include "internal/base/json.h"

namespace halvestra::api {

// Registers POST /local/v1/shutdown, GET /local/v1/health and GET /local/v1/capabilities.
void registerHealthRoutes(Router& router, const API& api);

// The health reply for the current state of the API object's store and manager.
json::Value healthReply(const API& api);
// The fixed capability list.
const json::Value& capabilityList();

}  // namespace halvestra::api
