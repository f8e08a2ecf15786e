#include "api/export_routes.h"

#include "profiles/exports.h"
#include "profiles/profile_export_service.h"
#include "runtime/manager.h"

namespace halvestra::api {
namespace {

// Both export bodies may name 1,000 profiles with their versions, which needs more than the
// default limit.
constexpr size_t kExportBodyLimit = 1048576;

}  // namespace

void registerExportRoutes(Router& router, const API& api) {
  router.handle("POST /local/v1/profile-exports", [&api](Request& req, ResponseWriter& w) {
    ProfileExportRequest b;
    if (auto r = bodyLimited(req, b, kExportBodyLimit); !r) return writeError(w, r.error());
    respond(w, api.profileExports->exportProfileConfigs(b.rows));
  });

  router.handle("POST /local/v1/profile-edit-exports", [&api](Request& req, ResponseWriter& w) {
    ProfileExportRequest b;
    if (auto r = bodyLimited(req, b, kExportBodyLimit); !r) return writeError(w, r.error());
    respond(w, api.profileExports->exportProfileEditRows(b.rows));
  });
}

}  // namespace halvestra::api
