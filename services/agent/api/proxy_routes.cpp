/*
 * Lists, saves and deletes stored proxies. Listing and deleting go straight to the store, while
 * create and update share one call into the manager, so both pointers in the API must be set
 * before a request arrives. Handlers hold the API by reference, and it must outlive the router.
 */
#include "api/proxy_routes.h"

#include <string>

#include "core/proxies.h"
#include "core/records.h"
#include "core/store.h"
#include "internal/base/secure_buffer.h"
#include "runtime/manager.h"

namespace halvestra::api {
namespace {

struct OkReply {
  bool ok = true;
  template <class F>
  void fields(F&& f) {
    f("ok", ok);
  }
};

// The decoded body holds the clear credentials until the save has sealed them.
struct ProxyBody {
  ProxyInput in;
  // Runs on each return path, a failed decode included, after the response has been written.
  ~ProxyBody() {
    for (std::string* s : {&in.username, &in.password}) {
      if (!s->empty()) secureWipe(s->data(), s->size());
    }
  }
};

// The create route passes an empty id, the update route the id from the path; the fields go
// through unchanged.
Result<Proxy> saveThroughManager(const API& api, const std::string& id, const ProxyInput& in) {
  return api.manager->saveProxy(id, in.name, in.scheme, in.host, in.port, in.username, in.password,
                                in.clearCredentials);
}

}  // namespace

void registerProxyRoutes(Router& router, const API& api) {
  router.handle("GET /local/v1/proxies",
                [&api](Request&, ResponseWriter& w) { respond(w, listProxies(*api.store)); });
  router.handle("POST /local/v1/proxies", [&api](Request& req, ResponseWriter& w) {
    ProxyBody b;
    if (auto r = body(req, b.in); !r) return writeError(w, r.error());
    respondCreated(w, saveThroughManager(api, "", b.in));
  });
  router.handle("PUT /local/v1/proxies/{id}", [&api](Request& req, ResponseWriter& w) {
    ProxyBody b;
    if (auto r = body(req, b.in); !r) return writeError(w, r.error());
    respond(w, saveThroughManager(api, req.pathValue("id"), b.in));
  });
  router.handle("DELETE /local/v1/proxies/{id}", [&api](Request& req, ResponseWriter& w) {
    auto r = deleteProxy(*api.store, req.pathValue("id"));
    if (!r) return writeError(w, r.error());
    respond(w, Result<OkReply>(OkReply{}));
  });
}

}  // namespace halvestra::api
