/*
 * Starts, reads and cancels batches of proxy checks, with one function behind all three routes. It
 * settles the request line, finds the check service, registers the request with it, and only then
 * reads and checks the body. The service answers through a callback that writes the success reply;
 * errors are written afterwards, and only if no reply went out. Registration must therefore last
 * until that decision is made.
 */
#include "api/proxy_check_routes.h"

#include <string>
#include <string_view>
#include <vector>

#include "api/media_type.h"
#include "api/proxy_route_support.h"
#include "core/ids.h"
#include "core/strict_json.h"
#include "proxies/proxy_checks.h"
#include "proxies/proxy_service.h"
#include "runtime/manager.h"

namespace halvestra::api {
namespace {

constexpr size_t bodyCap = 4096;
constexpr size_t replyCap = 65536;

enum class Route { Create, Read, Cancel };

struct createInput {
  std::string requestKey;
  std::vector<std::string> ids;
  template <class F>
  void fields(F&& f) {
    f("requestKey", requestKey);
    f("ids", ids);
  }
};

struct cancelInput {
  std::string requestKey;
  template <class F>
  void fields(F&& f) {
    f("requestKey", requestKey);
  }
};

void serve(const API& api, Route route, std::string_view method, std::string_view path, Request& req,
           ResponseWriter& w) {
  setProxyRouteHeaders(w);
  const Error invalid = Error::fromApi(proxyCheckInvalid());
  // A target ending in '?' is refused on its own account, since it may carry no query text that
  // later checks could reject.
  const bool bareQuery = !req.target.empty() && req.target.back() == '?';
  if (req.method != method || req.escapedPath() != path || bareQuery) return writeError(w, invalid);
  std::shared_ptr<proxyCheckService> service;
  if (api.manager != nullptr && api.proxies != nullptr) {
    // The pointer is copied under the manager's mutex and the lock dropped at once. The shared
    // copy keeps the service alive for the rest of the request without holding up the manager.
    std::lock_guard lock(api.manager->mu);
    service = api.proxies->proxyChecks;
  }
  // Compares addresses, not contents: the service must work on the very manager and store this API
  // uses.
  if (!service || api.store == nullptr || &service->manager != api.manager || &service->store != api.store) {
    return writeError(w, Error::fromApi(conflict("本次API与代理检测资源归属不一致")));
  }
  auto registration = service->registerRequest(req.ctx);
  if (!registration) return writeError(w, registration.error());
  const Context& registered = registration->ctx;

  bool written = false;
  // Captures locals by reference, so the service may call it only while this function is running.
  proxyCheckReply reply = [&](const proxyCheckFacts& facts) -> Result<void> {
    if (auto err = registered.err()) return fail(*err);
    std::string out = "{\"data\":";
    json::writeTo(out, json::toValue(facts));
    out += "}\n";
    // Checked before any header or body is written, so an error can still be answered. The
    // envelope takes 10 bytes, which leaves 65526 for the facts.
    if (out.size() > replyCap) return fail(proxyCheckInvalid());
    w.setHeader("Content-Type", "application/json; charset=utf-8");
    // Set before the write, so that a later error cannot add a second answer.
    written = true;
    w.write(200, std::move(out));
    return {};
  };

  Result<void> outcome = [&]() -> Result<void> {
    WipedRequestBody body(req);
    if (!body.read(bodyCap)) return fail(invalid);
    if (route == Route::Read) {
      constexpr std::string_view prefix = "requestKey=";
      if (!body.bytes.empty() || !declaresNoBody(req) || !req.rawQuery.starts_with(prefix)) return fail(invalid);
      // Everything after the prefix is taken as the key, undecoded. A further parameter such as
      // "&x=1" becomes part of the text that isID judges.
      const std::string key = req.rawQuery.substr(prefix.size());
      if (!isID(key)) return fail(invalid);
      return service->query(key, false, reply);
    }
    // The JSON checks work on the raw bytes and so come before parsing. A '?' anywhere in the
    // target is refused because these routes take their input from the body alone.
    if (!mediaTypeIs(req.header("Content-Type"), "application/json") || req.target.find('?') != std::string::npos ||
        !cookieImportLosslessJSON(body.bytes) || !cookieImportUniqueJSON(body.bytes)) {
      return fail(invalid);
    }
    auto doc = json::parse(body.bytes);
    if (!doc) return fail(invalid);
    if (route == Route::Cancel) {
      cancelInput in;
      if (!exactCookieJSON(body.bytes, {"requestKey"}) || !json::decodeInto(*doc, in)) return fail(invalid);
      // Cancelling uses the same call as reading; only the flag differs.
      return service->query(in.requestKey, true, reply);
    }
    createInput in;
    if (!exactCookieJSON(body.bytes, {"requestKey", "ids"}) || !json::decodeInto(*doc, in)) return fail(invalid);
    return service->start(registered, in.requestKey, in.ids, reply);
  }();
  // Nothing more is written once the answer went out or the client has gone. A client still
  // waiting when its registration was ended by the service's closing learns that the check is
  // closing, never an empty success.
  if (!outcome && !written && !req.ctx.done()) {
    writeError(w, registered.done() ? Error::fromApi(conflict(std::string(proxyCheckClosingMessage))) : outcome.error());
  }
  // Comes last because the error choice above still reads the registration's context.
  registration->release();
}

}  // namespace

void registerProxyCheckRoutes(Router& router, const API& api) {
  router.handle("POST /local/v1/proxies/check-batches", [&api](Request& req, ResponseWriter& w) {
    serve(api, Route::Create, "POST", "/local/v1/proxies/check-batches", req, w);
  });
  router.handle("GET /local/v1/proxies/check-batches", [&api](Request& req, ResponseWriter& w) {
    serve(api, Route::Read, "GET", "/local/v1/proxies/check-batches", req, w);
  });
  router.handle("POST /local/v1/proxies/check-batch-cancel", [&api](Request& req, ResponseWriter& w) {
    serve(api, Route::Cancel, "POST", "/local/v1/proxies/check-batch-cancel", req, w);
  });
}

}  // namespace halvestra::api
