/*
 * Vets requests for recovery tasks, histories and the history directory before a service sees
 * them, and turns service failures into HTTP errors. The checks hold a request to one exact form
 * of path, query and body, and a service pointer that is not set gives a 503. History and
 * directory replies take two steps: read returns the bytes, and publish hands them to a callback
 * that writes the 200. The registered handlers keep a reference to the API object, so it must
 * outlive the router.
 */
#include "api/batch_recovery_routes.h"

#include <string>

#include "api/media_type.h"
#include "cookiebatch/recovery/batch_recovery_service.h"
#include "cookiebatch/recovery/batch_recovery_api.h"
#include "cookiebatch/recovery/batch_recovery_directory.h"
#include "cookiebatch/recovery/batch_recovery_history.h"
#include "core/ids.h"
#include "internal/base/secure_buffer.h"

namespace halvestra::api {
namespace {

constexpr std::string_view kTasks = "/local/v1/cookie-batch-original-recovery-tasks/";

Error unavailable() {
  return Error::fromApi(apiError{503, "cookie_batch_recovery_service_unavailable", "本次原树恢复任务服务尚未建立"});
}

// Looks for a character other than '0' instead of parsing a number, so a missing header, "0" and
// "000" are not positive, while "1", "010" and even "x" are. No length can overflow this way.
bool contentLengthPositive(const Request& req) {
  const std::string v = req.header("Content-Length");
  return !v.empty() && v.find_first_not_of('0') != std::string::npos;
}

// The bytes are overwritten before clear, because clear alone resets the size and leaves the old
// content in memory.
void wipeBody(Request& req) {
  secureWipe(req.bodyBytes.data(), req.bodyBytes.size());
  req.bodyBytes.clear();
}

void serveQuery(const API& api, Request& req, ResponseWriter& w) {
  w.setHeader("Pragma", "no-cache");
  if (req.method != "GET") {
    return writeError(w, Error::fromApi(apiError{405, "method_not_allowed", "原树恢复任务事实仅支持 GET"}));
  }
  const std::string id = req.pathValue("id");
  // The target is searched as well because a bare "?" leaves rawQuery empty. Comparing the escaped
  // path refuses an id that is valid once decoded but was sent with percent escapes.
  if (!req.rawQuery.empty() || req.target.find('?') != std::string::npos || !isID(id) ||
      req.escapedPath() != std::string(kTasks) + id)
    return writeError(w, batchRecoveryTaskRouteError());
  auto body = req.body();
  // The verdict has to be taken before wipeBody empties req.bodyBytes. A declared length above
  // zero is refused even if no byte arrived.
  const bool empty = body && body->empty() && !req.bodyOverLimit && !contentLengthPositive(req);
  wipeBody(req);
  if (!empty) return writeError(w, batchRecoveryTaskRouteError());
  if (!api.batchRecovery) return writeError(w, unavailable());
  auto r = api.batchRecovery->read(req.ctx, id);
  if (!r) return writeError(w, r.error());
  writeError(w, batchRecoveryTaskRouteError());
}

void serveCancel(const API& api, Request& req, ResponseWriter& w) {
  w.setHeader("Pragma", "no-cache");
  // The destructor wipes the body on each return path. A plain wipe up front, as in serveQuery,
  // would not do here, since cancelTask still needs the body.
  struct Wipe {
    Request& req;
    ~Wipe() { wipeBody(req); }
  } wiped{req};
  const std::string id = req.pathValue("id");
  // The id is checked before the media type.
  if (!req.rawQuery.empty() || req.target.find('?') != std::string::npos || !isID(id) ||
      req.escapedPath() != std::string(kTasks) + id + "/cancel")
    return writeError(w, batchRecoveryTaskRouteError());
  if (!recoveryTaskJSONContentType(req.header("Content-Type"))) {
    return writeError(w, Error::fromApi(apiError{415, "unsupported_media_type", "取消请求需要 UTF-8 application/json"}));
  }
  auto body = req.body();
  // 4096 bytes pass and 4097 are refused; an empty body is not stopped here and goes on to
  // cancelTask.
  if (!body || req.bodyOverLimit || body->size() > 4096) return writeError(w, batchRecoveryTaskRouteError());
  if (!api.batchRecovery) return writeError(w, unavailable());
  auto r = api.batchRecovery->cancelTask(req.ctx, id, *body);
  if (!r) return writeError(w, r.error());
  writeError(w, batchRecoveryTaskRouteError());
}

void serveHistory(const API& api, Request& req, ResponseWriter& w) {
  w.setHeader("Pragma", "no-cache");
  if (req.method != "GET") {
    return writeError(w, Error::fromApi(apiError{405, "method_not_allowed", "历史只读接口仅接受GET"}));
  }
  const std::string id = req.pathValue("id");
  auto body = req.body();
  // The body is judged and wiped before the path checks, so a refusal for a bad id or query leaves
  // no body bytes in the request either.
  const bool empty = body && body->empty() && !req.bodyOverLimit && !contentLengthPositive(req);
  wipeBody(req);
  if (!req.rawQuery.empty() || req.target.find('?') != std::string::npos || !isID(id) ||
      req.escapedPath() != "/local/v1/cookie-batch-original-recovery-history/" + id || !empty)
    return writeError(w, batchRecoveryHistoryHTTPError());
  if (!api.recoveryHistory) {
    return writeError(w, Error::fromApi(apiError{503, "cookie_batch_history_unavailable", "本次历史只读服务尚未建立"}));
  }
  auto reply = api.recoveryHistory->read(req.ctx, id);
  if (!reply) return writeError(w, reply.error());
  // The success header and status are set inside the callback, so nothing of a 200 has been
  // written if publish fails before calling it.
  auto published = api.recoveryHistory->publish(req.ctx, *reply, [&](std::string_view bytes) {
    w.setHeader("Content-Type", "application/json; charset=utf-8");
    w.write(200, std::string(bytes));
  });
  // The wipe comes before the result is looked at, so the reply's bytes are cleared on failure
  // too.
  secureWipe(reply->data(), reply->size());
  if (!published) writeError(w, published.error());
}

void serveDirectory(const API& api, Request& req, ResponseWriter& w) {
  w.setHeader("Pragma", "no-cache");
  if (req.method != "GET") {
    return writeError(w, Error::fromApi(apiError{405, "method_not_allowed", "原树恢复历史目录仅接受GET"}));
  }
  // The last argument tells a bare "?" from no question mark at all, which rawQuery cannot show.
  auto query = parseBatchRecoveryDirectoryQuery(req.path, req.escapedPath(), req.rawQuery,
                                                req.target.find('?') != std::string::npos);
  if (!query) return writeError(w, query.error());
  auto body = req.body();
  const bool empty = body && body->empty() && !req.bodyOverLimit && !contentLengthPositive(req);
  wipeBody(req);
  if (!empty) return writeError(w, batchRecoveryDirectoryHTTPError());
  if (!api.recoveryDirectory) {
    return writeError(w, Error::fromApi(apiError{503, "cookie_batch_directory_unavailable",
                                                 "本次原树恢复历史目录只读服务尚未建立"}));
  }
  auto reply = api.recoveryDirectory->read(req.ctx, *query);
  if (!reply) return writeError(w, reply.error());
  auto published = api.recoveryDirectory->publish(req.ctx, *reply, [&](std::string_view bytes) {
    w.setHeader("Content-Type", "application/json; charset=utf-8");
    w.write(200, std::string(bytes));
  });
  secureWipe(reply->data(), reply->size());
  if (!published) writeError(w, published.error());
}

}  // namespace

bool recoveryTaskJSONContentType(std::string_view contentType) { return jsonMediaTypeUtf8(contentType, true); }

void registerBatchRecoveryHistoryRoutes(Router& router, const API& api) {
  router.handle("GET /local/v1/cookie-batch-original-recovery-history/{id}",
                [&api](Request& req, ResponseWriter& w) { serveHistory(api, req, w); });
  router.handle("GET /local/v1/cookie-batch-original-recovery-directory",
                [&api](Request& req, ResponseWriter& w) { serveDirectory(api, req, w); });
}

void registerBatchRecoveryTaskRoutes(Router& router, const API& api) {
  router.handle("GET /local/v1/cookie-batch-original-recovery-tasks/{id}",
                [&api](Request& req, ResponseWriter& w) { serveQuery(api, req, w); });
  router.handle("POST /local/v1/cookie-batch-original-recovery-tasks/{id}/cancel",
                [&api](Request& req, ResponseWriter& w) { serveCancel(api, req, w); });
}

}  // namespace halvestra::api
