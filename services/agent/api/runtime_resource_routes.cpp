#include "api/runtime_resource_routes.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api/media_type.h"
#include "core/ids.h"
#include "core/runtime_resource.h"
#include "core/store.h"
#include "core/strict_json.h"
#include "runtime/manager.h"

namespace halvestra::api {

namespace {

constexpr std::string_view routePath = "/local/v1/runtime-resource-preferences";
constexpr size_t bodyCap = 4096;
constexpr size_t replyCap = 4096;
constexpr auto requestDeadline = std::chrono::seconds(30);

// The body of a change.
struct runtimeResourceInput {
  std::uint64_t MinAvailableMemoryMiB = 0;
  std::uint64_t MinAvailableDiskMiB = 0;
  std::string ExpectedRevision;

  template <class F>
  void fields(F&& f) {
    f("minAvailableMemoryMiB", MinAvailableMemoryMiB);
    f("minAvailableDiskMiB", MinAvailableDiskMiB);
    f("expectedRevision", ExpectedRevision);
  }
};

void wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Overwrites the request body and the route's copy of it however the change ends.
class WipedBody {
 public:
  explicit WipedBody(Request& req) : req_(req) {}
  ~WipedBody() {
    wipe(bytes);
    wipe(req_.bodyBytes);
  }
  WipedBody(const WipedBody&) = delete;
  WipedBody& operator=(const WipedBody&) = delete;
  std::string bytes;

 private:
  Request& req_;
};

Result<runtimeResourcePreferences> putThresholds(Request& req, const Context& ctx, Manager& manager) {
  WipedBody body(req);
  auto raw = req.body();
  if (raw) body.bytes.assign(raw->substr(0, bodyCap + 1));
  if (!raw || body.bytes.size() > bodyCap) return fail(bad("资源策略请求超限"));
  const apiError inexact = bad("资源策略完整输入无效");
  if (!mediaTypeIs(req.header("Content-Type"), "application/json")) return fail(inexact);
  if (!cookieTaskV2JSONValid(body.bytes, bodyCap, {"minAvailableMemoryMiB", "minAvailableDiskMiB", "expectedRevision"})) {
    return fail(inexact);
  }
  auto document = json::parse(body.bytes);
  runtimeResourceInput input;
  if (!document || !json::decodeInto(*document, input)) return fail(inexact);

  // A change waits for the launches that are between their last threshold reading and their
  // end; a launch that reaches that reading meanwhile waits for the change.
  std::unique_lock exclusive(manager.runtimeResourceMu);
  return putRuntimeResourcePreferences(manager.store, ctx, input.MinAvailableMemoryMiB, input.MinAvailableDiskMiB,
                                       input.ExpectedRevision);
}

Result<runtimeResourcePreferences> getThresholds(const Request& req, const Context& ctx, Store& store) {
  auto raw = req.body();
  if (!raw || !raw->empty()) return fail(bad("只读资源策略不接受请求体"));
  auto reading = store.withConnection([&](Database& db) { return runtimeResourceFromQuery(ctx, db); });
  if (!reading) return fail(reading.error());
  return runtimeResourcePreferencesOf(*reading);
}

void serve(const API& api, Request& req, ResponseWriter& w) {
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("Pragma", "no-cache");
  w.setHeader("X-Content-Type-Options", "nosniff");
  const bool put = req.method == "PUT";
  if (req.escapedPath() != routePath || req.target.find('?') != std::string::npos || (!put && req.method != "GET")) {
    return writeError(w, Error::fromApi(bad("资源策略请求无效")));
  }
  if (api.manager == nullptr || api.store == nullptr || &api.manager->store != api.store) {
    return writeError(w, Error::fromApi(conflict("资源策略服务归属未确认")));
  }
  auto [deadline, cancelDeadline] = withTimeout(req.ctx, requestDeadline);
  std::optional<runtimeResourcePreferences> answer;
  Result<void> outcome = api.manager->withRuntimeResourceRequest(deadline, [&](const Context& ctx) -> Result<void> {
    auto r = put ? putThresholds(req, ctx, *api.manager) : getThresholds(req, ctx, *api.store);
    if (!r) return fail(r.error());
    answer = std::move(*r);
    return {};
  });
  cancelDeadline();
  // The outcome is answered whenever the client is still there: a change committed is its 200,
  // and a request whose own token ended (its deadline, the agent closing) is a failure, never an
  // empty reply.
  if (req.ctx.done()) return;
  if (!outcome) return writeError(w, outcome.error());
  std::string reply = "{\"data\":";
  json::writeTo(reply, json::toValue(*answer));
  reply += "}\n";
  if (reply.size() > replyCap) return writeError(w, Error::fromApi(invalidRuntimeResourceSettings()));
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.write(200, std::move(reply));
}

}  // namespace

void registerRuntimeResourceRoutes(Router& router, const API& api) {
  // No method in the pattern: every method reaches the handler, which answers the ones it does
  // not serve with its own refusal.
  router.handle(routePath, [&api](Request& req, ResponseWriter& w) { serve(api, req, w); });
}

}  // namespace halvestra::api
