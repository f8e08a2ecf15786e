/*
 * Serves version 2 cookie import jobs over the local API: create, list, read and cancel. Each
 * handler first asks whether imports are available, then checks the query and, where the route has
 * them, the body and id, before it calls the version 2 service. A service error is written as it
 * comes, and jobs go out through one view function, so the four routes show the same members.
 */
#include "api/cookie_import_v2_routes.h"

#include <string>
#include <vector>

#include "api/cookie_import_routes.h"
#include "api/cookie_list_query.h"
#include "api/media_type.h"
#include "cookies/documents/cookie_task_v2_labels.h"
#include "cookies/import/cookie_import_service.h"
#include "core/ids.h"

namespace halvestra::api {

namespace {

Error refused(int status, std::string code, std::string message) {
  return Error::fromApi(apiError{status, std::move(code), std::move(message)});
}

// A bare "?" leaves rawQuery empty, so the target is searched as well.
bool queryGiven(const Request& req) { return !req.rawQuery.empty() || req.target.find('?') != std::string::npos; }

Error queryRefused() { return refused(400, "invalid_input", "此 Cookie 导入接口不接受查询参数"); }

}  // namespace

Result<cookieTaskV2Input> cookieImportV2Body(Request& req) {
  // Declared before the first return, so its destructor wipes the request bytes on each exit, the
  // 415 included, and only after the parser below is done with them.
  struct WipeBody {
    Request& req;
    ~WipeBody() { wipeText(req.bodyBytes); }
  } wipe{req};
  if (!jsonMediaTypeUtf8(req.header("Content-Type"))) {
    return fail(refused(415, "unsupported_media_type", "Cookie 导入请求需要 UTF-8 application/json"));
  }
  auto body = req.body();
  // Exactly 1048576 bytes (1024 * 1024) still pass.
  if (!body || body->size() > 1048576) return fail(refused(400, "invalid_input", "Cookie 导入请求体无效或超过 1 MiB"));
  auto input = parseCookieTaskV2Input(*body, 0);
  // The parser's own error is dropped for a general one, so the answer does not tell which rule
  // failed.
  if (!input) return fail(cookieTaskV2Error());
  return input;
}

json::Value cookieJSONV2ImportJob(const cookieImportJob& j) {
  // Version 2 rows keep their backup in their own column.
  json::Value v = cookieImportJobLeadingView(j, j.backupSnapshotId);
  v.set("conflictPolicy", j.conflictPolicy);
  v.set("planReady", j.planReady);
  v.set("candidateCount", j.candidateCount);
  v.set("skippedCount", j.skippedCount);
  v.set("importedCount", j.importedCount);
  v.set("noOp", j.noOp);
  v.set("inputVersion", int64_t{2});
  return v;
}

void registerCookieImportV2Routes(Router& router, const API& api) {
  const std::string base = "/local/v1/cookie-json-v2-import-jobs";
  // Writes the 422 itself, so a handler that gets false must return without writing again. The
  // handlers hold copies of this lambda because they outlive the function.
  auto available = [](ResponseWriter& w) {
    if (cookieImportAvailable()) return true;
    writeError(w, refused(422, "cookie_import_unsupported", "Cookie 导入需要 Windows"));
    return false;
  };
  // The API is captured by reference, so it has to outlive the router's handlers.
  router.handle("POST " + base, [&api, available](Request& req, ResponseWriter& w) {
    if (!available(w)) return;
    if (queryGiven(req)) return writeError(w, queryRefused());
    auto input = cookieImportV2Body(req);
    if (!input) return writeError(w, input.error());
    auto job = api.cookieImports->v2().submitCookieImportV2Scope(cookieTaskV2LocalScope, *input);
    if (!job) return writeError(w, job.error());
    writeData(w, 202, cookieJSONV2ImportJob(*job));
  });
  router.handle("GET " + base, [&api, available](Request& req, ResponseWriter& w) {
    if (!available(w)) return;
    // The list takes query text, so queryGiven is not asked here. With nothing after the "?" the
    // defaults apply: every profile, at most 50 jobs.
    auto query = cookieImportListQuery(req.rawQuery);
    if (!query) return writeError(w, query.error());
    auto jobs = api.cookieImports->v2().listPublicCookieImportV2(query->profileId, query->limit);
    if (!jobs) return writeError(w, jobs.error());
    json::Value out = json::Value::array();
    for (const cookieImportJob& j : *jobs) out.push(cookieJSONV2ImportJob(j));
    writeData(w, 200, out);
  });
  router.handle("GET " + base + "/{id}", [&api, available](Request& req, ResponseWriter& w) {
    if (!available(w)) return;
    if (queryGiven(req)) return writeError(w, queryRefused());
    auto job = api.cookieImports->v2().getPublicCookieImportV2(req.pathValue("id"));
    if (!job) return writeError(w, job.error());
    writeData(w, 200, cookieJSONV2ImportJob(*job));
  });
  router.handle("POST " + base + "/{id}/cancel", [&api, available](Request& req, ResponseWriter& w) {
    if (!available(w)) return;
    if (queryGiven(req)) return writeError(w, queryRefused());
    const std::string id = req.pathValue("id");
    // The id and the empty body are both checked before the service is asked to change the job.
    if (!isID(id)) return writeError(w, refused(400, "invalid_input", "任务 ID 无效"));
    auto body = req.body();
    // A body that cannot be read is refused like one that is not empty.
    if (!body || !body->empty()) return writeError(w, refused(400, "invalid_input", "取消请求不能包含请求体"));
    auto job = api.cookieImports->v2().cancelPublicCookieImportV2(id);
    if (!job) return writeError(w, job.error());
    writeData(w, 200, cookieJSONV2ImportJob(*job));
  });
}

}  // namespace halvestra::api
