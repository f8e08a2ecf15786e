/*
 * Turns the raw query of a cookie task list into a profile filter and a limit, or into a 400
 * error. The whole text is split and decoded first, with values collected by name, and only then
 * are names and values judged. A broken escape anywhere is therefore reported before a repeated or
 * unknown name.
 */
#include "api/cookie_list_query.h"

#include <map>
#include <optional>
#include <vector>

#include "api/escape.h"
#include "core/ids.h"

namespace halvestra::api {
namespace {

Error refused(const char* message) { return Error::fromApi(bad(message)); }

// Upper-case hex is refused, not folded to lower case.
bool isProfileId(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Leading zeros go before the length test, which keeps the number at 999 or less and rules out
// overflow: 007 becomes 7, while 000 becomes 0 and fails the range.
std::optional<int> limitValue(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  if (s.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  if (n < 1 || n > 200) return std::nullopt;
  return n;
}

}  // namespace

Result<cookieTaskListQuery> cookieImportListQuery(std::string_view rawQuery) {
  // URL form data: pairs split at "&"; a semicolon or a broken escape does not parse.
  std::vector<std::string> order;
  // The map sorts by name, so the separate list keeps the order of first appearance, which decides
  // the fault reported first.
  std::map<std::string, std::vector<std::string>, std::less<>> members;
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return fail(refused("Cookie 导入查询参数无效"));
    const size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    // A name without "=" gets an empty value, so a bare limit is refused as a number.
    auto value = eq == std::string_view::npos ? std::optional<std::string>(std::string())
                                              : unescape(pair.substr(eq + 1), true);
    if (!key || !value) return fail(refused("Cookie 导入查询参数无效"));
    auto& values = members[*key];
    if (values.empty()) order.push_back(*key);
    values.push_back(std::move(*value));
  }
  cookieTaskListQuery out;
  for (const std::string& key : order) {
    const std::vector<std::string>& values = members.find(key)->second;
    // Judged before the name is, so x=1&x=2 is answered as a repeat and not as an unknown name.
    if (values.size() > 1) return fail(refused("Cookie 导入查询参数不能重复"));
    if (key == "limit") {
      auto n = limitValue(values.front());
      if (!n) return fail(refused("查询数量必须为 1–200 的整数"));
      out.limit = *n;
    } else if (key == "profileId") {
      // A profileId given without a value is refused; leaving it out is what selects every
      // profile.
      if (!isProfileId(values.front())) return fail(refused("环境 ID 无效"));
      out.profileId = values.front();
    } else {
      return fail(refused("Cookie 导入查询参数无效"));
    }
  }
  return out;
}

}  // namespace halvestra::api
