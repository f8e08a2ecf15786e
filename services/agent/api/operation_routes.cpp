/*
 * Connects local HTTP routes to the operations journal and the run history. Reads go straight to
 * the store, while submission and cancellation pass through the runtime manager. The handlers
 * capture the API object by reference, so it must exist for as long as the router can call them.
 */
#include "api/operation_routes.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "core/operations.h"
#include "runtime/manager.h"

namespace halvestra::api {

namespace {

// A limit that is missing or not a decimal integer counts as 0, which the lists take as their
// default.
int64_t limitOf(const Request& req) {
  const std::string text = req.query("limit");
  int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  // Both tests are needed: "12x" parses as 12 but stops before the end, and a number too large for
  // 64 bits only sets the error code. Either gives 0, while "-5" comes through as -5.
  if (ec != std::errc() || ptr != end) return 0;
  return n;
}

struct OperationBody {
  std::string kind;
  std::string profileId;
  std::string requestKey;

  template <class F>
  void fields(F&& f) {
    f("kind", kind);
    f("profileId", profileId);
    f("requestKey", requestKey);
  }
};

}  // namespace

void registerOperationRoutes(Router& router, const API& api) {
  router.handle("GET /local/v1/operations", [&api](Request& req, ResponseWriter& w) {
    respond(w, listOperations(*api.store, req.query("profileId"), limitOf(req)));
  });
  router.handle("GET /local/v1/operations/{id}", [&api](Request& req, ResponseWriter& w) {
    respond(w, getOperation(*api.store, req.pathValue("id")));
  });
  router.handle("POST /local/v1/operations", [&api](Request& req, ResponseWriter& w) {
    OperationBody b;
    if (auto r = body(req, b); !r) return writeError(w, r.error());
    auto op = api.manager->submitOperation(b.kind, b.profileId, b.requestKey);
    if (!op) return writeError(w, op.error());
    // 202 means accepted rather than finished; the operation can be read again by its id.
    writeData(w, 202, json::toValue(*op));
  });
  router.handle("POST /local/v1/operations/{id}/cancel", [&api](Request& req, ResponseWriter& w) {
    respond(w, api.manager->cancelOperation(req.pathValue("id")));
  });
  router.handle("GET /local/v1/runs", [&api](Request& req, ResponseWriter& w) {
    respond(w, listRunHistory(*api.store, req.query("profileId"), limitOf(req)));
  });
}

}  // namespace halvestra::api
