/*
 * Exposes window placement over HTTP. What concerns a current window or an arrangement goes to the
 * layout service, while reading or forgetting a remembered placement and handling the preferences
 * go straight to the store functions. Handlers that take a body answer with the decoding error
 * before anything else is called. The API is captured by reference, so it must outlive the router.
 */
#include "api/window_layout_routes.h"

#include <string>

#include "runtime/manager.h"
#include "windowlayout/owned_window.h"
#include "windowlayout/window_layout_service.h"
#include "windowlayout/window_records.h"
#include "windowlayout/window_store.h"

namespace halvestra::api {

namespace {

// Reply for a delete that has no value of its own; it serialises as {"deleted": true}.
struct deletedReply {
  bool deleted = true;
  template <class F>
  void fields(F&& f) {
    f("deleted", deleted);
  }
};

// Adds the arrangement route of one mode. The mode is both the last part of the path and an
// argument of arrangeWindows, so a request body cannot choose another.
void registerArrangement(Router& router, const API& api, const std::string& mode) {
  // mode is captured by value because the string it refers to is a temporary made for the
  // registering call, gone before a request arrives.
  router.handle("POST /local/v1/window-layout/" + mode, [&api, mode](Request& req, ResponseWriter& w) {
    WindowArrangeRequest b;
    if (auto r = body(req, b); !r) return writeError(w, r.error());
    // Only an absent step becomes 48; an explicit 0 is passed on as 0. The order differs: an empty
    // string counts as absent and becomes "list".
    const int64_t step = b.DiagonalStep.value_or(48);
    const std::string order = b.Order.empty() ? "list" : b.Order;
    respond(w, api.windowLayout->arrangeWindows(b.ProfileIDs, b.DisplayID, mode, step, order));
  });
}

}  // namespace

void registerWindowLayoutRoutes(Router& router, const API& api) {
  router.handle("GET /local/v1/window-layout/displays",
                [](Request&, ResponseWriter& w) { respond(w, listWindowDisplays()); });

  router.handle("GET /local/v1/window-layout/owned/{id}", [&api](Request& req, ResponseWriter& w) {
    respond(w, api.windowLayout->captureWindowPlacement(req.pathValue("id")));
  });
  router.handle("POST /local/v1/window-layout/owned/{id}/maximize", [&api](Request& req, ResponseWriter& w) {
    respond(w, api.windowLayout->maximizeCurrentWindow(req.pathValue("id")));
  });
  router.handle("POST /local/v1/window-layout/owned/{id}/minimize", [&api](Request& req, ResponseWriter& w) {
    respond(w, api.windowLayout->minimizeCurrentWindow(req.pathValue("id")));
  });
  // The path words differ from the service's: show calls the restore of a minimized window,
  // normalize below that of a maximized one.
  router.handle("POST /local/v1/window-layout/owned/{id}/show", [&api](Request& req, ResponseWriter& w) {
    respond(w, api.windowLayout->restoreMinimizedCurrentWindow(req.pathValue("id")));
  });
  router.handle("POST /local/v1/window-layout/owned/{id}/normalize", [&api](Request& req, ResponseWriter& w) {
    respond(w, api.windowLayout->restoreMaximizedCurrentWindow(req.pathValue("id")));
  });
  router.handle("POST /local/v1/window-layout/owned/{id}/move", [&api](Request& req, ResponseWriter& w) {
    WindowMoveRequest b;
    if (auto r = bodyLimited(req, b, 65536); !r) return writeError(w, r.error());
    respond(w, api.windowLayout->moveCurrentWindow(req.pathValue("id"), b.DisplayID, b.Bounds));
  });
  router.handle("POST /local/v1/window-layout/owned/{id}/restore", [&api](Request& req, ResponseWriter& w) {
    WindowPlacement b;
    if (auto r = bodyLimited(req, b, 65536); !r) return writeError(w, r.error());
    respond(w, api.windowLayout->restoreWindowPlacement(req.pathValue("id"), b));
  });

  router.handle("GET /local/v1/window-layout/memory/{id}", [&api](Request& req, ResponseWriter& w) {
    respond(w, windowMemory(*api.store, req.pathValue("id")));
  });
  // No body is read. Only the id reaches the service, so the client does not supply the placement
  // to remember.
  router.handle("PUT /local/v1/window-layout/memory/{id}", [&api](Request& req, ResponseWriter& w) {
    respond(w, api.windowLayout->rememberCurrentWindow(req.pathValue("id")));
  });
  router.handle("DELETE /local/v1/window-layout/memory/{id}", [&api](Request& req, ResponseWriter& w) {
    // Success carries nothing to send, so the fixed reply is written instead, and the error has to
    // be answered separately.
    auto r = forgetWindowMemory(*api.store, req.pathValue("id"));
    if (!r) return writeError(w, r.error());
    respond(w, Result<deletedReply>(deletedReply{}));
  });

  router.handle("GET /local/v1/window-layout/preferences",
                [&api](Request&, ResponseWriter& w) { respond(w, windowLayoutPreferences(*api.store)); });
  router.handle("PUT /local/v1/window-layout/preferences", [&api](Request& req, ResponseWriter& w) {
    WindowLayoutPreferences b;
    if (auto r = bodyLimited(req, b, 65536); !r) return writeError(w, r.error());
    respond(w, putWindowLayoutPreferences(*api.store, b.mode, b.displayId, b.diagonalStep, b.order,
                                          b.shortcutsEnabled, b.autoShortcut, b.savedShortcut, b.updatedAt));
  });

  // Yields the paths ending in /grid, /diagonal and /auto. A name added here also reaches
  // arrangeWindows unchanged, which then has to know it.
  for (const char* mode : {"grid", "diagonal", "auto"}) registerArrangement(router, api, mode);
}

}  // namespace halvestra::api
