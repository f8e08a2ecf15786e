/*
 * Binds the tag endpoints to the store's tag functions, except the bulk relation change, which
 * goes through the manager. A handler that takes a body decodes it first under one shared limit
 * and answers with the decoding error if that fails, so such a request changes nothing. The
 * handlers capture the API by reference, so it has to outlive the router.
 */
#include "api/tag_routes.h"

#include <string>
#include <vector>

#include "core/tags.h"
#include "runtime/manager.h"

namespace halvestra::api {
namespace {

constexpr size_t tagBodyLimit = 65536;

struct DeleteTagBody {
  std::string expectedUpdatedAt;

  template <class F>
  void fields(F&& f) {
    f("expectedUpdatedAt", expectedUpdatedAt);
  }
};

struct ReorderTagsBody {
  std::vector<std::string> ids;

  template <class F>
  void fields(F&& f) {
    f("ids", ids);
  }
};

// A Result<void> has no value to serialise, so success is answered with 200 and {"ok": true} as
// the data.
void respondOk(ResponseWriter& w, const Result<void>& r) {
  if (!r) return writeError(w, r.error());
  json::Value reply = json::Value::object();
  reply.set("ok", true);
  writeData(w, 200, reply);
}

}  // namespace

void registerTagRoutes(Router& router, const API& api) {
  router.handle("GET /local/v1/tags", [&api](Request&, ResponseWriter& w) { respond(w, listTags(*api.store)); });
  router.handle("POST /local/v1/tags", [&api](Request& req, ResponseWriter& w) {
    TagInput in;
    if (auto r = bodyLimited(req, in, tagBodyLimit); !r) return writeError(w, r.error());
    // The empty id and empty timestamp take the place of what PUT passes to the same saveTag, so
    // an expectedUpdatedAt sent with a create is decoded but ignored.
    respondCreated(w, saveTag(*api.store, "", in.name, ""));
  });
  router.handle("PUT /local/v1/tags/{id}", [&api](Request& req, ResponseWriter& w) {
    TagInput in;
    if (auto r = bodyLimited(req, in, tagBodyLimit); !r) return writeError(w, r.error());
    respond(w, saveTag(*api.store, req.pathValue("id"), in.name, in.expectedUpdatedAt));
  });
  router.handle("DELETE /local/v1/tags/{id}", [&api](Request& req, ResponseWriter& w) {
    DeleteTagBody in;
    if (auto r = bodyLimited(req, in, tagBodyLimit); !r) return writeError(w, r.error());
    respondOk(w, deleteTag(*api.store, req.pathValue("id"), in.expectedUpdatedAt));
  });
  router.handle("POST /local/v1/tags/reorder", [&api](Request& req, ResponseWriter& w) {
    ReorderTagsBody in;
    if (auto r = bodyLimited(req, in, tagBodyLimit); !r) return writeError(w, r.error());
    respondOk(w, reorderTags(*api.store, in.ids));
  });
  router.handle("POST /local/v1/tags/{id}/relations", [&api](Request& req, ResponseWriter& w) {
    TagRelationRequest in;
    if (auto r = bodyLimited(req, in, tagBodyLimit); !r) return writeError(w, r.error());
    auto changed = api.manager->changeTagRelations(req.pathValue("id"), in.action, in.rows);
    if (!changed) return writeError(w, changed.error());
    json::Value reply = json::Value::object();
    reply.set("changed", *changed);
    writeData(w, 200, reply);
  });
}

}  // namespace halvestra::api
