/*
 * Registers the cookie import job routes and decodes the body that creates a job. One function
 * builds the create, list, read and cancel routes from a routeSet, which supplies the path, the
 * service methods, the JSON view and whether the platform is checked. It runs for the plain import
 * and for the import that skips conflicts, and the V2 routes are then added to the same router.
 * Cookie records are wiped on failure while decoding, and by the create handler once the service
 * has returned.
 */
#include "api/cookie_import_routes.h"

#include "api/cookie_import_v2_routes.h"

#include <string>
#include <vector>

#include "api/cookie_list_query.h"
#include "api/media_type.h"
#include "cookies/import/cookie_import_service.h"
#include "core/ids.h"
#include "core/strict_json.h"

namespace halvestra::api {

namespace {

Error refused(int status, std::string code, std::string message) {
  return Error::fromApi(apiError{status, std::move(code), std::move(message)});
}

// Either sign is enough: a bare "?" leaves rawQuery empty but still shows up in the target.
bool queryGiven(const Request& req) { return !req.rawQuery.empty() || req.target.find('?') != std::string::npos; }

Error queryRefused() { return refused(400, "invalid_input", "此 Cookie 导入接口不接受查询参数"); }

// The search resumes behind the inserted text, so a replacement that contains from is not replaced
// again. from must not be empty, or the loop would never end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Covers the cookie records only; the profile ID, request key and other members stay readable.
void wipeInput(cookieRehearsalInput& input) {
  for (cookieInputRecord& r : input.source.cookies) r.wipe();
}

}  // namespace

// The create body: the JSON media type, at most 1 MiB, strict JSON with exactly the seven
// members, the document's own members exact, then the request rules with the import's words.
Result<cookieRehearsalInput> cookieImportBody(const Request& req) {
  if (!jsonMediaTypeUtf8(req.header("Content-Type"))) {
    return fail(refused(415, "unsupported_media_type", "Cookie 导入请求需要 UTF-8 application/json"));
  }
  auto body = req.body();
  // Exactly 1048576 bytes are still accepted.
  if (!body || body->size() > 1048576) {
    return fail(refused(400, "invalid_input", "Cookie 导入请求体无效或超过 1 MiB"));
  }
  // Every decoding failure below gives this same answer, without telling the client which check
  // failed.
  const Error invalid = refused(400, "invalid_input", "Cookie 导入 JSON 字段无效，不能重复、缺失或包含额外字段");
  cookieRehearsalInput input;
  const std::string_view text = *body;
  // These checks work on the raw text and stop at the first failure, so input is filled only from
  // a text that passed all three.
  bool decoded = cookieImportLosslessJSON(text) && cookieImportUniqueJSON(text) &&
                 exactCookieJSON(text, {"profileId", "requestKey", "expectedUpdatedAt", "expectedBrowserVersion",
                                        "expectedCookieSHA256", "confirm", "source"});
  if (decoded) {
    auto parsed = json::parse(text);
    decoded = parsed && json::decodeInto(*parsed, input).has_value();
    if (decoded) {
      // The source is decoded a second time by the document decoder, whose result replaces what
      // decodeInto stored. A missing source becomes a failed result and ends like any other
      // decoding error.
      const json::Value* source = parsed->find("source");
      auto document = source ? decodeCookieInputDocument(*source) : Result<cookieInputDocument>(fail("no source"));
      decoded = document.has_value();
      if (decoded) {
        // The records from the first decoding are wiped before the move, because the assignment
        // would drop them with their contents intact.
        wipeInput(input);
        input.source = std::move(*document);
      }
    }
    // Runs for success and failure alike, and only here, since source points into this tree until
    // the document is decoded.
    if (parsed) wipeJson(*parsed);
  }
  // The request bytes are the server's; what was copied out of them is wiped here on failure.
  if (!decoded) {
    wipeInput(input);
    return fail(invalid);
  }
  // The check is shared with the rehearsal, so its messages speak of "排演"; they are reworded to
  // "导入" for this route. An error that carries no apiError is passed on unchanged.
  if (auto valid = validateCookieRehearsal(0, input); !valid) {
    wipeInput(input);
    const apiError* a = findApiError(valid.error());
    if (!a) return fail(valid.error());
    apiError renamed = *a;
    replaceAll(renamed.Message, "排演", "导入");
    return fail(Error::fromApi(renamed));
  }
  // From here the caller owns the cookie records and has to wipe them after use.
  return input;
}

// Builds the members that the job views start with. The snapshot ID is a separate argument, so a
// caller can show a different one from the job's own. An unfinished job gets finishedAt as null,
// not as a missing member.
json::Value cookieImportJobLeadingView(const cookieImportJob& j, const std::string& beforeSnapshotId) {
  json::Value v = json::Value::object();
  v.set("id", j.id);
  v.set("requestKey", j.requestKey);
  v.set("profileId", j.profileId);
  v.set("cookieCount", j.cookieCount);
  v.set("state", j.state);
  v.set("stage", j.stage);
  v.set("createdAt", j.createdAt);
  v.set("updatedAt", j.updatedAt);
  v.set("finishedAt", j.finishedAt ? json::Value(*j.finishedAt) : json::Value());
  v.set("beforeSnapshotId", beforeSnapshotId);
  v.set("committed", j.committed);
  v.set("rolledBack", j.rolledBack);
  v.set("cleanupPending", j.cleanupPending);
  v.set("auditPending", j.auditPending);
  v.set("errorCode", j.errorCode);
  v.set("errorMessage", j.errorMessage);
  return v;
}

namespace {

using jobView = json::Value (*)(const cookieImportJob&);

json::Value plainView(const cookieImportJob& j) { return cookieImportJobLeadingView(j, j.beforeSnapshotId); }

// Adds to the plain view and changes none of its members, so a client that reads plain jobs finds
// the same names here.
json::Value skipView(const cookieImportJob& j) {
  json::Value v = plainView(j);
  v.set("conflictPolicy", j.conflictPolicy);
  v.set("planReady", j.planReady);
  v.set("candidateCount", j.candidateCount);
  v.set("skippedCount", j.skippedCount);
  v.set("importedCount", j.importedCount);
  v.set("noOp", j.noOp);
  return v;
}

// The method pointers let one set of handlers serve different service calls; all of them are
// called on api.cookieImports.
struct routeSet {
  std::string base;
  Result<cookieImportJob> (CookieImportService::*create)(const cookieRehearsalInput&);
  Result<std::vector<cookieImportJob>> (CookieImportService::*list)(const std::string&, int64_t);
  Result<cookieImportJob> (CookieImportService::*read)(const std::string&);
  Result<cookieImportJob> (CookieImportService::*cancel)(const std::string&);
  jobView view;
  bool platformCheck;
};

void registerCookieImportRouteSet(Router& router, const API& api, const routeSet& set) {
  // Writes the 422 reply itself when it returns false, so handlers just return. With platformCheck
  // off it lets every request through.
  auto available = [check = set.platformCheck](ResponseWriter& w) {
    if (!check || cookieImportAvailable()) return true;
    writeError(w, refused(422, "cookie_import_unsupported", "Cookie 导入需要 Windows"));
    return false;
  };
  // The handlers copy set, as the callers pass a temporary that is gone after registration. api is
  // held by reference and must outlive the router.
  router.handle("POST " + set.base, [&api, set, available](Request& req, ResponseWriter& w) {
    if (!available(w)) return;
    if (queryGiven(req)) return writeError(w, queryRefused());
    auto input = cookieImportBody(req);
    // Done before the result is looked at, so the request bytes are wiped for a refused body too.
    wipeText(req.bodyBytes);
    if (!input) return writeError(w, input.error());
    auto job = (api.cookieImports->*set.create)(*input);
    // The service has returned by now, and wiping before the error check covers both outcomes.
    wipeInput(*input);
    if (!job) return writeError(w, job.error());
    writeData(w, 202, set.view(*job));
  });
  router.handle("GET " + set.base, [&api, set, available](Request& req, ResponseWriter& w) {
    if (!available(w)) return;
    // Unlike the other three routes, this one takes a query, and the parser decides what is valid
    // in it.
    auto query = cookieImportListQuery(req.rawQuery);
    if (!query) return writeError(w, query.error());
    auto jobs = (api.cookieImports->*set.list)(query->profileId, query->limit);
    if (!jobs) return writeError(w, jobs.error());
    json::Value out = json::Value::array();
    for (const cookieImportJob& j : *jobs) out.push(set.view(j));
    writeData(w, 200, out);
  });
  router.handle("GET " + set.base + "/{id}", [&api, set, available](Request& req, ResponseWriter& w) {
    if (!available(w)) return;
    if (queryGiven(req)) return writeError(w, queryRefused());
    auto job = (api.cookieImports->*set.read)(req.pathValue("id"));
    if (!job) return writeError(w, job.error());
    writeData(w, 200, set.view(*job));
  });
  router.handle("POST " + set.base + "/{id}/cancel", [&api, set, available](Request& req, ResponseWriter& w) {
    if (!available(w)) return;
    if (queryGiven(req)) return writeError(w, queryRefused());
    const std::string id = req.pathValue("id");
    // The ID is checked before the body, so a request with both wrong is told about the ID.
    if (!isID(id)) return writeError(w, refused(400, "invalid_input", "任务 ID 无效"));
    auto body = req.body();
    if (!body || !body->empty()) return writeError(w, refused(400, "invalid_input", "取消请求不能包含请求体"));
    auto job = (api.cookieImports->*set.cancel)(id);
    if (!job) return writeError(w, job.error());
    writeData(w, 200, set.view(*job));
  });
}

}  // namespace

// The plain set answers without a platform check at the route, while the skip set replies 422
// where import is not available.
void registerCookieImportRoutes(Router& router, const API& api) {
  registerCookieImportRouteSet(
      router, api,
      {"/local/v1/cookie-import-jobs", &CookieImportService::submitCookieImport,
       &CookieImportService::listPublicCookieImportJobs, &CookieImportService::getPublicCookieImportJob,
       &CookieImportService::cancelCookieImport, plainView, false});
  registerCookieImportRouteSet(
      router, api,
      {"/local/v1/cookie-import-skip-jobs", &CookieImportService::submitPublicCookieSkipImport,
       &CookieImportService::listPublicCookieSkipImportJobs, &CookieImportService::getPublicCookieSkipImportJob,
       &CookieImportService::cancelPublicCookieSkipImport, skipView, true});
  registerCookieImportV2Routes(router, api);
}

}  // namespace halvestra::api
