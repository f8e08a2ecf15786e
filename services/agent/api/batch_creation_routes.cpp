/*
 * Serves the two creation fronts from one route table and one request frame. Registration joins
 * each front's prefix to the rows and hands requests to serveCreationRoute, which refuses in a
 * fixed order: method, query and path, id, media type, body, and last a front whose service is not
 * set. What passes goes to the service's perform, under a context bounded by the write window, and
 * the result leaves through publish.
 */
#include "api/batch_creation_routes.h"

#include <string>
#include <string_view>

#include "api/batch_front_frame.h"
#include "api/media_type.h"
#include "cookiebatch/fronts/batch_creation_local_service.h"
#include "cookiebatch/fronts/batch_creation_texts.h"

namespace halvestra::api {

namespace {

constexpr size_t kPostBodyLimit = 4096;

struct creationRoute {
  std::string_view method;
  std::string_view path;  // below the front's prefix
  std::string_view operation;
  int success;
};

// Both fronts share these rows. The table has static storage, so the handlers may keep references
// into it.
constexpr creationRoute kRoutes[] = {
    {"GET", "instance", "instance", 200},
    {"POST", "capabilities", "register", 201},
    {"GET", "capabilities/{id}", "inspect", 200},
    {"POST", "capabilities/{id}/retire", "retire", 200},
    {"POST", "creations", "create", 202},
    {"GET", "creations/{id}", "query", 200},
    {"POST", "creations/{id}/cancel", "cancel", 200},
};

// The declared length is above the limit (a value that does not parse counts as above).
bool declaredAbove(const Request& req, size_t limit) {
  if (!req.hasHeader("Content-Length")) return false;
  const std::string v = req.header("Content-Length");
  // Twelve digits at most keep n below 10^12, so the multiplication cannot wrap a 64-bit size_t;
  // longer values count as above, even with leading zeros.
  if (v.empty() || v.size() > 12) return true;
  size_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return true;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n > limit;
}

void serveCreationRoute(const std::shared_ptr<batchCreationLocalService>& service, batchFrontKind kind,
                        const creationRoute& row, Request& req, ResponseWriter& w) {
  w.setHeader("Pragma", "no-cache");
  batchFrontBodyWipe wiped{req};
  if (req.method != row.method) return writeError(w, batchFrontMethodError(kind));
  const bool withId = row.path.find("{id}") != std::string_view::npos;
  const std::string id = withId ? req.pathValue("id") : std::string();
  // The path is rebuilt from the decoded id and compared with the escaped path, so an id spelled
  // with percent escapes is refused though it decodes to a valid one.
  std::string expected = std::string(batchFrontTextsOf(kind).prefix) + std::string(row.path);
  if (withId) expected.replace(expected.find("{id}"), 4, id);
  if (batchFrontQueryPresent(req) || req.escapedPath() != expected) return writeError(w, batchFrontRequestError(kind));
  if (withId && !batchFrontID(id)) return writeError(w, batchFrontRequestError(kind));
  // Stays 0 for GET, so a single body byte or a declared length of 1 is refused.
  size_t limit = 0;
  if (row.method == "POST") {
    if (!jsonMediaTypeUtf8(req.header("Content-Type"), true)) return writeError(w, batchFrontMediaError(kind));
    limit = kPostBodyLimit;
  }
  auto body = req.body();
  if (!body || req.bodyOverLimit || body->size() > limit || declaredAbove(req, limit)) {
    return writeError(w, batchFrontRequestError(kind));
  }
  if (!service) return writeError(w, batchFrontUnavailableError(kind));
  // A preparation re-proves every target; one that would outlast the write window refuses, its
  // targets released, while the refusal can still be written.
  auto [work, endWork] = withinWriteWindow(req, w);
  // Calls endWork on every way out, after publish has finished with work.
  struct endAtReturn {
    CancelFunc& end;
    ~endAtReturn() { end(); }
  } ended{endWork};
  auto performed = service->perform(work, row.operation, id, *body);
  if (!performed) return writeError(w, performed.error());
  auto [written, refusal] = service->publish(
      work,
      [&w](std::string_view contentType, int status, std::string bytes) {
        w.setHeader("Content-Type", contentType);
        w.write(status, std::move(bytes));
      },
      row.success, *performed);
  // When publish gives no refusal of its own, the front's general request error is sent.
  if (!written) writeError(w, refusal ? *refusal : batchFrontRequestError(kind));
}

void registerFront(Router& router, const API& api, batchFrontKind kind) {
  for (const creationRoute& row : kRoutes) {
    const std::string pattern =
        std::string(row.method) + " " + std::string(batchFrontTextsOf(kind).prefix) + std::string(row.path);
    // The service is looked up in api at each request, so one set after registration is found; api
    // must outlive the router.
    router.handle(pattern, [&api, &row, kind](Request& req, ResponseWriter& w) {
      serveCreationRoute(kind == batchFrontKind::recovery ? api.batchRecoveryCreate : api.batchGateCreate, kind, row,
                         req, w);
    });
  }
}

}  // namespace

void registerBatchRecoveryCreateRoutes(Router& router, const API& api) {
  registerFront(router, api, batchFrontKind::recovery);
}

void registerBatchGateCreateRoutes(Router& router, const API& api) { registerFront(router, api, batchFrontKind::gate); }

}  // namespace halvestra::api
