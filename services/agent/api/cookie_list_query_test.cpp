/*
 * Checks the list query parser with a table of raw queries, flattening success and refusal into
 * one string so that both are compared the same way.
 */
#include "api/cookie_list_query.h"

#include <gtest/gtest.h>

#include "core/ids.h"

namespace halvestra::api {
namespace {

// Success reads as profile, slash, limit, so the defaults show as "/50". A refusal reads as status
// and message.
std::string outcome(std::string_view q) {
  auto r = cookieImportListQuery(q);
  if (!r) {
    const apiError* a = findApiError(r.error());
    return a ? std::to_string(a->Status) + " " + a->Message : "plain";
  }
  return r->profileId + "/" + std::to_string(r->limit);
}

// The long limits tell length from value: zeros before a 7 are dropped, while twenty nines are
// refused without overflowing.
TEST(CookieListQuery, AcceptsOnlyALimitAndAProfileEachOnce) {
  const std::string id(32, 'a');
  struct Case {
    std::string query, want;
  } cases[] = {
      {"", "/50"},
      {"limit=007", "/7"},
      {"limit=200&profileId=" + id, id + "/200"},
      {"&&limit=1&", "/1"},
      {"limit=0", "400 查询数量必须为 1–200 的整数"},
      {"limit=201", "400 查询数量必须为 1–200 的整数"},
      {"limit=%2B5", "400 查询数量必须为 1–200 的整数"},
      {"limit=", "400 查询数量必须为 1–200 的整数"},
      {"limit=0000000000000000007", "/7"},
      {"limit=99999999999999999999", "400 查询数量必须为 1–200 的整数"},
      {"limit=1&limit=1", "400 Cookie 导入查询参数不能重复"},
      {"profileId=" + std::string(32, 'A'), "400 环境 ID 无效"},
      {"state=queued", "400 Cookie 导入查询参数无效"},
      {"limit=5;x=1", "400 Cookie 导入查询参数无效"},
      {"limit=%zz", "400 Cookie 导入查询参数无效"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.query), c.want) << c.query;
}

}  // namespace
}  // namespace halvestra::api
