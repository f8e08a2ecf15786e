// Routes of the window layout: displays, the main window of a running profile, remembered
// placements, arrangements and the arrangement preferences.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

void registerWindowLayoutRoutes(Router& router, const API& api);

}  // namespace halvestra::api
