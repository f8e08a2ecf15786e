#include "api/batch_gate_routes.h"

#include <string>
#include <string_view>

#include "cookiebatch/gates/batch_gate_history.h"
#include "internal/base/secure_buffer.h"

namespace halvestra::api {

namespace {

constexpr std::string_view historyPrefix = "/local/v1/cookie-batch-recovery-gate-history/";

bool lowerHexID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void wipeBody(Request& req) {
  // The bytes are overwritten before clear, which resets the length but need not erase the old
  // contents.
  if (!req.bodyBytes.empty()) secureWipe(req.bodyBytes.data(), req.bodyBytes.size());
  req.bodyBytes.clear();
}

// Any byte of a body, or a body announced, refuses a read-only request.
bool bodyAbsent(const Request& req) {
  auto body = req.body();
  if (!body || !body->empty() || req.bodyOverLimit) return false;
  const std::string length = req.header("Content-Length");
  // A missing length, 0 or 000 passes; 1 or a value with any other character is refused.
  return length.empty() || length.find_first_not_of('0') == std::string::npos;
}

// Writes the reply through the service, or the refusal when the service would not send it.
template <class Service>
void publishReply(Service& service, const Request& req, ResponseWriter& w, std::string& reply) {
  // The callback owns its string and wipes it after the write; reply is wiped separately below,
  // whether or not publish succeeded.
  auto published = service.publish(req.ctx, reply, [&w](int status, std::string bytes) -> Result<void> {
    w.setHeader("Content-Type", "application/json; charset=utf-8");
    w.write(status, bytes);
    secureWipe(bytes.data(), bytes.size());
    return {};
  });
  secureWipe(reply.data(), reply.size());
  if (!published) writeError(w, published.error());
}

void serveHistory(const API& api, Request& req, ResponseWriter& w) {
  w.setHeader("Pragma", "no-cache");
  struct wipeAfter {
    Request& req;
    ~wipeAfter() { wipeBody(req); }
  } wiped{req};
  if (req.method != "GET") {
    return writeError(w, Error::fromApi(apiError{405, "method_not_allowed", "历史只读接口仅接受GET"}));
  }
  const std::string id = req.pathValue("id");
  // A bare ? leaves rawQuery empty, so the target is searched as well. Comparing the escaped path
  // turns away an id written with percent escapes.
  if (!req.rawQuery.empty() || req.target.find('?') != std::string::npos || !lowerHexID(id) ||
      req.escapedPath() != std::string(historyPrefix) + id || !bodyAbsent(req))
    return writeError(w, batchGateHistoryHTTPError());
  if (!api.gateHistory) return writeError(w, batchGateHistoryUnavailable());
  auto reply = api.gateHistory->read(req.ctx, id);
  if (!reply) return writeError(w, reply.error());
  publishReply(*api.gateHistory, req, w, *reply);
}

void serveDirectory(const API& api, Request& req, ResponseWriter& w) {
  w.setHeader("Pragma", "no-cache");
  struct wipeAfter {
    Request& req;
    ~wipeAfter() { wipeBody(req); }
  } wiped{req};
  if (req.method != "GET") {
    return writeError(w, Error::fromApi(apiError{405, "method_not_allowed", "历史目录仅接受GET"}));
  }
  // Unlike on the history route, query text is not refused outright; the parser judges it together
  // with both forms of the path.
  auto query = parseBatchGateDirectoryQuery(req.path, req.escapedPath(), req.rawQuery);
  if (!query) return writeError(w, query.error());
  if (!bodyAbsent(req)) return writeError(w, batchGateDirectoryHTTPError());
  if (!api.gateDirectory) return writeError(w, batchGateDirectoryUnavailable());
  auto reply = api.gateDirectory->read(req.ctx, *query);
  if (!reply) return writeError(w, reply.error());
  publishReply(*api.gateDirectory, req, w, *reply);
}

}  // namespace

// The handler keeps a reference to api and reads its service at each request, so api must outlive
// the router.
void registerBatchGateHistoryRoutes(Router& router, const API& api) {
  router.handle("GET /local/v1/cookie-batch-recovery-gate-history/{id}",
                [&api](Request& req, ResponseWriter& w) { serveHistory(api, req, w); });
}

void registerBatchGateDirectoryRoutes(Router& router, const API& api) {
  router.handle("GET /local/v1/cookie-batch-recovery-gate-directory",
                [&api](Request& req, ResponseWriter& w) { serveDirectory(api, req, w); });
}

}  // namespace halvestra::api
