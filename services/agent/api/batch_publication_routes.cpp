/*
 * Runs the publication routes through one handler driven by a table row. The service is tested
 * first: when it is not set, even a malformed request gets 503. Query, id, media type and body
 * follow, then perform works under a context bounded by the write window, and its reply must be
 * confirmed before any of it is sent.
 */
#include "api/batch_publication_routes.h"

#include <string>
#include <string_view>

#include "api/admission.h"
#include "api/batch_front_frame.h"
#include "api/media_type.h"
#include "cookiebatch/sources/batch_publication_local_service.h"
#include "internal/base/secure_buffer.h"
#include "internal/base/text.h"

namespace halvestra::api {

namespace {

constexpr size_t kSmallBodyLimit = 4096;

// A bodyLimit of 0 means that no body byte is accepted; success is the status sent once the reply
// is confirmed.
struct publicationRoute {
  std::string_view pattern;
  std::string_view action;
  bool withId;
  size_t bodyLimit;
  int success;
};

// The handlers hold references to these rows, which the table's static storage keeps valid.
constexpr publicationRoute kRoutes[] = {
    {"GET /local/v1/cookie-batch-publication-agent", "agent", false, 0, 200},
    {"POST /local/v1/cookie-batch-publication-sources", "source", false, kPublicationSourceBodyLimit, 201},
    {"GET /local/v1/cookie-batch-publication-sources/{id}", "preview", true, 0, 200},
    {"POST /local/v1/cookie-batch-publication-sources/{id}/retire", "retire", true, kSmallBodyLimit, 200},
    {"POST /local/v1/cookie-batch-publication-tasks", "create", false, kSmallBodyLimit, 202},
    {"GET /local/v1/cookie-batch-publication-tasks/{id}", "query", true, 0, 200},
    {"POST /local/v1/cookie-batch-publication-tasks/{id}/cancel", "cancel", true, kSmallBodyLimit, 200},
};

Error unavailable() {
  return Error::fromApi(apiError{503, "cookie_batch_service_unavailable", "本次批量来源服务尚未建立"});
}

Error unsupportedMedia() {
  return Error::fromApi(apiError{415, "unsupported_media_type", "批量请求需要UTF-8 application/json"});
}

void servePublicationRoute(const API& api, const publicationRoute& row, Request& req, ResponseWriter& w) {
  w.setHeader("Pragma", "no-cache");
  batchFrontBodyWipe wiped{req};
  if (!api.batchPublication) return writeError(w, unavailable());
  if (batchFrontQueryPresent(req)) return writeError(w, batchPublicContractError());
  const std::string id = row.withId ? req.pathValue("id") : std::string();
  if (row.withId && !batchFrontID(id)) return writeError(w, batchPublicContractError());
  if (req.method != "GET") {
    if (!jsonMediaTypeUtf8(req.header("Content-Type"), true)) return writeError(w, unsupportedMedia());
  }
  auto body = req.body();
  if (!body || req.bodyOverLimit || body->size() > row.bodyLimit) return writeError(w, batchPublicContractError());

  // A registration re-proves every target several times: on a slow disk or a loaded machine it
  // can outlast the write window, and then it refuses, its targets released, while the refusal
  // can still be written.
  auto [work, endWork] = withinWriteWindow(req, w);
  // Ends the work context on every return, so it stays open through confirm and the final write.
  struct endAtReturn {
    CancelFunc& end;
    ~endAtReturn() { end(); }
  } ended{endWork};
  auto performed = api.batchPublication->perform(work, row.action, id, *body);
  if (!performed) return writeError(w, performed.error());
  batchPublicationReply reply = std::move(*performed);
  // The order matters: a reply without confirm, or one whose work is already done, is refused
  // without the call. confirm receives reply.value, the same object that is sent below.
  const bool confirmed = reply.confirm && !work.done() && reply.confirm(work, reply.value);
  if (!confirmed) {
    // Runs before the refusal is written; discard may be empty, so it is tested first.
    if (reply.discard) reply.discard();
    return writeError(w, batchPublicContractError());
  }
  writeData(w, row.success, reply.value);
}

}  // namespace

void registerBatchPublicationRoutes(Router& router, const API& api) {
  for (const publicationRoute& row : kRoutes) {
    // api.batchPublication is read at each request through this reference, so api has to outlive
    // the router.
    router.handle(std::string(row.pattern),
                  [&api, &row](Request& req, ResponseWriter& w) { servePublicationRoute(api, row, req, w); });
  }
}

}  // namespace halvestra::api
