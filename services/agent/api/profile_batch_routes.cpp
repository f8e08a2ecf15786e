/*
 * Serves the preview, creation, listing, reading, cancelling and resuming of profile batches.
 * Creating and resuming take two steps: the batch is first written through the store, then handed
 * by id to the batch service to launch. An error in the first step ends the request before
 * anything is launched. The bodies that carry a TOTP secret are paired with a guard that
 * overwrites it when the handler ends.
 */
#include "api/profile_batch_routes.h"

#include <optional>
#include <string>
#include <vector>

#include "api/admission.h"
#include "internal/base/secure_buffer.h"
#include "profiles/creation_batches.h"
#include "profiles/profile_batch_service.h"
#include "runtime/manager.h"

namespace halvestra::api {
namespace {

// The request secret is held only as long as the request runs.
struct WipeText {
  // A reference, not a copy: the guard is set up before the body is decoded and must see the text
  // that decoding puts there.
  std::string& text;
  ~WipeText() {
    if (!text.empty()) secureWipe(text.data(), text.size());
  }
};

}  // namespace

void registerProfileBatchRoutes(Router& router, const API& api) {
  router.handle("POST /local/v1/profile-batches/preview", [&api](Request& req, ResponseWriter& w) {
    BatchPreviewRequest b;
    // Declared after b, so it is destroyed first, while the string still exists. This holds on the
    // error return too.
    WipeText wipe{b.totpSecret};
    if (auto r = bodyLimited(req, b, kProfileBatchBodyLimit); !r) return writeError(w, r.error());
    // A client that leaves out checkDuplicates gets the check.
    respond(w, previewProfileBatchWithOptions(*api.store, b.rows, b.totpSecret, b.checkDuplicates.value_or(true)));
  });

  router.handle("POST /local/v1/profile-batches", [&api](Request& req, ResponseWriter& w) {
    BatchCreateRequest b;
    WipeText wipe{b.totpSecret};
    if (auto r = bodyLimited(req, b, kProfileBatchBodyLimit); !r) return writeError(w, r.error());
    auto created = createProfileBatch(*api.store, b.requestKey, b.rows, b.totpSecret);
    if (!created) return writeError(w, created.error());
    // When this flag is false, the batch is answered without a launch.
    if (created->second) {
      // The batch is stored either way; a launch refused at shutdown is the answer.
      if (auto r = api.profileBatches->launchProfileBatch(created->first.id); !r) return writeError(w, r.error());
    }
    // Moved only here, because the launch above still reads the id.
    respondCreated(w, Result<ProfileBatch>(std::move(created->first)));
  });

  router.handle("GET /local/v1/profile-batches", [&api](Request&, ResponseWriter& w) {
    respond(w, listProfileBatches(*api.store));
  });

  router.handle("GET /local/v1/profile-batches/{id}", [&api](Request& req, ResponseWriter& w) {
    // Polled while the batch runs: the reply is written straight from the rows read.
    auto batch = getProfileBatchJson(*api.store, req.pathValue("id"));
    if (!batch) return writeError(w, batch.error());
    writeDataText(w, 200, *batch);
  });

  router.handle("POST /local/v1/profile-batches/{id}/cancel", [&api](Request& req, ResponseWriter& w) {
    respond(w, cancelProfileBatch(*api.store, req.pathValue("id")));
  });

  router.handle("POST /local/v1/profile-batches/{id}/resume", [&api](Request& req, ResponseWriter& w) {
    auto resumed = resumeProfileBatch(*api.store, req.pathValue("id"));
    if (!resumed) return writeError(w, resumed.error());
    if (auto r = api.profileBatches->launchProfileBatch(resumed->id); !r) return writeError(w, r.error());
    respond(w, resumed);
  });
}

}  // namespace halvestra::api
