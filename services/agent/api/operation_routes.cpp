#include "api/operation_routes.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "core/operations.h"

namespace halvestra::api {

namespace {

// A limit that is missing or not a decimal integer counts as 0, which the lists take as their
// default.
int64_t limitOf(const Request& req) {
  const std::string text = req.query("limit");
  int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || ptr != end) return 0;
  return n;
}

}  // namespace

void registerOperationRoutes(Router& router, const API& api) {
  router.handle("GET /local/v1/operations", [&api](Request& req, ResponseWriter& w) {
    respond(w, listOperations(*api.store, req.query("profileId"), limitOf(req)));
  });
  router.handle("GET /local/v1/operations/{id}", [&api](Request& req, ResponseWriter& w) {
    respond(w, getOperation(*api.store, req.pathValue("id")));
  });
  router.handle("GET /local/v1/runs", [&api](Request& req, ResponseWriter& w) {
    respond(w, listRunHistory(*api.store, req.query("profileId"), limitOf(req)));
  });
}

}  // namespace halvestra::api
