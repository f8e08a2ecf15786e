/*
 * Serves profile change batches, from preview to resume. Creation runs the same preview as the
 * preview route, stores the batch together with that result, and then launches it if the store's
 * answer asks for it. Creation and resumption both end in one helper that joins the launch to the
 * stored batch, so a failed launch is reported the same way on both routes.
 */
#include "api/profile_change_batch_routes.h"

#include <string>
#include <vector>

#include "api/admission.h"
#include "core/tags.h"
#include "profiles/change_batches.h"
#include "profiles/profile_batch_service.h"
#include "runtime/manager.h"

namespace halvestra::api {
namespace {

struct PreviewBody {
  std::vector<ProfileChangeRow> rows;
  ProfileChangePatch patch;

  // Hands each member to the visitor under its JSON name; a member left out of this list would not
  // be reached.
  template <class F>
  void fields(F&& f) {
    f("rows", rows);
    f("patch", patch);
  }
};

struct CreateBody {
  std::string requestKey;
  std::vector<ProfileChangeRow> rows;
  ProfileChangePatch patch;

  template <class F>
  void fields(F&& f) {
    f("requestKey", requestKey);
    f("rows", rows);
    f("patch", patch);
  }
};

// The stored or re-queued batch, unless its launch failed: then the launch's error answers,
// although the batch is already in the database.
Result<ProfileChangeBatch> launched(const API& api, Result<ProfileChangeBatch> batch, bool launch) {
  // An error passes through untouched, so a caller may hand over a store result without checking
  // it first. Resume relies on this: a batch that could not be resumed never reaches the launch.
  if (!batch || !launch) return batch;
  if (auto r = api.profileBatches->launchProfileChangeBatch(batch->id); !r) return fail(r.error());
  return batch;
}

}  // namespace

void registerProfileChangeBatchRoutes(Router& router, const API& api) {
  router.handle("POST /local/v1/profile-changes/preview", [&api](Request& req, ResponseWriter& w) {
    PreviewBody b;
    if (auto r = bodyLimited(req, b, kProfileBatchBodyLimit); !r) return writeError(w, r.error());
    respond(w, previewProfileChanges(*api.manager, b.rows, b.patch));
  });

  router.handle("POST /local/v1/profile-changes", [&api](Request& req, ResponseWriter& w) {
    CreateBody b;
    if (auto r = bodyLimited(req, b, kProfileBatchBodyLimit); !r) return writeError(w, r.error());
    // The preview takes and releases the manager's mutex; the batch is stored without it.
    auto preview = previewProfileChanges(*api.manager, b.rows, b.patch);
    // A preview that fails as a whole stops the request here, before anything is stored.
    if (!preview) return writeError(w, preview.error());
    // The preview computed just above goes into the batch. The request body has no member for one,
    // so a client cannot supply its own.
    auto created = createProfileChangeBatch(*api.store, b.requestKey, b.rows, b.patch, *preview);
    if (!created) return writeError(w, created.error());
    respondCreated(w, launched(api, std::move(created->batch), created->launch));
  });

  router.handle("GET /local/v1/profile-changes", [&api](Request&, ResponseWriter& w) {
    respond(w, listProfileChangeBatches(*api.store));
  });

  router.handle("GET /local/v1/profile-changes/{id}", [&api](Request& req, ResponseWriter& w) {
    respond(w, getProfileChangeBatch(*api.store, req.pathValue("id")));
  });

  router.handle("POST /local/v1/profile-changes/{id}/cancel", [&api](Request& req, ResponseWriter& w) {
    respond(w, cancelProfileChangeBatch(*api.store, req.pathValue("id")));
  });

  router.handle("POST /local/v1/profile-changes/{id}/resume", [&api](Request& req, ResponseWriter& w) {
    // Passes true because a resumed batch is to be launched each time, whereas creation follows
    // the flag it got from the store.
    respond(w, launched(api, resumeProfileChangeBatch(*api.store, req.pathValue("id")), true));
  });
}

}  // namespace halvestra::api
