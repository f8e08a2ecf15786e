// Version 1 cookie imports: two route families, one per conflict policy, each with create, list,
// read one and cancel.
#pragma once

#include "api/api.h"
#include "api/router.h"
#include "cookies/import/cookie_import_store.h"
#include "internal/base/json.h"

namespace halvestra::api {

// /local/v1/cookie-import-jobs ("reject") and /local/v1/cookie-import-skip-jobs
// ("skip_existing"): POST and GET on the base, GET …/{id}, POST …/{id}/cancel.
void registerCookieImportRoutes(Router& router, const API& api);

// The members every cookie import job view begins with, in their order, `beforeSnapshotId`
// being the backup the job's version keeps.
json::Value cookieImportJobLeadingView(const cookieImportJob& j, const std::string& beforeSnapshotId);

}  // namespace halvestra::api
