#include "api/http.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "api/escape.h"
#include "internal/base/text.h"

namespace halvestra::api {

std::string Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (equalFoldAscii(h.name, name)) return h.value;
  }
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  for (const Header& h : headers) {
    if (equalFoldAscii(h.name, name)) return true;
  }
  return false;
}

std::string Request::pathValue(std::string_view name) const {
  auto it = pathValues.find(name);
  return it == pathValues.end() ? std::string() : it->second;
}

std::string Request::query(std::string_view name) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // A pair with a semicolon is ambiguous between old and new query syntaxes; it is skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::optional<std::string> key = unescape(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    std::optional<std::string> value =
        eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1), true);
    if (!value) continue;
    return *value;
  }
  return {};
}

Result<std::string_view> Request::body() const {
  if (bodyOverLimit) return fail("http: request body too large");
  return std::string_view(bodyBytes);
}

Result<void> Request::setTarget(std::string_view rawTarget) {
  if (rawTarget.empty() || rawTarget.front() != '/') return fail("invalid request target");
  size_t q = rawTarget.find('?');
  std::string_view escaped = rawTarget.substr(0, q);
  std::optional<std::string> decoded = unescape(escaped, false);
  if (!decoded) return fail("invalid URL escape in request path");
  target.assign(rawTarget);
  path = std::move(*decoded);
  rawQuery = q == std::string_view::npos ? std::string() : std::string(rawTarget.substr(q + 1));
  return {};
}

std::string_view Request::escapedPath() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::pair<Context, CancelFunc> withinWriteWindow(const Request& req, const ResponseWriter& w) {
  const auto deadline = w.writeDeadline();
  if (!deadline) return withCancel(req.ctx);
  // The time a refusal takes once the work's context has ended: the step in flight to notice,
  // the release of what the work reserved, and the reply's write. A short window keeps a
  // quarter of what is left.
  constexpr std::chrono::steady_clock::duration kAnswerTime = std::chrono::seconds(5);
  const auto left = *deadline - std::chrono::steady_clock::now();
  return withDeadline(req.ctx, *deadline - std::min(kAnswerTime, std::max(left, left.zero()) / 4));
}

}  // namespace halvestra::api
