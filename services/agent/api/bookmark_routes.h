// Routes of a closed profile's bookmarks and history.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers the bookmark reads under /local/v1/profiles/{id}/bookmarks/ and the history page,
// export and search under /local/v1/profiles/{id}/history/. Every reply carries
// Cache-Control "no-store".
void registerBookmarkRoutes(Router& router, const API& api);

}  // namespace halvestra::api
