/*
 * Previews and imports batches of proxies, and reads back past imports by key or as a history. One
 * function serves the three routes: it checks the request completely, runs the work inside a proxy
 * import operation, and writes the reply only after that operation has returned. The work leaves
 * its result in a shared optional instead of writing it, so the state of the client and of the
 * operation can be weighed first. Received credentials are overwritten when the function ends.
 */
#include "api/proxy_import_routes.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "api/media_type.h"
#include "api/proxy_route_support.h"
#include "core/audit.h"
#include "core/ids.h"
#include "core/store.h"
#include "core/strict_json.h"
#include "proxies/proxy_import.h"
#include "proxies/proxy_operations.h"
#include "runtime/manager.h"

namespace halvestra::api {
namespace {

constexpr size_t bodyCap = 65536;
constexpr size_t replyCap = 65536;

enum class Route { Preview, Import, Read };

// Every member of the object is one of the names, spelled exactly.
bool onlyMembers(const json::Value& v, std::initializer_list<std::string_view> names) {
  // Anything but an object fails, so callers need not test the type. Missing names are not noticed
  // here; an empty object passes.
  if (!v.isObject()) return false;
  for (const auto& [name, value] : v.members()) {
    bool known = false;
    for (std::string_view n : names) known = known || n == name;
    if (!known) return false;
  }
  return true;
}

// The request body's shape, exact at every level: the decoder alone would also take a member
// name in another letter case.
bool exactImportShape(const json::Value& doc) {
  // Looks only at the rows and what is inside them; the names at the top level are checked by
  // exactCookieJSON before this runs.
  const json::Value* rows = doc.find("rows");
  if (!rows || !rows->isArray()) return false;
  for (const json::Value& row : rows->items()) {
    if (!onlyMembers(row, {"sourceLine", "proxy"})) return false;
    // A row without a proxy member passes this check and is left to the decoder. A member spelled
    // "Proxy" has already failed above.
    const json::Value* proxy = row.find("proxy");
    if (proxy && !onlyMembers(*proxy, {"name", "scheme", "host", "port", "username", "password", "clearCredentials"})) {
      return false;
    }
  }
  return true;
}

void wipeRequest(proxyImportRequest& in) {
  for (proxyImportRow& row : in.rows) {
    // Overwrites the text in place over its current length, so it must run before the strings are
    // cleared or moved from.
    if (!row.proxy.username.empty()) secureWipe(row.proxy.username.data(), row.proxy.username.size());
    if (!row.proxy.password.empty()) secureWipe(row.proxy.password.data(), row.proxy.password.size());
  }
}

struct RequestGuard {
  proxyImportRequest in;
  // Runs on every return, including one after a decode that failed partway and had already filled
  // some rows.
  ~RequestGuard() { wipeRequest(in); }
};

void serve(const API& api, Route route, std::string_view method, std::string_view path, Request& req,
           ResponseWriter& w) {
  setProxyRouteHeaders(w);
  const Error invalid = Error::fromApi(proxyImportBatchInvalid());
  const bool bareQuery = !req.target.empty() && req.target.back() == '?';
  if (req.method != method || req.escapedPath() != path || bareQuery) return writeError(w, invalid);
  // The store must be the very object the manager uses, so its address is compared.
  if (api.manager == nullptr || api.store == nullptr || &api.manager->store != api.store) {
    return writeError(w, Error::fromApi(conflict("代理批次服务归属尚未建立")));
  }
  WipedRequestBody body(req);
  if (!body.read(bodyCap)) return writeError(w, invalid);
  RequestGuard request;
  std::string key;
  if (route == Route::Read) {
    if (!body.bytes.empty() || !declaresNoBody(req)) return writeError(w, invalid);
    // The query is optional here: without one the key stays empty, which later selects the history
    // instead of a single batch.
    if (!req.rawQuery.empty()) {
      constexpr std::string_view prefix = "requestKey=";
      if (!req.rawQuery.starts_with(prefix)) return writeError(w, invalid);
      key = req.rawQuery.substr(prefix.size());
      if (!isID(key)) return writeError(w, invalid);
    }
  } else {
    // These checks read the raw bytes and run before parsing, which may no longer show how the
    // text was written.
    if (!mediaTypeIs(req.header("Content-Type"), "application/json") || req.target.find('?') != std::string::npos ||
        !cookieImportLosslessJSON(body.bytes) || !cookieImportUniqueJSON(body.bytes) ||
        !exactCookieJSON(body.bytes, {"requestKey", "rows"})) {
      return writeError(w, invalid);
    }
    auto doc = json::parse(body.bytes);
    // The order matters: the shape is judged on the parsed document before decoding, because the
    // decoder is more lenient about names.
    if (!doc || !exactImportShape(*doc) || !json::decodeInto(*doc, request.in)) return writeError(w, invalid);
  }

  // Each path of the work below that returns success fills this first; the reply dereferences it
  // on that promise.
  std::optional<json::Value> answer;
  // Whether the operation's token had ended when its work returned (the operation cancels it
  // afterwards in any case).
  bool ended = false;
  Result<void> outcome = proxyImportOperation(api.proxies, req.ctx, [&](const Context& ctx) -> Result<void> {
    Result<void> r = [&]() -> Result<void> {
    switch (route) {
      case Route::Preview: {
        auto r = previewProxyImport(request.in.requestKey, request.in.rows);
        if (!r) return fail(r.error());
        answer = json::toValue(*r);
        return {};
      }
      case Route::Import: {
        // The import gets the operation's token, not the request's, so it follows the operation's
        // end.
        auto r = importProxies(*api.store, ctx, request.in.requestKey, request.in.rows);
        if (!r) return fail(r.error());
        answer = json::toValue(*r);
        return {};
      }
      case Route::Read:
        // Leaves the switch for the read code below it, which the other two cases never reach
        // because they return.
        break;
    }
    if (!key.empty()) {
      auto r = api.store->withConnection([&](Database& db) { return proxyImportLookup(ctx, db, key); });
      // Only a missing row becomes "not found"; other errors keep their own meaning.
      if (!r) return fail(is<NoRow>(r.error()) ? Error::fromApi(notFound()) : r.error());
      answer = json::toValue(r->facts);
      return {};
    }
    auto r = proxyImportHistory(*api.store, ctx);
    if (!r) return fail(r.error());
    answer = json::toValue(*r);
    return {};
    }();
    ended = ctx.done();
    return r;
  });
  // A client that has gone gets nothing; one still waiting when the operation's token ended
  // (the local services closing) learns that the batch's outcome is to be checked, never an
  // empty success.
  if (req.ctx.done()) return;
  // Tested before the outcome, so an ended operation gives the conflict answer even when the work
  // itself returned success.
  if (ended) return writeError(w, Error::fromApi(conflict(proxyDataClosingMessage)));
  if (!outcome) return writeError(w, outcome.error());
  std::string reply = "{\"data\":";
  json::writeTo(reply, *answer);
  reply += "}\n";
  // The limit covers the whole text with its envelope: exactly 65536 bytes still pass. By this
  // point an import has already run, so this error does not mean that nothing was stored.
  if (reply.size() > replyCap) return writeError(w, Error::fromApi(proxyImportRecordInvalid()));
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.write(200, std::move(reply));
}

}  // namespace

void registerProxyImportRoutes(Router& router, const API& api) {
  router.handle("POST /local/v1/proxies/import-preview", [&api](Request& req, ResponseWriter& w) {
    serve(api, Route::Preview, "POST", "/local/v1/proxies/import-preview", req, w);
  });
  router.handle("POST /local/v1/proxies/import", [&api](Request& req, ResponseWriter& w) {
    serve(api, Route::Import, "POST", "/local/v1/proxies/import", req, w);
  });
  router.handle("GET /local/v1/proxies/import", [&api](Request& req, ResponseWriter& w) {
    serve(api, Route::Read, "GET", "/local/v1/proxies/import", req, w);
  });
}

}  // namespace halvestra::api
