/*
 * Serves cookie export jobs over HTTP, from a source preview through submission to a result that
 * can be consumed once. Each route is wrapped by guarded, which sets the cache headers and checks
 * the platform before the handler looks at the query, the body and the task ID. Creating a job and
 * fetching its result take the same seven-member confirmation, decoded by cookieExportBody; the
 * other routes accept no body. The two routes that take a confirmation overwrite the request bytes
 * on success and on refusal alike.
 */
#include "api/cookie_export_routes.h"

#include <algorithm>
#include <cctype>

#include "api/cookie_list_query.h"
#include "api/media_type.h"
#include "cookies/documents/cookie_records.h"
#include "cookies/export/cookie_export_service.h"
#include "core/ids.h"

namespace halvestra::api {

namespace {

// The limit is inclusive: 4096 bytes pass and 4097 are refused.
constexpr size_t kConfirmationLimit = 4096;
// The body must hold exactly these names. A name added here also needs its own text or flag call
// in cookieExportBody, or clients would have to send a member that nobody reads.
constexpr std::string_view kMembers[] = {"profileId",          "requestKey", "expectedUpdatedAt",
                                         "expectedBrowserVersion", "expectedCookieSHA256", "confirm",
                                         "confirmPlaintext"};

Error refusal(std::string message) { return Error::fromApi(bad(std::move(message))); }

// The bytes are overwritten before the string is cleared; in the other order wipeText would find
// an empty string and leave the old bytes in memory.
void wipeBody(Request& req) {
  wipeText(req.bodyBytes);
  req.bodyBytes.clear();
}

}  // namespace

// Turns the request body into a checked export input, and leaves the body wiped and empty whatever
// the outcome. It can therefore be called only once per request. Callers that refuse earlier have
// to call wipeBody themselves.
Result<cookieExportTaskInput> cookieExportBody(Request& req) {
  if (!jsonMediaTypeUtf8(req.header("Content-Type"))) {
    wipeBody(req);
    return fail(apiError{415, "unsupported_media_type", "Cookie导出确认需要UTF-8 application/json"});
  }
  auto body = req.body();
  // Decoding sits in its own lambda so that its many early returns all lead to the single wipeBody
  // after it, which must not run while the body is still being parsed.
  auto decode = [&]() -> Result<cookieExportTaskInput> {
    const Error shape = refusal("导出确认需要4KiB以内无重复字段的JSON对象");
    if (!body || req.bodyOverLimit || body->empty() || body->size() > kConfirmationLimit) return fail(shape);
    json::ParseOptions opts;
    opts.maxDepth = 16;
    // Rejecting duplicates here is what lets the member count below stand for the number of
    // different names.
    opts.uniqueNames = true;
    auto parsed = json::parse(*body, opts);
    if (!parsed) return fail(shape);
    // Wipes the parsed tree on every return from here on. The input returned at the end is
    // unaffected, because its strings were copied out of the tree.
    struct Wipe {
      json::Value& v;
      ~Wipe() { wipeJson(v); }
    } wipeParsed{*parsed};
    // Seven unique members that are all known must be the full set. With one name misspelled the
    // count is still seven, and the loop over the names catches it.
    if (!parsed->isObject() || parsed->members().size() != std::size(kMembers)) {
      return fail(refusal("导出确认字段不完整或包含未知字段"));
    }
    for (const auto& [name, value] : parsed->members()) {
      if (std::find(std::begin(kMembers), std::end(kMembers), name) == std::end(kMembers)) {
        return fail(refusal("导出确认字段不完整或包含未知字段"));
      }
    }
    // Besides refusing null values, this makes sure that find succeeds for every name, which text
    // and flag rely on when they use the pointer unchecked.
    for (std::string_view name : kMembers) {
      const json::Value* m = parsed->find(name);
      if (!m || m->isNull()) return fail(refusal("导出确认字段缺失或为null"));
    }
    cookieExportTaskInput in;
    // A wrong type only clears this flag, so all seven members are read and one message covers any
    // mismatch.
    bool typed = true;
    auto text = [&](std::string_view name, std::string& out) {
      const json::Value* m = parsed->find(name);
      if (!m->isString()) typed = false;
      else out = m->asString();
    };
    auto flag = [&](std::string_view name, bool& out) {
      const json::Value* m = parsed->find(name);
      if (!m->isBool()) typed = false;
      else out = m->asBool();
    };
    text("profileId", in.ProfileID);
    text("requestKey", in.RequestKey);
    text("expectedUpdatedAt", in.UpdatedAt);
    text("expectedBrowserVersion", in.BrowserVersion);
    text("expectedCookieSHA256", in.CookieSHA256);
    flag("confirm", in.Confirm);
    flag("confirmPlaintext", in.PlaintextConfirmed);
    if (!typed) return fail(refusal("导出确认字段类型无效"));
    // confirmPlaintext has to be true and not merely present: a body with false passes the type
    // checks and is refused here.
    if (!cookieExportInputValid(in) || !in.PlaintextConfirmed) {
      return fail(refusal("需要确认来源和明文风险；导出请求键或版本无效"));
    }
    return in;
  };
  auto out = decode();
  wipeBody(req);
  return out;
}

Result<void> cookieExportEmptyBody(Request& req) {
  auto body = req.body();
  // Emptiness is decided before the wipe, since wipeBody clears the bytes. A body that could not
  // be read or went over the limit counts as not empty.
  const bool empty = body && !req.bodyOverLimit && body->empty();
  wipeBody(req);
  if (!empty) return fail(refusal("此Cookie导出请求不能包含请求体"));
  return {};
}

namespace {

// Looks at the raw target, so a bare "?" with nothing after it counts as a query too.
bool hasQuery(const Request& req) { return req.target.find('?') != std::string::npos; }

Result<void> noQuery(const Request& req) {
  if (hasQuery(req)) return fail(refusal("此Cookie导出接口不接受查询参数"));
  return {};
}

Result<void> taskId(const Request& req) {
  if (!isID(req.pathValue("id"))) return fail(refusal("任务ID无效"));
  return {};
}

json::Value publicJob(const cookieExportJobMetadata& meta) { return json::toValue(projectCookieExportJob(meta)); }

// Every answer of the family is kept out of caches, and a platform that cannot export values
// refuses before any handler runs.
Handler guarded(std::function<void(Request&, ResponseWriter&)> handler) {
  return [handler = std::move(handler)](Request& req, ResponseWriter& w) {
    w.setHeader("Cache-Control", "no-store");
    w.setHeader("Pragma", "no-cache");
    if (!cookieExportAvailable()) {
      // The handler that would otherwise deal with the body never runs on this path.
      wipeBody(req);
      return writeError(w, Error::fromApi(cookieExportUnsupported()));
    }
    handler(req, w);
  };
}

}  // namespace

void registerCookieExportRoutes(Router& router, const API& api) {
  router.handle("GET /local/v1/profiles/{id}/cookies/json-v2-export-preview",
                guarded([&api](Request& req, ResponseWriter& w) {
                  if (auto q = noQuery(req); !q) return writeError(w, q.error());
                  if (auto e = cookieExportEmptyBody(req); !e) return writeError(w, e.error());
                  respond(w, api.cookieExports->previewCookieExportSource(req.pathValue("id")));
                }));
  router.handle("POST /local/v1/cookie-json-v2-export-jobs", guarded([&api](Request& req, ResponseWriter& w) {
                  // A refused query returns before cookieExportBody, so the body is wiped here.
                  if (auto q = noQuery(req); !q) {
                    wipeBody(req);
                    return writeError(w, q.error());
                  }
                  auto input = cookieExportBody(req);
                  if (!input) return writeError(w, input.error());
                  auto job = api.cookieExports->submitPublicCookieExport(*input);
                  if (!job) return writeError(w, job.error());
                  writeData(w, 202, publicJob(*job));
                }));
  router.handle("GET /local/v1/cookie-json-v2-export-jobs", guarded([&api](Request& req, ResponseWriter& w) {
                  // A target ending in a bare "?" has an empty rawQuery and would look like a
                  // request without parameters to the list parser, so it is refused first.
                  if (hasQuery(req) && req.rawQuery.empty()) {
                    wipeBody(req);
                    return writeError(w, refusal("导出查询参数无效"));
                  }
                  auto query = cookieImportListQuery(req.rawQuery);
                  if (!query) {
                    wipeBody(req);
                    return writeError(w, query.error());
                  }
                  if (auto e = cookieExportEmptyBody(req); !e) return writeError(w, e.error());
                  respond(w, listPublicCookieExportTasks(*api.store, query->profileId, query->limit));
                }));
  router.handle("GET /local/v1/cookie-json-v2-export-jobs/{id}", guarded([&api](Request& req, ResponseWriter& w) {
                  if (auto q = noQuery(req); !q) return writeError(w, q.error());
                  if (auto e = cookieExportEmptyBody(req); !e) return writeError(w, e.error());
                  respond(w, getPublicCookieExportTask(*api.store, req.pathValue("id")));
                }));
  router.handle("POST /local/v1/cookie-json-v2-export-jobs/{id}/cancel",
                guarded([&api](Request& req, ResponseWriter& w) {
                  if (auto q = noQuery(req); !q) return writeError(w, q.error());
                  if (auto e = cookieExportEmptyBody(req); !e) return writeError(w, e.error());
                  if (auto id = taskId(req); !id) return writeError(w, id.error());
                  // Cancelling uses the same local scope as fetching the result below.
                  auto job = api.cookieExports->requestCookieExportTaskCancelScope(req.pathValue("id"),
                                                                                   cookieExportScopeLocal);
                  if (!job) return writeError(w, job.error());
                  writeData(w, 200, publicJob(*job));
                }));
  router.handle("POST /local/v1/cookie-json-v2-export-jobs/{id}/result",
                guarded([&api](Request& req, ResponseWriter& w) {
                  if (auto q = noQuery(req); !q) {
                    wipeBody(req);
                    return writeError(w, q.error());
                  }
                  if (auto id = taskId(req); !id) {
                    wipeBody(req);
                    return writeError(w, id.error());
                  }
                  auto input = cookieExportBody(req);
                  if (!input) return writeError(w, input.error());
                  // The caller repeats the confirmation in the body, and the store gets it
                  // together with the task ID and scope before it hands over any content.
                  auto content = consumeCookieExportTaskScope(*api.store, req.pathValue("id"),
                                                              cookieExportScopeLocal, *input);
                  if (!content) return writeError(w, content.error());
                  // "consumed" is committed: a reply that does not get through is never sent
                  // again, only recorded.
                  w.onWriteEnd([store = api.store, profileId = input->ProfileID](bool sent) {
                    if (!sent) (void)auditCookieExportResultWriteFailed(*store, profileId);
                  });
                  writeDataText(w, 200, *content);
                  // Wiped only after writeDataText has been given the text.
                  wipeText(*content);
                }));
}

}  // namespace halvestra::api
