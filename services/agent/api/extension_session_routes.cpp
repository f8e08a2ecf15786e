/*
 * Builds one route for each row of a table and holds all of them to the same checks before the
 * session service is called. A row gives the method, the path suffix and the operation name; the
 * suffix also decides whether an identifier is needed and whether the body must be empty or JSON.
 * The service answers through a callback that writes the reply, and its error is sent only when no
 * reply has begun.
 */
#include "api/extension_session_routes.h"

#include <memory>
#include <string>
#include <string_view>

#include "api/media_type.h"
#include "extensions/extension_session_service.h"

namespace halvestra::api {

namespace {

constexpr std::string_view kBase = "/local/v1/extension-sessions";
constexpr size_t kBodyLimit = 4096;
constexpr size_t kReplyLimit = 65536;

struct sessionRoute {
  std::string_view method;
  std::string_view suffix;  // after the base; "{id}" stands for the session identifier
  std::string_view operation;
};

constexpr sessionRoute kRoutes[] = {
    {"POST", "/preview", "preview"},
    {"POST", "", "start"},
    {"POST", "/context-preview", "context-preview"},
    {"POST", "/context-start", "context-start"},
    {"POST", "/startup-preview", "startup-preview"},
    {"POST", "/startup-start", "startup-start"},
    {"GET", "/{id}", "query"},
    {"POST", "/{id}/remove", "remove"},
    {"POST", "/{id}/close", "close"},
    {"GET", "/{id}/state", "state"},
    {"POST", "/{id}/management-page", "management-page"},
};

bool sessionIdentifier(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Looks for a nonzero digit instead of parsing, so "0", "00" and an absent header count as no
// length, "10" counts as one, and a huge number cannot overflow.
bool positiveLength(std::string_view value) {
  for (char c : value) {
    if (c >= '1' && c <= '9') return true;
  }
  return false;
}

void serveSessionRoute(const API& api, const sessionRoute& row, Request& req, ResponseWriter& w) {
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("Pragma", "no-cache");
  w.setHeader("X-Content-Type-Options", "nosniff");
  const Error contract = extensionSessionContractError();
  const bool withId = row.suffix.find("{id}") != std::string_view::npos;
  const std::string id = withId ? req.pathValue("id") : std::string();

  // The path is rebuilt from the row and compared with the raw one, so a percent-escaped spelling
  // is refused. "remove" gives the base, "/", the identifier and "/remove"; "start" is the base
  // alone.
  std::string expected(kBase);
  if (withId) {
    if (!sessionIdentifier(id)) return writeError(w, contract);
    expected += "/" + id;
    if (row.operation != "query") expected += "/" + std::string(row.operation);
  } else if (row.operation != "start") {
    expected += "/" + std::string(row.operation);
  }
  if (req.method != row.method || req.escapedPath() != expected) return writeError(w, contract);
  // A bare "?" leaves rawQuery empty, so the target is searched as well.
  if (!req.rawQuery.empty() || req.target.find('?') != std::string::npos) return writeError(w, contract);
  auto body = req.body();
  if (!body || body->size() > kBodyLimit) return writeError(w, contract);
  if (withId) {
    if (!body->empty() || positiveLength(req.header("Content-Length"))) return writeError(w, contract);
  } else if (!req.hasHeader("Content-Type") || !mediaTypeIs(req.header("Content-Type"), "application/json") ||
             body->empty()) {
    return writeError(w, contract);
  }
  if (!api.extensionSessions) return writeError(w, extensionSessionUnsupportedError());

  bool begun = false;
  const Context& ctx = req.ctx;
  extensionSessionReply reply = [&](const json::Value& value) -> Result<void> {
    if (begun) return fail(extensionSessionContractError());
    std::string out = "{\"data\":";
    json::writeTo(out, value);
    out += "}\n";
    // The limit covers the envelope too. Failing here leaves begun false, so an error reply is
    // still possible.
    if (out.size() > kReplyLimit || ctx.done()) return fail(extensionSessionContractError());
    begun = true;
    w.setHeader("Content-Type", "application/json; charset=utf-8");
    w.write(200, std::move(out));
    return {};
  };
  auto served = api.extensionSessions->serve(ctx, row.operation, id, reply, *body);
  if (!served && !begun) writeError(w, served.error());
}

}  // namespace

void registerExtensionSessionRoutes(Router& router, const API& api) {
  for (const sessionRoute& row : kRoutes) {
    const std::string pattern = std::string(row.method) + " " + std::string(kBase) + std::string(row.suffix);
    // Capturing the row by reference is sound because kRoutes has static storage and outlives the
    // handlers.
    router.handle(pattern, [&api, &row](Request& req, ResponseWriter& w) { serveSessionRoute(api, row, req, w); });
  }
}

}  // namespace halvestra::api
