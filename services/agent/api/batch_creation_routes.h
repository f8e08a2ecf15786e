// The fourteen routes of the recovery and gate creation fronts: instance, capabilities,
// capability, retire, creations, creation and cancel behind each front's prefix, every one
// through the same request frame in front of the front's local service.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

void registerBatchRecoveryCreateRoutes(Router& router, const API& api);
void registerBatchGateCreateRoutes(Router& router, const API& api);

}  // namespace halvestra::api
