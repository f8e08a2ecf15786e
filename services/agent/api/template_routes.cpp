/*
 * Serves the desktop create template from the store: GET returns it, and PUT decodes a whole
 * template under a 65536 limit before the store is called, so a body that fails to decode replaces
 * nothing.
 */
#include "api/template_routes.h"

#include "core/desktop_template.h"

namespace halvestra::api {

void registerDesktopTemplateRoutes(Router& router, const API& api) {
  router.handle("GET /local/v1/desktop-create-template", [&api](Request&, ResponseWriter& w) {
    respond(w, getDesktopCreateTemplate(*api.store));
  });
  router.handle("PUT /local/v1/desktop-create-template", [&api](Request& req, ResponseWriter& w) {
    DesktopCreateTemplate t;
    if (auto r = bodyLimited(req, t, 65536); !r) return writeError(w, r.error());
    respond(w, putDesktopCreateTemplate(*api.store, std::move(t)));
  });
}

}  // namespace halvestra::api
