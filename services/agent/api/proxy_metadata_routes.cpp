/*
 * Answers reads, writes and matches of proxy metadata. A handler sets the shared headers, checks
 * the request line and that the manager and the API use the same store, then passes a work
 * function to runAndAnswer, which runs it inside proxyImportOperation and writes the reply. Body
 * reading, parsing and the store call all happen inside that work and count against its time
 * limit. The routes capture the API by reference, so it must outlive the router.
 */
#include "api/proxy_metadata_routes.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api/media_type.h"
#include "api/proxy_route_support.h"
#include "core/ids.h"
#include "core/store.h"
#include "core/strict_json.h"
#include "proxies/proxy_metadata.h"
#include "proxies/proxy_operations.h"
#include "runtime/manager.h"

namespace halvestra::api {
namespace {

constexpr size_t bodyCap = 16384;
constexpr size_t replyCap = 65536;
constexpr auto requestLimit = std::chrono::seconds(30);

bool strictBody(std::string_view bytes, std::initializer_list<std::string_view> members) {
  return cookieImportLosslessJSON(bytes) && cookieImportUniqueJSON(bytes) && exactCookieJSON(bytes, members);
}

// Runs work as one proxy data operation under a 30-second limit and answers its record. A
// client that has gone gets nothing; one still waiting when the limit passed gets a failure
// (500), and one waiting when the local services closed learns they are closing (409).
void runAndAnswer(const API& api, Request& req, ResponseWriter& w,
                  const std::function<Result<json::Value>(const Context&)>& work) {
  // Filled only when the work succeeds; the operation itself returns no value, so the record
  // leaves through this capture.
  std::optional<json::Value> answer;
  // How the work's tokens stood when it returned: the operation's (the local services closing)
  // and the time limit's.
  bool closed = false;
  bool timedOut = false;
  Result<void> outcome = proxyImportOperation(api.proxies, req.ctx, [&](const Context& ctx) -> Result<void> {
    auto [deadline, cancel] = withTimeout(ctx, requestLimit);
    auto r = work(deadline);
    // Both tokens are read before cancel(), which would end the deadline token and make a finished
    // request look timed out. closed comes first because closing ends the derived deadline too and
    // must not be reported as a timeout.
    closed = ctx.done();
    timedOut = !closed && deadline.done();
    cancel();
    if (!r) return fail(r.error());
    answer = std::move(*r);
    return {};
  });
  // The order decides the answer: a gone client first, then closing, then the limit, and only then
  // the work's own error. Closing and the limit win even over work that succeeded, so neither
  // answer tells whether a write took effect.
  if (req.ctx.done()) return;
  const Error closingAnswer = Error::fromApi(conflict(proxyDataClosingMessage));
  if (closed) return writeError(w, closingAnswer);
  // A request that ran out of its time limit is a failure (500), never an empty success.
  if (timedOut) return writeError(w, Error("proxy data request ended by its time limit"));
  if (!outcome) return writeError(w, outcome.error());
  std::string reply = "{\"data\":";
  json::writeTo(reply, *answer);
  reply += "}\n";
  // The cap covers the wrapper as well: 8 bytes before the record and 2 after leave it 65,526.
  if (reply.size() > replyCap) return writeError(w, Error::fromApi(proxyMetadataInvalid()));
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.write(200, std::move(reply));
}

void serveMetadata(const API& api, std::string_view method, Request& req, ResponseWriter& w) {
  setProxyRouteHeaders(w);
  const Error invalid = Error::fromApi(proxyMetadataFormatInvalid());
  const std::string id = req.pathValue("id");
  // HEAD reaches the GET route through the router and is refused here, since req.method is still
  // HEAD. The path is rebuilt from the decoded id and compared with the escaped one, so an id
  // spelled with percent escapes fails too.
  if (req.method != method || !isID(id) || !exactRequestLine(req, method, "/local/v1/proxies/" + id + "/metadata")) {
    return writeError(w, invalid);
  }
  if (api.manager == nullptr || api.store == nullptr || &api.manager->store != api.store) {
    return writeError(w, Error::fromApi(conflict("代理数据服务归属尚未建立")));
  }
  // Declared outside the work so the bytes stay until the answer is written and are wiped on every
  // return after this.
  WipedRequestBody body(req);
  runAndAnswer(api, req, w, [&](const Context& ctx) -> Result<json::Value> {
    if (!body.read(bodyCap)) return fail(invalid);
    if (method == "GET") {
      if (!body.bytes.empty() || !declaresNoBody(req)) return fail(invalid);
      auto r = getProxyMetadata(*api.store, ctx, id);
      if (!r) return fail(r.error());
      return json::toValue(*r);
    }
    if (!mediaTypeIs(req.header("Content-Type"), "application/json") ||
        !strictBody(body.bytes, {"expectedProxyCreatedAt", "expectedUpdatedAt", "notes", "tagIds"})) {
      return fail(invalid);
    }
    auto doc = json::parse(body.bytes);
    proxyMetadataInput in;
    if (!doc || !json::decodeInto(*doc, in) || !validate(in)) return fail(invalid);
    auto r = putProxyMetadata(*api.store, ctx, id, in);
    if (!r) return fail(r.error());
    return json::toValue(*r);
  });
}

// A target object with exactly its two members, spelled exactly.
bool exactTargets(const json::Value& doc) {
  // strictBody is given only the top-level names, so the nested objects are checked here. Two
  // members with both names found leave no room for a third; an empty array passes.
  const json::Value* targets = doc.find("targets");
  if (!targets || !targets->isArray()) return false;
  for (const json::Value& t : targets->items()) {
    if (!t.isObject() || t.members().size() != 2 || !t.find("proxyId") || !t.find("proxyCreatedAt")) return false;
  }
  return true;
}

void serveMatch(const API& api, Request& req, ResponseWriter& w) {
  setProxyRouteHeaders(w);
  const Error invalid = Error::fromApi(proxyMetadataFormatInvalid());
  if (!exactRequestLine(req, "POST", "/local/v1/proxies/metadata-match")) return writeError(w, invalid);
  if (api.manager == nullptr || api.store == nullptr || &api.manager->store != api.store) {
    return writeError(w, Error::fromApi(conflict("代理数据服务归属尚未建立")));
  }
  WipedRequestBody body(req);
  runAndAnswer(api, req, w, [&](const Context& ctx) -> Result<json::Value> {
    if (!body.read(bodyCap)) return fail(invalid);
    if (!mediaTypeIs(req.header("Content-Type"), "application/json") ||
        !strictBody(body.bytes, {"targets", "notesQuery", "tagId"})) {
      return fail(invalid);
    }
    auto doc = json::parse(body.bytes);
    proxyMetadataMatchInput in;
    if (!doc || !exactTargets(*doc) || !json::decodeInto(*doc, in) || !validate(in)) return fail(invalid);
    auto r = matchProxyMetadata(*api.store, ctx, in.targets, in.notesQuery, in.tagId);
    if (!r) return fail(r.error());
    return json::toValue(*r);
  });
}

}  // namespace

void registerProxyMetadataRoutes(Router& router, const API& api) {
  router.handle("GET /local/v1/proxies/{id}/metadata",
                [&api](Request& req, ResponseWriter& w) { serveMetadata(api, "GET", req, w); });
  router.handle("PUT /local/v1/proxies/{id}/metadata",
                [&api](Request& req, ResponseWriter& w) { serveMetadata(api, "PUT", req, w); });
}

void registerProxyMetadataMatchRoute(Router& router, const API& api) {
  // Every method reaches the handler, which refuses all but POST with this family's error.
  for (std::string_view method : {"POST", "GET", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    // Without these literal routes, PUT and DELETE on this path would match /local/v1/proxies/{id}
    // with metadata-match as the id when both families share a router; a literal segment beats a
    // named one.
    router.handle(std::string(method) + " /local/v1/proxies/metadata-match",
                  [&api](Request& req, ResponseWriter& w) { serveMatch(api, req, w); });
  }
}

}  // namespace halvestra::api
