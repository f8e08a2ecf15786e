/*
 * Answers a single GET route with the system proxy facts, after refusing any request that is not
 * exactly the expected line without a body. The reader is fetched under the manager's lock,
 * matched to this API's manager and store, and then run inside withRead. The callback and the
 * handler share a flag that keeps the reply to one.
 */
#include "api/system_proxy_routes.h"

#include <string>

#include "api/proxy_route_support.h"
#include "proxies/proxy_service.h"
#include "proxies/system_proxy.h"
#include "runtime/manager.h"

namespace halvestra::api {

void registerSystemProxyRoute(Router& router, const API& api) {
  router.handle("GET /local/v1/proxies/system-config", [&api](Request& req, ResponseWriter& w) {
    setProxyRouteHeaders(w);
    auto raw = req.body();
    const bool noBody = raw && raw->empty();
    if (!noBody || !exactRequestLine(req, "GET", "/local/v1/proxies/system-config") || !declaresNoBody(req)) {
      return writeError(w, systemProxyInvalid());
    }
    // The shared pointer keeps the reader alive after the lock is released, so the slow read runs
    // without holding the manager's mutex.
    std::shared_ptr<systemProxyReader> reader;
    if (api.manager != nullptr && api.proxies != nullptr) {
      std::lock_guard lock(api.manager->mu);
      reader = api.proxies->systemProxyReads;
    }
    if (!reader || &reader->manager != api.manager || &reader->store != api.store) {
      return writeError(w, systemProxyUnverified());
    }
    bool written = false;
    Result<void> outcome = reader->withRead(req.ctx, [&](const Context& ctx) -> Result<void> {
      auto facts = reader->inspect(ctx);
      if (!facts) {
        if (!ctx.done()) {
          written = true;
          writeError(w, facts.error());
        }
        return fail(facts.error());
      }
      std::string reply = "{\"data\":";
      json::writeTo(reply, json::toValue(*facts));
      reply += "}\n";
      // Checked before anything is written, so an error can still be sent; exactly 65536 bytes
      // pass.
      if (reply.size() > 65536) return fail(systemProxyUnverified());
      if (auto err = ctx.err()) return fail(*err);
      w.setHeader("Content-Type", "application/json; charset=utf-8");
      // Set before the write: if withRead still fails afterwards, the handler must not send a
      // second reply.
      written = true;
      w.write(200, std::move(reply));
      return {};
    });
    if (outcome || written || req.ctx.done()) return;
    // The 5-second limit, or a release failure: the general failure, never an empty reply.
    const apiError* e = findApiError(outcome.error());
    writeError(w, e != nullptr && (e->Code == "system_proxy_unverified" || e->Code == "system_proxy_invalid")
                      ? outcome.error()
                      : Error("system proxy read did not complete"));
  });
}

}  // namespace halvestra::api
