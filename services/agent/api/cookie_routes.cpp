/*
 * Maps requests about a profile's cookies to calls of the cookie store service. The reads take
 * their arguments from the path and query, while clear and restore decode a small JSON body first.
 * Results and errors alike leave through one helper that adds the cache header. The digests and
 * the consent in a body are passed on as sent; this code does not compare them with anything.
 */
#include "api/cookie_routes.h"

#include <string>

#include "api/query_values.h"
#include "cookies/store/cookie_store_service.h"

namespace halvestra::api {
namespace {

constexpr size_t kCookieBodyLimit = 1024;

// Every answer of these routes, refusals included, is kept out of caches.
template <class T>
void answer(ResponseWriter& w, const Result<T>& r) {
  // The header has to be set before respond writes the answer.
  w.setHeader("Cache-Control", "no-store");
  respond(w, r);
}

// A restore body names the store's location and the backup file, a clear body the store it saw
// and the consent: neither may carry a member twice.
template <class T>
Result<T> decoded(const Request& req) {
  // A body over 1024 bytes or one that does not decode comes back as an error, so the handlers see
  // only a complete request.
  T body;
  if (auto r = bodyLimited(req, body, kCookieBodyLimit); !r) return fail(r.error());
  return body;
}

}  // namespace

void registerCookieRoutes(Router& router, const API& api) {
  const std::string base = "/local/v1/profiles/{id}/cookies/";
  router.handle("GET " + base + "page", [&api](Request& req, ResponseWriter& w) {
    // Only a missing pageSize takes the default. One that is present, even empty, goes through
    // queryNumber, and the service receives the maximum beside it.
    const int64_t pageSize = hasQuery(req, "pageSize") ? queryNumber(req.query("pageSize")) : kCookiePageDefaultSize;
    answer(w, api.cookieStore->readProfileCookies(req.ctx, req.pathValue("id"), req.query("cursor"), pageSize,
                                                  kCookiePageMaxSize, req.query("host"), req.query("name"),
                                                  kCookieViewAction));
  });
  router.handle("GET " + base + "metadata-export", [&api](Request& req, ResponseWriter& w) {
    // The cursor is fixed to empty and the page size equals the maximum, so an export is a single
    // read from the start. The host and name filters work as for the page, and the action tells
    // the two apart.
    answer(w, api.cookieStore->readProfileCookies(req.ctx, req.pathValue("id"), "", kCookieExportSize,
                                                  kCookieExportSize, req.query("host"), req.query("name"),
                                                  kCookieExportAction));
  });
  router.handle("GET " + base + "schema-preview", [&api](Request& req, ResponseWriter& w) {
    answer(w, api.cookieStore->previewCookieSchema(req.ctx, req.pathValue("id")));
  });
  router.handle("GET " + base + "clear-preview", [&api](Request& req, ResponseWriter& w) {
    answer(w, api.cookieStore->previewCookieClear(req.ctx, req.pathValue("id")));
  });
  router.handle("POST " + base + "clear", [&api](Request& req, ResponseWriter& w) {
    auto body = decoded<cookieClearRequest>(req);
    // The empty success type serves only to carry the error through answer, so that a refused body
    // also gets the no-store header.
    if (!body) return answer(w, Result<void>(std::unexpected(body.error())));
    answer(w, api.cookieStore->clearProfileCookies(req.ctx, req.pathValue("id"), body->expectedSHA256, body->confirm));
  });
  router.handle("GET " + base + "backups", [&api](Request& req, ResponseWriter& w) {
    answer(w, api.cookieStore->listCookieClearBackups(req.ctx, req.pathValue("id")));
  });
  router.handle("GET " + base + "backup-preview", [&api](Request& req, ResponseWriter& w) {
    // Location and name together pick the backup, the same pair that the restore body carries.
    answer(w, api.cookieStore->previewCookieClearBackup(req.ctx, req.pathValue("id"), req.query("location"),
                                                        req.query("name")));
  });
  router.handle("POST " + base + "restore-backup", [&api](Request& req, ResponseWriter& w) {
    auto body = decoded<cookieRestoreRequest>(req);
    if (!body) return answer(w, Result<void>(std::unexpected(body.error())));
    // Two digests go along, one for the backup and one for the current store, and the backup's
    // comes first.
    answer(w, api.cookieStore->restoreCookieClearBackup(req.ctx, req.pathValue("id"), body->location,
                                                        body->backupName, body->backupSHA256, body->currentSHA256,
                                                        body->confirm));
  });
}

}  // namespace halvestra::api
