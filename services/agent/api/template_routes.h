// Routes of the desktop create template: read it and save it whole.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

void registerDesktopTemplateRoutes(Router& router, const API& api);

}  // namespace halvestra::api
