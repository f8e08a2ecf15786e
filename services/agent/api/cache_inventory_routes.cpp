/*
 * Answers a profile's cache inventory as JSON after checking that the request is a bodiless GET on
 * the exact path. The inspection runs before the manager's mutex is taken, and the lock covers
 * just the last shutdown check and the write.
 */
#include "api/cache_inventory_routes.h"

#include <mutex>
#include <string>

#include "api/inventory_request.h"
#include "cache/cache_inventory.h"
#include "cache/cache_service.h"
#include "core/ids.h"
#include "runtime/manager.h"

namespace halvestra::api {

void registerCacheInventory(Router& router, const API& api) {
  router.handle("GET /local/v1/profiles/{id}/cache-inventory", [&api](Request& req, ResponseWriter& w) {
    w.setHeader("Pragma", "no-cache");
    if (req.method != "GET") {
      return writeError(w, Error::fromApi(apiError{405, "method_not_allowed", "缓存清单仅接受GET"}));
    }
    const std::string id = req.pathValue("id");
    // isID runs first, so the path to compare against is built from a well-formed id.
    if (!isID(id) || !exactBodilessRequest(req, "/local/v1/profiles/" + id + "/cache-inventory")) {
      return writeError(w, cacheInventoryError());
    }
    auto inventory = api.cache->inspectProfileCache(req.ctx, id);
    if (!inventory) return writeError(w, inventory.error());
    // The reply leaves under the manager's mutex, so none is written once shutdown has begun.
    std::lock_guard lock(api.manager->mu);
    if (api.manager->closingLocked() || req.ctx.done()) return writeError(w, cacheInventoryError());
    writeData(w, 200, json::toValue(*inventory));
  });
}

}  // namespace halvestra::api
