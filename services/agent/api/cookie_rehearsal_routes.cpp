/*
 * Serves rehearsal jobs by passing requests to the rehearsal service. Submit decodes a
 * size-limited body and answers 202, while list, read and cancel hand the service's result
 * straight to the response.
 */
#include "api/cookie_rehearsal_routes.h"

#include <charconv>

#include "api/admission.h"
#include "cookies/rehearsal/cookie_rehearsal_service.h"

namespace halvestra::api {

namespace {

// 1 to 200 as given; anything else is the default of 50.
int64_t listLimit(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be consumed, so 20x gives 50, as do 0, 201 and an empty text, while 007
  // gives 7.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 200) return 50;
  return n;
}

}  // namespace

void registerCookieRehearsalRoutes(Router& router, const API& api) {
  router.handle("POST /local/v1/cookie-rehearsal-jobs", [&api](Request& req, ResponseWriter& w) {
    cookieRehearsalInput input;
    auto decoded = bodyLimited(req, input, kJobBodyLimit);
    if (!decoded) {
      // A decode that fails midway may already have filled some records, so they are wiped on this
      // path too.
      for (cookieInputRecord& r : input.source.cookies) r.wipe();
      return writeError(w, decoded.error());
    }
    auto job = api.cookieRehearsals->submitCookieRehearsal(input);
    // Done before the result is looked at, so success and failure are both covered.
    for (cookieInputRecord& r : input.source.cookies) r.wipe();
    if (!job) return writeError(w, job.error());
    writeData(w, 202, json::toValue(*job));
  });
  router.handle("GET /local/v1/cookie-rehearsal-jobs", [&api](Request& req, ResponseWriter& w) {
    respond(w, api.cookieRehearsals->listCookieRehearsalJobs(req.query("profileId"), listLimit(req.query("limit"))));
  });
  router.handle("GET /local/v1/cookie-rehearsal-jobs/{id}", [&api](Request& req, ResponseWriter& w) {
    respond(w, api.cookieRehearsals->getCookieRehearsalJob(req.pathValue("id")));
  });
  router.handle("POST /local/v1/cookie-rehearsal-jobs/{id}/cancel", [&api](Request& req, ResponseWriter& w) {
    respond(w, api.cookieRehearsals->cancelCookieRehearsal(req.pathValue("id")));
  });
}

}  // namespace halvestra::api
