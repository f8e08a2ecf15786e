// Version 2 cookie imports: /local/v1/cookie-json-v2-import-jobs with create, list, read one and
// cancel, serving only the rows the local API created.
#pragma once

#include "api/api.h"
#include "api/router.h"
#include "cookies/documents/cookie_task_v2.h"
#include "cookies/staging/cookie_staging.h"

namespace halvestra::api {

// The create body: UTF-8 JSON of at most 1 MiB, then the version 2 task input's own rules at
// time 0. The body bytes are wiped on every path.
Result<cookieTaskV2Input> cookieImportV2Body(Request& req);
// The public view of a version 2 row.
json::Value cookieJSONV2ImportJob(const cookieImportJob& job);
void registerCookieImportV2Routes(Router& router, const API& api);

}  // namespace halvestra::api
