/*
 * Serves batch publication records, one by id or a page of them, as read-only JSON. Both handlers
 * refuse malformed requests and unset services, then share serveReply, which reads the bytes, lets
 * the service publish them through the writer from writerFor, and wipes them.
 */
#include "api/cookie_batch_publication_routes.h"

#include <string>
#include <string_view>

#include "cookiebatch/publication/batch_publication_history.h"
#include "cookies/documents/cookie_records.h"
#include "internal/base/secure_buffer.h"

namespace halvestra::api {

namespace {

constexpr std::string_view historyPrefix = "/local/v1/cookie-batch-publication-history/";

// Empty: no byte read and no length declared above zero.
bool bodyEmpty(Request& req) {
  // The verdict is taken before the bytes are cleared, so the wipe cannot make a non-empty body
  // look empty.
  auto body = req.body();
  const bool empty = body && body->empty() && !req.bodyOverLimit;
  const std::string declared = req.header("Content-Length");
  if (!req.bodyBytes.empty()) secureWipe(req.bodyBytes.data(), req.bodyBytes.size());
  req.bodyBytes.clear();
  return empty && (declared.empty() || declared.find_first_not_of('0') == std::string::npos);
}

// The writer holds w by reference, so it is valid only while the request is being served.
batchGateHistoryService::replyWriter writerFor(ResponseWriter& w) {
  return [&w](int status, std::string reply) -> Result<void> {
    w.setHeader("Content-Type", "application/json; charset=utf-8");
    w.write(status, std::move(reply));
    return {};
  };
}

// A template lets the history and directory services share this sequence although their types
// differ. The reply is wiped before the publish result is looked at, so its bytes are cleared
// after a failed publish too.
template <class Service, class Read>
void serveReply(ResponseWriter& w, const Request& req, Service& service, Read&& read) {
  auto reply = read();
  if (!reply) return writeError(w, reply.error());
  auto published = service.publish(req.ctx, *reply, writerFor(w));
  wipeText(*reply);
  if (!published) writeError(w, published.error());
}

void serveHistory(const API& api, Request& req, ResponseWriter& w) {
  w.setHeader("Pragma", "no-cache");
  if (req.method != "GET") {
    return writeError(w, Error::fromApi(apiError{405, "method_not_allowed", "历史只读接口仅接受GET"}));
  }
  // Built once so that a query, a malformed id and a body get the same answer, which does not show
  // what was wrong.
  const Error refused = batchPublicationHistoryHTTPError();
  if (!req.rawQuery.empty() || req.target.find('?') != std::string::npos) return writeError(w, refused);
  const std::string id = req.pathValue("id");
  // An id sent with percent escapes may decode to 32 lowercase hex digits, but its escaped path
  // then differs from the literal form and is refused.
  if (!lowerHex(id, 32) || req.escapedPath() != std::string(historyPrefix) + id) return writeError(w, refused);
  if (!bodyEmpty(req)) return writeError(w, refused);
  if (!api.batchHistory) {
    return writeError(w, Error::fromApi(apiError{503, "cookie_batch_history_unavailable", "本次历史只读服务尚未建立"}));
  }
  serveReply(w, req, *api.batchHistory, [&] { return api.batchHistory->read(req.ctx, id); });
}

void serveDirectory(const API& api, Request& req, ResponseWriter& w) {
  w.setHeader("Pragma", "no-cache");
  if (req.method != "GET") {
    return writeError(w, Error::fromApi(apiError{405, "method_not_allowed", "历史目录仅接受GET"}));
  }
  auto query = parseBatchPublicationDirectoryQuery(req.path, req.escapedPath(), req.rawQuery,
                                                   req.target.find('?') != std::string::npos);
  if (!query) return writeError(w, query.error());
  if (!bodyEmpty(req)) return writeError(w, batchPublicationDirectoryHTTPError());
  if (!api.publicationDirectory) {
    return writeError(
        w, Error::fromApi(apiError{503, "cookie_batch_directory_unavailable", "本次历史目录只读服务尚未建立"}));
  }
  serveReply(w, req, *api.publicationDirectory, [&] { return api.publicationDirectory->read(req.ctx, *query); });
}

}  // namespace

void registerBatchPublicationHistoryRoutes(Router& router, const API& api) {
  router.handle("GET /local/v1/cookie-batch-publication-history/{id}",
                [&api](Request& req, ResponseWriter& w) { serveHistory(api, req, w); });
}

void registerBatchPublicationDirectoryRoutes(Router& router, const API& api) {
  router.handle("GET /local/v1/cookie-batch-publication-directory",
                [&api](Request& req, ResponseWriter& w) { serveDirectory(api, req, w); });
}

}  // namespace halvestra::api
