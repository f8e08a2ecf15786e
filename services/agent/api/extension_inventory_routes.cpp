#include "api/extension_inventory_routes.h"

#include <mutex>
#include <string>

#include "api/inventory_request.h"
#include "core/ids.h"
#include "extensions/extension_service.h"
#include "runtime/manager.h"

namespace halvestra::api {
namespace {

constexpr size_t kReplyLimit = 65536;

}  // namespace

void registerExtensionInventory(Router& router, const API& api) {
  router.handle("GET /local/v1/profiles/{id}/extensions/inventory", [&api](Request& req, ResponseWriter& w) {
    w.setHeader("Pragma", "no-cache");
    const std::string id = req.pathValue("id");
    // Every refusal is the one inventory error, a HEAD that the table let through included.
    if (req.method != "GET" || !isID(id) ||
        !exactBodilessRequest(req, "/local/v1/profiles/" + id + "/extensions/inventory") || api.extensions == nullptr) {
      return writeError(w, extensionInventoryError());
    }
    auto inventory = api.extensions->inspectChromeExtensionInventory(req.ctx, id);
    if (!inventory) return writeError(w, extensionInventoryError());
    // The reply leaves under the manager's mutex, so none is written once shutdown has begun.
    std::lock_guard lock(api.manager->mu);
    if (api.manager->closingLocked() || req.ctx.done()) return writeError(w, extensionInventoryError());
    const std::string data = json::write(json::toValue(*inventory));
    if (std::string_view("{\"data\":").size() + data.size() + std::string_view("}\n").size() > kReplyLimit) {
      return writeError(w, extensionInventoryError());
    }
    writeDataText(w, 200, data);
  });
}

}  // namespace halvestra::api
