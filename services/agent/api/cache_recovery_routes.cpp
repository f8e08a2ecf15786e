/*
 * Runs the clear, restore and resolve-gates operations on one profile's cache from a JSON POST and
 * returns the resulting facts. The handler checks method, path, media type and size, copies the
 * body into a SecureBuffer, and passes it to executeCacheRecoveryOperation, which picks the
 * service call. Afterwards it looks at shutdown and the reply size before writing. A refusal at
 * that point does not undo what the operation did.
 */
#include "api/cache_recovery_routes.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>

#include "api/media_type.h"
#include "cache/cache_service.h"
#include "core/ids.h"
#include "internal/base/secure_buffer.h"
#include "runtime/manager.h"

namespace halvestra::api {
namespace {

constexpr size_t kBodyLimit = 4096;
constexpr size_t kReplyLimit = 65536;

Error requestError() {
  return Error::fromApi(apiError{400, "cache_recovery_request", "缓存维护请求无效或资源状态不允许此操作"});
}

// Each branch parses the body for its profile id and compares that with the id from the path, so a
// body for another profile is refused before the service is called. The service then gets the raw
// body, not the parsed form.
Result<std::string> executeCacheRecoveryOperation(const API& api, const Context& ctx, std::string_view operation,
                                                  const std::string& id, std::span<const uint8_t> body) {
  // The caller relies on this check too: it locks api.manager->mu only after this function has
  // succeeded.
  if (!api.manager || !api.cache) return fail(requestError());
  if (operation == "restore") {
    auto parsed = parseCacheRestoreRequest(body);
    if (!parsed || parsed->profileId != id) return fail(requestError());
    auto facts = api.cache->restoreSelectedCacheChecked(ctx, body);
    if (!facts) return fail(facts.error());
    return json::write(json::toValue(*facts));
  }
  if (operation == "resolve-gates") {
    auto parsed = parseCacheTerminalRequest(body);
    if (!parsed || parsed->profileId != id) return fail(requestError());
    auto facts = api.cache->resolveRestoredCacheGateChecked(ctx, body);
    if (!facts) return fail(facts.error());
    return json::write(json::toValue(*facts));
  }
  if (operation != "clear") return fail(requestError());
  {
    auto parsed = parseCacheClearRequest(body);
    if (!parsed) return fail(requestError());
    const bool same = parsed->request.profileId == id;
    // Wiped before the mismatch return, so both outcomes leave it cleared.
    parsed->backupRequest.wipe();
    if (!same) return fail(requestError());
  }
  cacheClearFacts facts;
  auto r = api.cache->clearSelectedCacheWithPolicy(ctx, body, cacheDiskPolicyClearCheck, facts);
  if (!r) return fail(r.error());
  return json::write(json::toValue(facts));
}

void handleCacheRecoveryOperation(const API& api, std::string_view operation, Request& req, ResponseWriter& w) {
  w.setHeader("Pragma", "no-cache");
  if (req.method != "POST") {
    return writeError(w, Error::fromApi(apiError{405, "method_not_allowed", "缓存维护操作仅接受POST"}));
  }
  const std::string id = req.pathValue("id");
  if (!isID(id) || req.target.find('?') != std::string::npos || !req.rawQuery.empty() ||
      req.escapedPath() != "/local/v1/profiles/" + id + "/cache-recovery/" + std::string(operation)) {
    return writeError(w, requestError());
  }
  if (!jsonMediaTypeUtf8(req.header("Content-Type"), true) || !req.header("Content-Encoding").empty()) {
    return writeError(w, Error::fromApi(apiError{415, "content_type", "请求体必须为未压缩的 application/json"}));
  }
  if (req.hasHeader("Content-Length")) {
    // Five characters at most keep std::stoul from overflowing, and the digit test keeps it from
    // throwing. "4096" and "04096" pass, "4097" is refused by value and "004096" by length; an
    // empty value counts as 0.
    const std::string declared = req.header("Content-Length");
    if (declared.size() > 5 || declared.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(declared.empty() ? "0" : declared) > kBodyLimit) {
      return writeError(w, requestError());
    }
  }
  if (req.ctx.done()) return writeError(w, requestError());
  auto raw = req.body();
  if (!raw || raw->empty() || raw->size() > kBodyLimit) return writeError(w, requestError());
  // The copy is taken before the request's own bytes are wiped, and it is what the operation
  // reads.
  SecureBuffer body = SecureBuffer::fromText(*raw);
  // The operation has 120 seconds of its own; the reply gets five more (a writer that cannot
  // move its deadline keeps its own).
  (void)w.setWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(125));
  secureWipe(req.bodyBytes.data(), req.bodyBytes.size());
  auto facts = executeCacheRecoveryOperation(api, req.ctx, operation, id,
                                             body.bytes());
  body.wipe();
  if (!facts) return writeError(w, facts.error());
  {
    std::lock_guard lock(api.manager->mu);
    if (api.manager->closingLocked() || req.ctx.done()) return writeError(w, requestError());
  }
  std::string out = "{\"data\":" + *facts + "}\n";
  // The wrapper adds 10 bytes, so facts of up to 65526 bytes fit. The operation has already run
  // here, and the message tells the client not to retry automatically.
  if (out.size() > kReplyLimit) {
    return writeError(w, Error::fromApi(
                             apiError{500, "cache_recovery_response", "缓存维护结果无法安全返回，请勿自动重试"}));
  }
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.write(200, std::move(out));
}

}  // namespace

void registerCacheRecoveryRoutes(Router& router, const API& api) {
  // Each name is both the path suffix and the value executeCacheRecoveryOperation branches on; a
  // name added here without a branch there would get the 400 error.
  for (const char* operation : {"clear", "restore", "resolve-gates"}) {
    router.handle(std::string("/local/v1/profiles/{id}/cache-recovery/") + operation,
                  [&api, operation](Request& req, ResponseWriter& w) {
                    handleCacheRecoveryOperation(api, operation, req, w);
                  });
  }
}

}  // namespace halvestra::api
