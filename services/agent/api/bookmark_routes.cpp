/*
 * Maps HTTP requests on one profile's bookmarks and history to calls of the two services held by
 * the API object. Routes that take a bookmark document decode it through documentBody first and
 * answer a decoding error without calling the service. Some routes share a service method and
 * differ in a mode, a flag or a purpose string fixed here, so the client chooses among them by
 * path. The handlers keep a reference to the API object, which must outlive the router.
 */
#include "api/bookmark_routes.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/admission.h"
#include "api/query_values.h"
#include "profiledata/bookmark_export.h"
#include "profiledata/bookmark_service.h"
#include "profiledata/bookmark_views.h"
#include "profiledata/bookmark_import.h"
#include "profiledata/bookmark_backups.h"
#include "profiledata/history_page.h"
#include "profiledata/history_service.h"
#include "runtime/manager.h"

namespace halvestra::api {
namespace {

// Returns a decoding failure instead of writing it, so the calling handler writes one error and
// stops before the service is called.
Result<bookmarkExport> documentBody(const Request& req) {
  bookmarkExport doc;
  if (auto r = bodyLimited(req, doc, kBookmarkBodyLimit); !r) return fail(r.error());
  return doc;
}

}  // namespace

// Cache-Control "no-store" is on every reply already, set at admission.
void registerBookmarkRoutes(Router& router, const API& api) {
  router.handle("GET /local/v1/profiles/{id}/bookmarks/export", [&api](Request& req, ResponseWriter& w) {
    respond(w, api.bookmarks->readProfileBookmarks(req.pathValue("id"), "bookmarks_export_requested"));
  });

  router.handle("GET /local/v1/profiles/{id}/bookmarks/summary", [&api](Request& req, ResponseWriter& w) {
    respond(w, api.bookmarks->inspectProfileBookmarks(req.pathValue("id")));
  });

  router.handle("GET /local/v1/profiles/{id}/bookmarks/page", [&api](Request& req, ResponseWriter& w) {
    // Defaults stand in for absent parameters: "?page=3" asks for page 3 with 50 entries, and no
    // parameters ask for page 1. A parameter that is present goes through queryNumber, and its
    // range is not checked here.
    const int64_t page = hasQuery(req, "page") ? queryNumber(req.query("page")) : 1;
    const int64_t pageSize = hasQuery(req, "pageSize") ? queryNumber(req.query("pageSize")) : 50;
    respond(w, api.bookmarks->pageProfileBookmarks(req.pathValue("id"), req.query("root"), req.query("q"),
                                                        page, pageSize));
  });

  router.handle("POST /local/v1/profiles/{id}/bookmarks/compare", [&api](Request& req, ResponseWriter& w) {
    auto doc = documentBody(req);
    if (!doc) return writeError(w, doc.error());
    respond(w, api.bookmarks->compareProfileBookmarks(req.pathValue("id"), *doc));
  });

  router.handle("POST /local/v1/profiles/{id}/bookmarks/merge-draft", [&api](Request& req, ResponseWriter& w) {
    auto doc = documentBody(req);
    if (!doc) return writeError(w, doc.error());
    respond(w, api.bookmarks->draftProfileBookmarkMerge(req.pathValue("id"), *doc));
  });

  router.handle("POST /local/v1/profiles/{id}/bookmarks/import-empty", [&api](Request& req, ResponseWriter& w) {
    auto doc = documentBody(req);
    if (!doc) return writeError(w, doc.error());
    respond(w, api.bookmarks->importBookmarksToEmptyProfile(req.pathValue("id"), *doc));
  });

  // Both routes run the same handler body. mode is a pointer to a string literal, so the copy in
  // each lambda stays valid after the loop ends, when the pair it came from is gone.
  for (auto [pattern, mode] : {std::pair{"POST /local/v1/profiles/{id}/bookmarks/import-blank", "blank"},
                               std::pair{"POST /local/v1/profiles/{id}/bookmarks/replace-existing", "replace"}}) {
    router.handle(pattern, [&api, mode](Request& req, ResponseWriter& w) {
      auto doc = documentBody(req);
      if (!doc) return writeError(w, doc.error());
      respond(w, api.bookmarks->importBookmarksReplacingProfile(req.pathValue("id"), mode, *doc));
    });
  }

  // No body is read: the cleared file is built from the current one.
  router.handle("POST /local/v1/profiles/{id}/bookmarks/clear-existing", [&api](Request& req, ResponseWriter& w) {
    // Clearing runs through the same service method as the two routes above, with "clear" as the
    // mode and an empty document as the argument.
    respond(w, api.bookmarks->importBookmarksReplacingProfile(req.pathValue("id"), "clear", bookmarkExport{}));
  });

  router.handle("GET /local/v1/profiles/{id}/bookmarks/backups", [&api](Request& req, ResponseWriter& w) {
    respond(w, api.bookmarks->listBookmarkBackups(req.pathValue("id")));
  });

  router.handle("GET /local/v1/profiles/{id}/bookmarks/latest-backup", [&api](Request& req, ResponseWriter& w) {
    respond(w, api.bookmarks->previewLatestBookmarkBackup(req.pathValue("id")));
  });

  router.handle("GET /local/v1/profiles/{id}/bookmarks/backup-preview", [&api](Request& req, ResponseWriter& w) {
    respond(w, api.bookmarks->previewSelectedBookmarkBackup(req.pathValue("id"), req.query("name")));
  });

  // The flag comes from the path, so the body cannot change which kind of restore is asked for.
  // Both routes read the same request type and pass its backup name on, with latest telling the
  // service which case it is.
  for (auto [pattern, latest] : {std::pair{"POST /local/v1/profiles/{id}/bookmarks/restore-latest", true},
                                 std::pair{"POST /local/v1/profiles/{id}/bookmarks/restore-backup", false}}) {
    router.handle(pattern, [&api, latest](Request& req, ResponseWriter& w) {
      bookmarkRestoreRequest b;
      if (auto r = bodyLimited(req, b, 4096); !r) return writeError(w, r.error());
      respond(w, api.bookmarks->restoreBookmarkBackup(req.pathValue("id"), b.backupName, b.currentSHA256,
                                                    b.backupSHA256, latest));
    });
  }

  router.handle("GET /local/v1/profiles/{id}/history/page", [&api](Request& req, ResponseWriter& w) {
    // The maximum goes to the service as a separate argument, since the size asked for is not
    // clamped here.
    const int64_t pageSize =
        hasQuery(req, "pageSize") ? queryNumber(req.query("pageSize")) : kHistoryDefaultPageSize;
    respond(w, api.history->readProfileHistory(req.pathValue("id"), req.query("cursor"), pageSize,
                                                      kHistoryMaxPageSize, "history_view_requested"));
  });

  // Cursor and size are fixed here, and one constant serves as both size and maximum, so query
  // parameters sent by the client have no effect.
  router.handle("GET /local/v1/profiles/{id}/history/export", [&api](Request& req, ResponseWriter& w) {
    respond(w, api.history->readProfileHistory(req.pathValue("id"), "", kHistoryExportSize,
                                                      kHistoryExportSize, "history_export_requested"));
  });

  router.handle("GET /local/v1/profiles/{id}/history/search", [&api](Request& req, ResponseWriter& w) {
    respond(w, api.history->searchProfileHistory(req.pathValue("id"), req.query("q")));
  });
}

}  // namespace halvestra::api
