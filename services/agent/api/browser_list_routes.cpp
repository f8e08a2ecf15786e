/*
 * Answers the browser list as a JSON array, which is empty but still a 200 when the API object has
 * no manager.
 */
#include "api/browser_list_routes.h"

#include "internal/base/json.h"
#include "runtime/manager.h"

namespace halvestra::api {

void registerBrowserListRoute(Router& router, const API& api) {
  router.handle("GET /local/v1/browsers", [&api](Request&, ResponseWriter& w) {
    json::Value list = json::Value::array();
    if (api.manager)
      for (const Browser& b : api.manager->clientBrowsers()) list.push(json::toValue(b));
    writeData(w, 200, list);
  });
}

}  // namespace halvestra::api
