#include "api/cache_inventory_routes.h"

#include <mutex>
#include <string>

#include "cache/cache_inventory.h"
#include "cache/cache_service.h"
#include "core/ids.h"
#include "runtime/manager.h"

namespace halvestra::api {
namespace {

// The request is exactly the bodiless GET of one profile's inventory path: no query, no other
// spelling of the path, nothing in the body and no positive length declared for one.
bool exactInventoryRequest(const Request& req, const std::string& id) {
  if (!isID(id)) return false;
  if (req.target.find('?') != std::string::npos || !req.rawQuery.empty()) return false;
  if (req.escapedPath() != "/local/v1/profiles/" + id + "/cache-inventory") return false;
  auto body = req.body();
  if (!body || !body->empty()) return false;
  if (req.hasHeader("Content-Length") && req.header("Content-Length") != "0") return false;
  return true;
}

}  // namespace

void registerCacheInventory(Router& router, const API& api) {
  router.handle("GET /local/v1/profiles/{id}/cache-inventory", [&api](Request& req, ResponseWriter& w) {
    w.setHeader("Pragma", "no-cache");
    if (req.method != "GET") {
      return writeError(w, Error::fromApi(apiError{405, "method_not_allowed", "缓存清单仅接受GET"}));
    }
    const std::string id = req.pathValue("id");
    if (!exactInventoryRequest(req, id)) return writeError(w, cacheInventoryError());
    auto inventory = api.cache->inspectProfileCache(req.ctx, id);
    if (!inventory) return writeError(w, inventory.error());
    // The reply leaves under the manager's mutex, so none is written once shutdown has begun.
    std::lock_guard lock(api.manager->mu);
    if (api.manager->closing || req.ctx.done()) return writeError(w, cacheInventoryError());
    writeData(w, 200, json::toValue(*inventory));
  });
}

}  // namespace halvestra::api
