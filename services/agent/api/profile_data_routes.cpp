/*
 * Serves snapshot jobs, the snapshots of a profile and its data inventory. Job submission,
 * snapshot reads and the inventory go through the profile data service, while the job list and
 * single jobs are read directly from the store. Submitting answers with the job itself, which the
 * client can then read again by id.
 */
#include "api/profile_data_routes.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "profiledata/data_inventory.h"
#include "profiledata/profile_data_service.h"
#include "profiledata/snapshot.h"
#include "profiledata/snapshot_jobs.h"
#include "runtime/manager.h"

namespace halvestra::api {
namespace {

// An integer query value; anything unreadable counts as 0.
int64_t queryInteger(const std::string& text) {
  std::string_view v = text;
  // std::from_chars takes a minus sign but no plus sign, so one leading plus is dropped first:
  // "+20" gives 20.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be used up: "20x" stops after 20 and gives 0, as do an empty text and a
  // number beyond 64 bits.
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return 0;
  return n;
}

}  // namespace

void registerProfileDataRoutes(Router& router, const API& api) {
  router.handle("POST /local/v1/snapshot-jobs", [&api](Request& req, ResponseWriter& w) {
    SnapshotJobRequest b;
    if (auto r = bodyLimited(req, b, 65536); !r) return writeError(w, r.error());
    auto job = api.profileData->submitSnapshotJob(b.kind, b.profileId, b.targetSnapshotId, b.requestKey);
    if (!job) return writeError(w, job.error());
    writeData(w, 202, json::toValue(*job));
  });

  router.handle("GET /local/v1/snapshot-jobs", [&api](Request& req, ResponseWriter& w) {
    respond(w, listSnapshotJobs(*api.store, req.query("profileId"), queryInteger(req.query("limit"))));
  });

  router.handle("GET /local/v1/snapshot-jobs/{id}", [&api](Request& req, ResponseWriter& w) {
    respond(w, getSnapshotJob(*api.store, req.pathValue("id")));
  });

  router.handle("GET /local/v1/profiles/{id}/snapshots", [&api](Request& req, ResponseWriter& w) {
    respond(w, api.profileData->listProfileSnapshots(req.pathValue("id")));
  });

  router.handle("GET /local/v1/profiles/{id}/snapshots/{snapshotId}/preview", [&api](Request& req, ResponseWriter& w) {
    // This call also receives the request's context, so the preview can notice that the request
    // has ended.
    respond(w, api.profileData->previewProfileSnapshot(req.ctx, req.pathValue("id"), req.pathValue("snapshotId")));
  });

  router.handle("GET /local/v1/profiles/{id}/data-inventory", [&api](Request& req, ResponseWriter& w) {
    respond(w, api.profileData->inspectProfileData(req.pathValue("id")));
  });
}

}  // namespace halvestra::api
