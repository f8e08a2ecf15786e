// Controlled extension sessions: the eleven routes under /local/v1/extension-sessions, each
// behind one envelope (exact method and path, no query, a body of at most 4096 bytes and the
// media type of its row) before the session service serves it.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

void registerExtensionSessionRoutes(Router& router, const API& api);

}  // namespace halvestra::api
