// The seven batch publication routes under /local/v1/cookie-batch-publication-agent,
// -sources and -tasks, all on one handler in front of the batch publication service.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

void registerBatchPublicationRoutes(Router& router, const API& api);

}  // namespace halvestra::api
