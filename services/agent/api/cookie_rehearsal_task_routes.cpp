/*
 * Serves two rehearsal families, JSON v2 and persistent cookies, with the same four routes each.
 * One registration function builds both from a small record of kind, base path and unavailable
 * error. Each handler sits behind a guard that checks availability, query and body presence before
 * it runs. The families part ways at create: a v2 body is parsed and made canonical here, while a
 * persistent body goes to the service as text.
 */
#include "api/cookie_rehearsal_task_routes.h"

#include "api/cookie_list_query.h"
#include "api/media_type.h"
#include "cookies/documents/cookie_records.h"
#include "cookies/documents/cookie_v2_document.h"
#include "cookies/rehearsal/cookie_rehearsal_service.h"
#include "cookies/rehearsal/rehearsal_task_service.h"
#include "core/ids.h"
#include "core/strict_json.h"

namespace halvestra::api {

namespace {

constexpr size_t kCreateLimit = 1048576;
constexpr std::string_view kRequestMembers[] = {"profileId",          "requestKey", "expectedUpdatedAt",
                                                "expectedBrowserVersion", "expectedCookieSHA256", "confirm",
                                                "source"};

// The bytes are overwritten before the clear, since clearing alone would only reset the length and
// could leave them in memory.
void wipeBody(Request& req) {
  wipeText(req.bodyBytes);
  req.bodyBytes.clear();
}

// A media type of exactly application/json with no charset or charset utf-8.
bool createMediaType(const Request& req) { return jsonMediaTypeUtf8(req.header("Content-Type")); }

// The base is a view, so it must point at text that outlives the record; both callers below pass
// literals.
struct family {
  rehearsalFamilyKind kind;
  std::string_view base;
  apiError unsupported;
};

// Every answer of the family stays out of caches; only the list route takes query text, and
// only the create route a body.
Handler guarded(bool queryAllowed, bool bodyAllowed, const family& fam, Handler handler) {
  // Everything is captured by value because the returned handler outlives this call and its
  // arguments.
  return [=, handler = std::move(handler)](Request& req, ResponseWriter& w) {
    w.setHeader("Pragma", "no-cache");
    if (!cookieRehearsalAvailable()) {
      wipeBody(req);
      return writeError(w, Error::fromApi(fam.unsupported));
    }
    // This refuses a bare "?" on the list route too, where other query text is allowed.
    const bool bareQuestion = req.target.ends_with("?") && req.rawQuery.empty();
    if (bareQuestion || (!queryAllowed && req.target.find('?') != std::string::npos)) {
      wipeBody(req);
      return writeError(w, Error::fromApi(bad("排演接口查询参数无效")));
    }
    if (!bodyAllowed) {
      auto body = req.body();
      // The verdict is taken before wipeBody clears the bytes it rests on. A body that is
      // unreadable or over the limit counts as not empty.
      const bool empty = body && !req.bodyOverLimit && body->empty();
      wipeBody(req);
      if (!empty) return writeError(w, Error::fromApi(bad("排演查询或取消不能包含请求体")));
    }
    handler(req, w);
  };
}

// The JSON v2 create body: the request key and the canonical input (reference time 0).
Result<std::pair<std::string, cookieRehearsalV2Input>> cookieRehearsalV2Body(Request& req) {
  auto body = req.body();
  // The work sits in a lambda so that its many returns all lead to the single wipe of the request
  // after it.
  auto read = [&]() -> Result<std::pair<std::string, cookieRehearsalV2Input>> {
    if (!body || req.bodyOverLimit || body->size() > kCreateLimit) return fail(cookieRehearsalV2Invalid());
    // This check works on the raw text and the list of member names, before a tree is built from
    // it.
    if (!cookieTaskV2JSONValid(*body, kCreateLimit, kRequestMembers)) return fail(cookieRehearsalV2Invalid());
    auto parsed = json::parse(*body);
    if (!parsed) return fail(cookieRehearsalV2Invalid());
    std::string key;
    cookieRehearsalV2Input input;
    json::Value rest = json::Value::object();
    // Stays false when no source member turns up, so such a body cannot get past the decode step.
    bool strictSource = false;
    for (auto& [name, value] : parsed->members()) {
      // The key is returned beside the input and kept out of the rest. A value that is not a
      // string leaves the key empty, to be judged by isID below.
      if (name == "requestKey") {
        if (value.isString()) key = value.asString();
        continue;
      }
      if (name == "source") {
        // The document's own strict reader: exact member names at every level, not merely
        // names that decode.
        std::string text = json::write(value);
        // Only the verdict of this read is kept. Its records are wiped at once, and the input is
        // decoded separately from the rest.
        auto read = parseCookieNativeV2Source(text, 0);
        wipeText(text);
        strictSource = read.has_value();
        if (read) {
          for (auto& c : *read) c.Record.wipe();
        }
      }
      rest.set(name, std::move(value));
    }
    // The values have been moved into the second tree, but both trees are wiped, each as soon as
    // it has served.
    wipeJson(*parsed);
    const bool decoded = strictSource && json::decodeInto(rest, input).has_value();
    wipeJson(rest);
    if (!decoded || !isID(key)) {
      // A failed decode may have filled part of the input, so it is wiped before the refusal as
      // well.
      input.wipe();
      return fail(cookieRehearsalV2Invalid());
    }
    auto canonical = canonicalCookieRehearsalV2Input(0, input);
    input.wipe();
    if (!canonical) return fail(canonical.error());
    // Only the canonical input is returned, so its serialized bytes are wiped here.
    wipeText(canonical->bytes);
    return std::make_pair(key, std::move(canonical->input));
  };
  auto out = read();
  wipeBody(req);
  return out;
}

json::Value views(const std::vector<rehearsalPublicJob>& jobs) {
  json::Value list = json::Value::array();
  for (const auto& j : jobs) list.push(json::toValue(j));
  return list;
}

void registerFamily(Router& router, const API& a, const family& fam) {
  const std::string base(fam.base);
  // The handlers copy this pointer, so they do not depend on the reference parameter, but the API
  // object itself must outlive the router.
  const API* api = &a;
  router.handle("POST " + base, guarded(false, true, fam, [api, fam](Request& req, ResponseWriter& w) {
    if (!createMediaType(req)) {
      wipeBody(req);
      return writeError(w, Error::fromApi(apiError{415, "unsupported_media_type", "排演请求需要UTF-8 application/json"}));
    }
    // A placeholder error: each branch below either replaces it or returns.
    Result<rehearsalPublicJob> job = fail(std::string("unset"));
    if (fam.kind == rehearsalFamilyKind::cookieV2) {
      auto request = cookieRehearsalV2Body(req);
      if (!request) return writeError(w, request.error());
      job = api->cookieRehearsalTasks->submitPublicCookieRehearsalV2(request->first, request->second);
      // Wiped once the submit call is over, whether or not it gave a job.
      request->second.wipe();
    } else {
      auto body = req.body();
      if (!body || req.bodyOverLimit || body->size() > kCreateLimit) {
        wipeBody(req);
        return writeError(w, Error::fromApi(bad("排演请求无法读取")));
      }
      // The service reads the request's body, so the wipe has to wait until this call has
      // returned; it comes at the end of the handler.
      job = api->cookieRehearsalTasks->submitPublicPersistentRehearsalBody(*body);
    }
    if (!job) {
      writeError(w, job.error());
    } else {
      writeData(w, 202, json::toValue(*job));
    }
    wipeBody(req);
  }));
  router.handle("GET " + base, guarded(true, false, fam, [api, fam](Request& req, ResponseWriter& w) {
    auto query = cookieImportListQuery(req.rawQuery);
    // The parser's message is replaced, so limit=0 and a malformed profileId both get this
    // family's one answer.
    if (!query) return writeError(w, Error::fromApi(bad("排演查询环境或数量无效")));
    auto list = api->cookieRehearsalTasks->listPublicTasks(fam.kind, query->profileId, query->limit);
    if (!list) return writeError(w, list.error());
    writeData(w, 200, views(*list));
  }));
  router.handle("GET " + base + "/{id}", guarded(false, false, fam, [api, fam](Request& req, ResponseWriter& w) {
    // The kind travels with the id here and in cancel, so the service is told which family the
    // route belongs to.
    auto job = api->cookieRehearsalTasks->getPublicTask(fam.kind, req.pathValue("id"));
    if (!job) return writeError(w, job.error());
    writeData(w, 200, json::toValue(*job));
  }));
  router.handle("POST " + base + "/{id}/cancel", guarded(false, false, fam, [api, fam](Request& req, ResponseWriter& w) {
    auto job = api->cookieRehearsalTasks->cancelPublicTask(fam.kind, req.pathValue("id"));
    if (!job) return writeError(w, job.error());
    writeData(w, 200, json::toValue(*job));
  }));
}

}  // namespace

void registerCookieRehearsalV2Routes(Router& router, const API& api) {
  registerFamily(router, api,
                 {rehearsalFamilyKind::cookieV2, "/local/v1/cookie-json-v2-rehearsal-jobs",
                  apiError{422, "cookie_rehearsal_v2_unsupported", "Cookie JSON v2排演需要Windows受管浏览器"}});
}

void registerPersistentRehearsalRoutes(Router& router, const API& api) {
  registerFamily(router, api,
                 {rehearsalFamilyKind::persistent, "/local/v1/cookie-persistent-rehearsal-jobs",
                  apiError{422, "persistent_cookie_rehearsal_unsupported", "持久扩展Cookie排演需要Windows受管浏览器"}});
}

}  // namespace halvestra::api
