#include "cookies/documents/cookie_v2_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvestra {
namespace {

constexpr int64_t T = 1700000000;

std::string record(std::string_view sameSite = "Lax", std::string_view path = "/", bool secure = true,
                   std::string_view extra = "") {
  return R"({"domain":"a.example","includeSubdomains":false,"path":")" + std::string(path) +
         R"(","secure":)" + (secure ? "true" : "false") +
         R"(,"httpOnly":false,"expiresUnix":1800000000,"name":"n","value":"v","sameSite":")" + std::string(sameSite) +
         "\"" + std::string(extra) + "}";
}

std::string document(const std::vector<std::string>& records, std::string_view version = "2",
                     std::string_view scope = "selected-json-file") {
  std::string out = R"({"format":"halvestra.cookies","version":)" + std::string(version) + R"(,"scope":")" +
                    std::string(scope) + R"(","sourceFormat":"halvestra-json","partitioned":false,"cookieCount":)" +
                    std::to_string(records.size()) + R"(,"duplicateCount":0,"cookies":[)";
  for (size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]}";
}

std::string renamed(std::string r, int i) {
  const std::string from = R"("name":"n")";
  return r.replace(r.find(from), from.size(), "\"name\":\"n" + std::to_string(i) + "\"");
}

std::string parseMessage(std::string_view text) {
  auto r = parseCookieNativeV2Source(text, T);
  if (r) return "";
  const apiError* e = findApiError(r.error());
  return e && e->Status == 400 && e->Code == "invalid_input" ? e->Message : "unexpected " + r.error().message();
}

TEST(CookieJsonV2, RefusalsInStepOrder) {
  const std::string fields = "Cookie JSON v2 字段无效";
  const std::string doc = "Cookie JSON v2 文件字段或数量无效";
  const std::string sameSite = "Cookie JSON v2 SameSite 属性无效";
  std::string nested = "1";
  for (int i = 0; i < 17; ++i) nested = "[" + nested + "]";
  std::string manyValues = "[";
  for (int i = 0; i < 20001; ++i) manyValues += i ? ",1" : "1";
  manyValues += "]";
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", "Cookie JSON v2 输入无效或超过 768 KiB"},
      {"one byte past the cap", std::string(786433, ' '), "Cookie JSON v2 输入无效或超过 768 KiB"},
      {"exactly the cap passes the size", document({record()}) + std::string(786432 - document({record()}).size(), ' '), ""},
      {"a repeated member", document({record("Lax", "/", true, R"(,"name":"m")")}), fields},
      {"a null", document({record("Lax", "/", true, R"(,"x":null)")}), fields},
      {"a lone surrogate", document({record("Lax", "/\\ud800")}), fields},
      {"17 levels below the top", document({record("Lax", "/", true, ",\"x\":" + nested)}), fields},
      {"more than 20,000 values", document({record("Lax", "/", true, ",\"x\":" + manyValues)}), fields},
      {"a top-level extra", document({record()}).insert(1, R"("x":1,)"), fields},
      {"v1 header", document({record()}, "1", "selected-txt-file"), doc},
      {"a record without sameSite", document({record().replace(record().find(R"(,"sameSite":"Lax")"), 17, "")}), doc},
      {"a record with a tenth member", document({record("Lax", "/", true, R"(,"x":1)")}), doc},
      {"lower-case lax", document({record("lax")}), sameSite},
      {"empty sameSite", document({record("")}), sameSite},
      {"None without Secure", document({record("None", "/", false)}), "Cookie JSON v2 SameSite=None 必须启用 Secure"},
      {"unspecified without Secure", document({record("unspecified", "/", false)}), ""},
      {"SameSite before an earlier record's rule", document({record("Lax", ""), renamed(record("strict"), 1)}), sameSite},
      {"a record rule", document({record("Lax", "")}),
       "Cookie 字段无效；排演仅支持未过期持久记录，不支持会话或分区 Cookie"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseMessage(c.text), c.want) << c.what;
}

TEST(CookieJsonV2, EscapesCanPassTheInputCapAndFailTheCanonicalOne) {
  std::vector<std::string> records;
  // 200 values of 3000 "<" are about 600 KiB as sent and six times that once escaped.
  for (int i = 0; i < 200; ++i) {
    std::string r = renamed(record(), i);
    r.replace(r.find(R"("value":"v")"), 11, "\"value\":\"" + std::string(3000, '<') + "\"");
    records.push_back(r);
  }
  const std::string text = document(records);
  ASSERT_LE(text.size(), 786432u);
  EXPECT_EQ(parseMessage(text), "规范化 Cookie JSON v2 输入超过 768 KiB");
}

TEST(CookieJsonV2, CandidatesKeepDocumentOrder) {
  auto r = parseCookieNativeV2Source(document({renamed(record("Strict"), 1), renamed(record("unspecified"), 2)}), T);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Record.name, "n1");
  EXPECT_EQ((*r)[0].SameSite, "Strict");
  EXPECT_EQ((*r)[1].SameSite, "unspecified");
  for (const auto& c : *r) EXPECT_TRUE(c.VerifySameSite);
}

}  // namespace
}  // namespace halvestra
