#include "api/proxy_probe_routes.h"

#include "core/proxies.h"
#include "core/store.h"
#include "proxyprobe/proxy_probe.h"
#include "runtime/manager.h"

namespace halvestra::api {

void registerProxyTestRoute(Router& router, const API& api) {
  // No query and no body are read. A proxy that fails is an ordinary 200 result; only a proxy
  // that cannot be loaded or a configuration the dialer refuses is an error. The request's token
  // ends the exchange when the client goes away; the outcome is written regardless, for a client
  // that is still there.
  router.handle("POST /local/v1/proxies/{id}/test", [&api](Request& req, ResponseWriter& w) {
    auto proxy = proxyForRuntime(*api.store, req.pathValue("id"));
    if (!proxy) return writeError(w, proxy.error());
    const std::string lookup =
        api.manager != nullptr ? api.manager->outside.addressLookupURL : std::string();
    respond(w, testProxy(req.ctx, *proxy, lookup));
  });
}

}  // namespace halvestra::api
