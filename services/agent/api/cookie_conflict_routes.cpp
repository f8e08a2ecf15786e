/*
 * Takes a size-limited list of cookie keys for one profile and answers with the conflicts that the
 * document service finds for them.
 */
#include "api/cookie_conflict_routes.h"

#include "api/admission.h"
#include "cookies/documents/cookie_document_service.h"

namespace halvestra::api {

// The handler keeps a reference to api, so api must outlive the router.
void registerCookieConflictPreviewRoute(Router& router, const API& api) {
  // Cache-Control "no-store" is on every reply already, set at admission.
  router.handle("POST /local/v1/profiles/{id}/cookies/conflict-preview", [&api](Request& req, ResponseWriter& w) {
    cookieConflictRequest body;
    if (auto r = bodyLimited(req, body, kConflictPreviewBodyLimit); !r) return writeError(w, r.error());
    respond(w, api.cookieDocuments->previewCookieConflicts(req.pathValue("id"), body.keys));
  });
}

}  // namespace halvestra::api
