/*
 * Reduces start URLs to their origins and uses that one rule in three places: to build a summary,
 * to compare a stored plan with a profile, and to check the summary a client sends in a start
 * body. The functions depend only on their arguments and keep no state. Decoding runs its text
 * checks before it parses, then splits the body into the navigation summary and a re-encoded
 * remainder.
 */
#include "extensions/extension_session_startup.h"

#include <algorithm>

#include "core/records.h"
#include "core/strict_json.h"
#include "extensions/extension_session_proxy.h"
#include "extensions/extension_session_service.h"
#include "internal/base/json.h"

namespace halvestra {

namespace {

// The single refusal of this code, so a caller cannot tell from the error which check failed.
std::unexpected<Error> contract() { return fail(extensionSessionContractError()); }

bool ipLiteral(std::string_view host) {
  // Enough of an address check for a host that holds ":": hexadecimal groups, colons and dots.
  if (host.find(':') == std::string_view::npos) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  });
}

// ":" is not in the refused set because IPv6 hosts arrive here with their brackets removed.
// Refusing "%" keeps out percent-encoded hosts such as "ex%41mple.com".
bool hostCharacters(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && std::string_view("/%?#@[]").find(c) == std::string_view::npos;
  });
}

Result<std::string> originOf(std::string_view url) {
  if (url == "about:blank") return std::string("about:blank");
  // Browsers read a backslash as a slash and drop tabs and line breaks, so a URL holding them
  // could open a different host than the origin computed here.
  if (url.empty() || url.size() > 2048 || url.find_first_of("\\\r\n\t") != std::string_view::npos) return contract();
  if (url.front() == ' ' || url.back() == ' ') return contract();
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return contract();
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return contract();
  const std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Refusing "@" keeps user names and passwords out of the origin, which copies the authority
  // unchanged.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return contract();
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return contract();
    host = authority.substr(1, close - 1);
    // After the bracket only nothing or ":" with a port may follow.
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return contract();
      port = after.substr(1);
      if (port.empty()) return contract();
    }
    if (!ipLiteral(host)) return contract();
  } else {
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return contract();
    }
    if (host.find(':') != std::string_view::npos && !ipLiteral(host)) return contract();
  }
  if (!hostCharacters(host)) return contract();
  if (!port.empty()) {
    // Checked before the conversion: with at most five digits the value is 99999 or less, so
    // std::stoi can neither throw nor overflow.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return contract();
    }
    const int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return contract();
  }
  return scheme + "://" + std::string(authority);
}

}  // namespace

// Order and duplicates are kept and one refused URL refuses the whole list. An empty list succeeds
// with count 0.
Result<extensionStartupSummary> extensionStartupOrigins(const std::vector<std::string>& urls) {
  if (urls.size() > 10) return contract();
  extensionStartupSummary out;
  for (const std::string& url : urls) {
    auto origin = originOf(url);
    if (!origin) return fail(origin.error());
    out.origins.push_back(std::move(*origin));
  }
  out.count = static_cast<int64_t>(urls.size());
  return out;
}

bool extensionStartupMatches(const std::optional<extensionStartupPlan>& plan, const Profile& profile) {
  if (!plan) return profile.startUrls.empty();
  // Computed anew from the profile, so a plan whose summary does not belong to its own URLs does
  // not match either. A URL that is refused gives false, not an error.
  auto summary = extensionStartupOrigins(profile.startUrls);
  return summary && profile.startUrls == plan->urls && *summary == plan->summary;
}

Result<std::pair<extensionStartupSummary, std::string>> extensionStartupDecode(std::string_view body) {
  // The size limit comes first, so the later checks and the parser see at most 4096 bytes.
  if (body.empty() || body.size() > 4096 || !cookieImportLosslessJSON(body) || !extensionContextUniqueJSON(body) ||
      !cookieNativeV2NodeLimit(body)) {
    return contract();
  }
  auto value = json::parse(body);
  // Ten members are navigation and nine others, whose names are not checked here.
  if (!value || !value->isObject() || value->members().size() != 10) return contract();
  const json::Value* navigation = value->find("navigation");
  if (navigation == nullptr) return contract();
  // The member check works on text, so the parsed value is written out again for it.
  const std::string raw = json::write(*navigation);
  if (!cookieTaskV2JSONValid(raw, 4096, {"count", "origins"})) return contract();
  extensionStartupSummary summary;
  if (!json::decodeInto(*navigation, summary)) return contract();
  const json::Value* origins = navigation->find("origins");
  if (!origins || !origins->isArray() || summary.count < 0 || summary.count > 10 ||
      static_cast<int64_t>(summary.origins.size()) != summary.count) {
    return contract();
  }
  auto computed = extensionStartupOrigins(summary.origins);
  if (!computed || computed->origins != summary.origins) return contract();
  std::vector<std::pair<std::string, json::Value>> nine;
  for (const auto& member : value->members()) {
    if (member.first != "navigation") nine.emplace_back(member.first, member.second);
  }
  // Sorting by name makes the text independent of the order in which the client sent the members.
  std::sort(nine.begin(), nine.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Value rest = json::Value::object();
  for (auto& [name, v] : nine) rest.set(name, std::move(v));
  return std::pair<extensionStartupSummary, std::string>{std::move(summary), json::write(rest)};
}

}  // namespace halvestra
