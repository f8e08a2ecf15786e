/*
 * Maps the five group requests onto store functions. Creating and changing share one input type
 * and one save function, and differ in the identifier passed and in how the result is answered. A
 * body that cannot be read ends the request before the store is touched.
 */
#include "api/group_routes.h"

#include "core/group_detail.h"
#include "core/groups.h"
#include "core/records.h"
#include "core/store.h"

namespace halvestra::api {
namespace {

struct OkReply {
  bool ok = true;
  template <class F>
  void fields(F&& f) {
    f("ok", ok);
  }
};

}  // namespace

void registerGroupRoutes(Router& router, const API& api) {
  router.handle("GET /local/v1/groups",
                [&api](Request&, ResponseWriter& w) { respond(w, listGroups(*api.store)); });
  router.handle("GET /local/v1/groups/{id}", [&api](Request& req, ResponseWriter& w) {
    respond(w, getGroupDetail(*api.store, req.pathValue("id")));
  });
  router.handle("POST /local/v1/groups", [&api](Request& req, ResponseWriter& w) {
    GroupInput in;
    if (auto r = body(req, in); !r) return writeError(w, r.error());
    // The empty identifier marks a new group; the PUT route passes the one from its path instead.
    respondCreated(w, saveGroup(*api.store, "", std::move(in)));
  });
  router.handle("PUT /local/v1/groups/{id}", [&api](Request& req, ResponseWriter& w) {
    GroupInput in;
    if (auto r = body(req, in); !r) return writeError(w, r.error());
    respond(w, saveGroup(*api.store, req.pathValue("id"), std::move(in)));
  });
  router.handle("DELETE /local/v1/groups/{id}", [&api](Request& req, ResponseWriter& w) {
    auto r = deleteGroup(*api.store, req.pathValue("id"));
    if (!r) return writeError(w, r.error());
    // A successful delete answers with a fixed object whose "ok" is true.
    respond(w, Result<OkReply>(OkReply{}));
  });
}

}  // namespace halvestra::api
