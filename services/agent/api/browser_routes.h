// The browser routes: the installed-browser check.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// GET /local/v1/browsers/installed-check: whether the installed browsers still are what start-up
// found. Every method reaches the handler, which refuses all but a plain GET itself.
void registerInstalledBrowserRoute(Router& router, const API& api);

}  // namespace halvestra::api
