/*
 * Answers the relay route endpoints through one strict handler that reports an ill-formed request
 * with one unconfirmed error. The path, the absence of a query and the wiring of manager, store
 * and service are checked first. Then the service admits the request through begin, whose refusal
 * keeps its own error, and the calls that take a context get the admitted one.
 */
#include "api/vip_route_routes.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/media_type.h"
#include "relayroute/vip_route_service.h"
#include "runtime/manager.h"

namespace halvestra::api {

namespace {

constexpr std::string_view routePath = "/local/v1/vip-route";
constexpr std::string_view linesPath = "/local/v1/vip-route/lines";
constexpr size_t selectionCap = 1024;

struct vipRouteSelection {
  std::string mode;
  std::string lineId;
  int64_t revision = 0;

  template <class F>
  void fields(F&& f) {
    f("mode", mode);
    f("lineId", lineId);
    f("revision", revision);
  }
};

Error unconfirmed() { return Error::fromApi(vipRouteUnconfirmed()); }

void answer(const API& api, Request& req, ResponseWriter& w) {
  // Set before the first check, so that error replies carry these headers too.
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("Pragma", "no-cache");
  w.setHeader("X-Content-Type-Options", "nosniff");
  const std::string_view path = req.escapedPath();
  const bool lines = path == linesPath;
  // The manager must work on the very store this API serves, hence the comparison of addresses.
  // The null tests have to come before it, because it dereferences the manager.
  if ((path != routePath && !lines) || req.target.find('?') != std::string::npos || api.manager == nullptr ||
      api.store == nullptr || &api.manager->store != api.store || !api.manager->vipRoutes) {
    return writeError(w, unconfirmed());
  }
  std::shared_ptr<vipRouteService> service = api.manager->vipRoutes;
  auto admitted = service->begin(req.ctx);
  if (!admitted) return writeError(w, admitted.error());
  // Calls finish on each return path below, after the reply is written. It refers to a function
  // inside admitted, which is declared earlier and so outlives it.
  struct Finish {
    std::function<void()>& f;
    ~Finish() { f(); }
  } finish{admitted->finish};

  if (req.method == "GET") {
    auto body = req.body();
    if (!body || !body->empty()) return writeError(w, unconfirmed());
    if (lines) return respond(w, service->lines(admitted->ctx));
    return respond(w, service->read());
  }
  if (req.method == "PUT" && !lines && mediaTypeIs(req.header("Content-Type"), "application/json")) {
    auto body = req.body();
    std::string bytes;
    // One byte above the cap is enough to show that a body is too long: 1024 bytes pass the size
    // test below, 1025 do not.
    if (body) bytes.assign(body->substr(0, selectionCap + 1));
    // The copy has to be taken first, since this overwrites the request's bytes. From here on body
    // is tested only for presence.
    OPENSSL_cleanse(req.bodyBytes.data(), req.bodyBytes.size());
    vipRouteSelection selection;
    const bool decoded = body && bytes.size() <= selectionCap &&
                         vipJSON(bytes, selection, {"mode", "lineId", "revision"});
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!decoded) return writeError(w, unconfirmed());
    return respond(w, service->selectMode(admitted->ctx, selection.mode, selection.lineId, selection.revision));
  }
  writeError(w, unconfirmed());
}

}  // namespace

void registerVIPRouteRoutes(Router& router, const API& api) {
  const Handler handler = [&api](Request& req, ResponseWriter& w) { answer(api, req, w); };
  router.handle("GET /local/v1/vip-route", handler);
  router.handle("GET /local/v1/vip-route/lines", handler);
  router.handle("PUT /local/v1/vip-route", handler);
}

}  // namespace halvestra::api
