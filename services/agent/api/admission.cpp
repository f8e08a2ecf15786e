/*
 * Puts a fixed chain of header checks in front of the route table, so a request can be refused
 * before a handler runs or its body is read. admit sets the common headers, tests host, browser
 * origin and bearer token in that order, asks the router for a match and copies the limit and
 * route values into the request. run then calls the matched handler and turns an exception or a
 * missing answer into a 500. The object's own members are set at construction; the Admission value
 * carries the outcome from admit to run, so both must be given the same request.
 */
#include "api/admission.h"

#include <openssl/crypto.h>

#include <array>
#include <exception>

#include "api/api.h"
#include "internal/base/text.h"

namespace halvestra::api {

namespace {

// substr clamps to the end of s, so an s shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// True when any value of the header is non-empty.
bool hasNonEmpty(const Request& req, std::string_view name) {
  // The scan goes on past an empty value, so an empty Origin followed by a filled one still
  // counts.
  for (const Header& h : req.headers) {
    if (equalFoldAscii(h.name, name) && !h.value.empty()) return true;
  }
  return false;
}

void refuse(ResponseWriter& w, int status, std::string code, std::string message) {
  writeError(w, Error::fromApi(apiError{status, std::move(code), std::move(message)}));
}

// Compared with the whole request path: "/local/v1/profile-exports/x" is not in the set and gets
// the default limit.
constexpr std::array<std::string_view, 8> kJobPaths = {
    "/local/v1/profile-exports",
    "/local/v1/profile-edit-exports",
    "/local/v1/cookie-rehearsal-jobs",
    "/local/v1/cookie-json-v2-rehearsal-jobs",
    "/local/v1/cookie-import-jobs",
    "/local/v1/cookie-import-skip-jobs",
    "/local/v1/cookie-json-v2-import-jobs",
    "/local/v1/cookie-persistent-rehearsal-jobs",
};

// These have no method because the routes are registered without one. An entry must equal the
// registered pattern character for character, or the route falls back to 65536 bytes.
constexpr std::array<std::string_view, 3> kCacheRecoveryPatterns = {
    "/local/v1/profiles/{id}/cache-recovery/clear",
    "/local/v1/profiles/{id}/cache-recovery/restore",
    "/local/v1/profiles/{id}/cache-recovery/resolve-gates",
};

constexpr std::array<std::string_view, 5> kBookmarkPatterns = {
    "POST /local/v1/profiles/{id}/bookmarks/compare",
    "POST /local/v1/profiles/{id}/bookmarks/merge-draft",
    "POST /local/v1/profiles/{id}/bookmarks/import-empty",
    "POST /local/v1/profiles/{id}/bookmarks/import-blank",
    "POST /local/v1/profiles/{id}/bookmarks/replace-existing",
};

template <size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  for (std::string_view x : set) {
    if (s == x) return true;
  }
  return false;
}

}  // namespace

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both buffers, so unequal sizes must be settled first or it
  // would read past the shorter one.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Joining the scheme and token once lets admit compare the entire header value, so "bearer" or a
// second blank fails like a wrong token.
AdmittingHandler::AdmittingHandler(std::string host, std::string token,
                                   std::shared_ptr<const Router> routes)
    : host_(std::move(host)), expectedAuthorization_("Bearer " + token), routes_(std::move(routes)) {}

// The first rule that fits wins, and path rules come before pattern rules. POST
// /local/v1/profile-batches/preview gets 8 MiB by its prefix, while a PUT to the same path leaves
// at the first line with 65536.
size_t AdmittingHandler::bodyLimitFor(std::string_view method, std::string_view path,
                                      std::string_view pattern) {
  if (method != "POST") return kDefaultBodyLimit;
  if (startsWith(path, "/local/v1/profile-batches") || startsWith(path, "/local/v1/profile-changes")) {
    return kProfileBatchBodyLimit;
  }
  if (oneOf(path, kJobPaths)) return kJobBodyLimit;
  if (path == "/local/v1/cookie-batch-publication-sources") return kPublicationSourceBodyLimit;
  if (oneOf(pattern, kCacheRecoveryPatterns)) return kCacheRecoveryBodyLimit;
  if (pattern == "POST /local/v1/profiles/{id}/cookies/conflict-preview") {
    return kConflictPreviewBodyLimit;
  }
  if (oneOf(pattern, kBookmarkPatterns)) return kBookmarkBodyLimit;
  return kDefaultBodyLimit;
}

AdmittingHandler::Admission AdmittingHandler::admit(Request& req, ResponseWriter& w) const {
  Admission a;
  // Set ahead of the first return, so refusals and the router's own answers carry them too.
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("X-Content-Type-Options", "nosniff");
  // Tests the raw path because no pattern is known yet, and a request refused below needs the
  // header as well.
  if (startsWith(req.path, "/local/v1/profiles/") &&
      req.path.find("/cache-recovery/") != std::string::npos) {
    w.setHeader("Pragma", "no-cache");
  }

  // The host check is what keeps a page that rebound a DNS name to the loopback address out.
  if (req.header("Host") != host_) {
    refuse(w, 403, "invalid_host", "禁止访问此 Host");
    a.answered = true;
    return a;
  }
  if (hasNonEmpty(req, "Origin") || hasNonEmpty(req, "Sec-Fetch-Site")) {
    refuse(w, 403, "origin_forbidden", "此接口仅允许桌面主进程访问");
    a.answered = true;
    return a;
  }
  // A second Authorization header is refused whatever the first holds: a proxy or client that
  // would read the other one must not see a different caller than this check did.
  size_t authorizations = 0;
  for (const Header& h : req.headers) {
    if (equalFoldAscii(h.name, "Authorization")) ++authorizations;
  }
  std::string authorization = req.header("Authorization");
  if (authorizations > 1 || !constantTimeEqual(authorization, expectedAuthorization_)) {
    refuse(w, 401, "unauthorized", "本地会话鉴权失败");
    a.answered = true;
    return a;
  }

  // Matching waits for the token check, so a caller without the token gets 401 for an unknown path
  // and learns nothing about which routes exist.
  Router::Match m = routes_->match(req.method, req.escapedPath(), req.rawQuery);
  if (!m.handler) {
    Router::answerUnmatched(m, w);
    a.answered = true;
    return a;
  }
  // Must come before m.pattern is moved into the request below, since the limit is looked up by
  // that pattern.
  a.bodyLimit = bodyLimitFor(req.method, req.path, m.pattern);
  a.handler = m.handler;
  a.nonBlocking = m.nonBlocking;
  req.bodyLimit = a.bodyLimit;
  req.pattern = std::move(m.pattern);
  req.pathValues = std::move(m.pathValues);
  return a;
}

void AdmittingHandler::run(const Admission& a, Request& req, ResponseWriter& w) const {
  // An answered admission already has its response in w; going on would have no handler to call.
  if (a.answered || !a.handler) return;
  try {
    (*a.handler)(req, w);
    // A handler that returns without an answer has failed somewhere; an empty 200 would tell
    // the client a change went through that may never have been committed.
    if (!w.written()) writeError(w, Error("handler wrote no response"));
  } catch (const std::exception&) {
    // Once a response is written it stands and the exception is dropped. Otherwise the plain Error
    // holds no apiError, so writeError sends its generic 500 without the exception's text.
    if (!w.written()) writeError(w, Error("handler failed"));
  } catch (...) {
    if (!w.written()) writeError(w, Error("handler failed"));
  }
}

void AdmittingHandler::serve(Request& req, ResponseWriter& w) const {
  Admission a = admit(req, w);
  run(a, req, w);
}

}  // namespace halvestra::api
