/*
 * Reports on the installed browsers through a reader object that the manager holds. The handler
 * refuses anything but a plain GET, takes a shared copy of the reader, checks that it belongs to
 * this manager and store, and then inspects and replies inside withRead. Within that call, no
 * error is written once the request's context is done.
 */
#include "api/browser_routes.h"

#include <memory>
#include <string>
#include <string_view>

#include "browsers/installed_browsers.h"
#include "runtime/manager.h"

namespace halvestra::api {

namespace {

constexpr std::string_view routePath = "/local/v1/browsers/installed-check";
constexpr size_t replyCap = 4096;

Error invalidRead() {
  return Error::fromApi(apiError{422, "browser_installed_invalid", "安装检查仅接受固定无参数读取"});
}

// A plain read: the exact method and path, no query (not even "?"), no body, no length other
// than zero, no transfer coding.
bool plainRead(const Request& req) {
  if (req.method != "GET" || req.escapedPath() != routePath || req.target.find('?') != std::string::npos) {
    return false;
  }
  if (req.hasHeader("Transfer-Encoding")) return false;
  if (req.hasHeader("Content-Length") && req.header("Content-Length") != "0") return false;
  auto body = req.body();
  return body && body->substr(0, 1).empty();
}

void serve(const API& api, Request& req, ResponseWriter& w) {
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("Pragma", "no-cache");
  w.setHeader("X-Content-Type-Options", "nosniff");
  if (!plainRead(req)) return writeError(w, invalidRead());
  std::shared_ptr<installedBrowserReader> reader;
  // The store must be the very object the manager uses. The mutex is held just for the copy, and
  // the shared_ptr keeps the reader alive afterwards.
  if (api.manager != nullptr && api.store != nullptr && &api.manager->store == api.store) {
    std::lock_guard lock(api.manager->mu);
    reader = api.manager->installedBrowserReads;
  }
  if (!reader || !reader->belongsTo(*api.manager, *api.store)) return writeError(w, installedBrowserUnconfirmed());

  // Tells a callback that ran, and so dealt with the reply itself, from a withRead that failed
  // before calling it. Without it an inspect error would be answered twice.
  bool ran = false;
  Result<void> outcome = reader->withRead(req.ctx, [&](const Context& ctx) -> Result<void> {
    ran = true;
    auto facts = reader->inspect(ctx);
    if (!facts) {
      if (!req.ctx.done()) writeError(w, facts.error());
      return fail(facts.error());
    }
    std::string reply = "{\"data\":";
    json::writeTo(reply, json::toValue(*facts));
    reply += "}\n";
    // The cap covers the wrapper and the newline too: 4096 bytes in all pass, 4097 do not.
    if (reply.size() > replyCap || ctx.done()) {
      if (!req.ctx.done()) writeError(w, installedBrowserUnconfirmed());
      return fail(installedBrowserUnconfirmed());
    }
    w.setHeader("Content-Type", "application/json; charset=utf-8");
    w.write(200, std::move(reply));
    return {};
  });
  if (!outcome && !ran && !req.ctx.done()) writeError(w, outcome.error());
}

}  // namespace

void registerInstalledBrowserRoute(Router& router, const API& api) {
  router.handle(routePath, [&api](Request& req, ResponseWriter& w) { serve(api, req, w); });
}

}  // namespace halvestra::api
