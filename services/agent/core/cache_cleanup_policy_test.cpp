/*
 * Feeds literal request bodies to parseCacheCleanupPreferences and checks both outcomes: the mode
 * and mediaCacheGiven of an accepted body, or the exact 400 error of a refused one. One table
 * covers the format and policy rules together, and a separate test pins the size limit to the
 * byte.
 */
#include "core/cache_cleanup_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace halvestra {
namespace {

// The single answer to every body that fails the format check; the messages below come from policy
// rules, so they also show that the body got past that check.
constexpr std::string_view invalidPolicy = "自动缓存清理策略无效";
constexpr std::string_view mediaAlone = "Media Cache 必须单独选择，不能与 HTTP Cache 或 Code Cache 合并";
constexpr std::string_view needsKind = "启用自动清理时至少选择一种支持的缓存类别";

// An empty message marks an accepted row. In refused rows mode and mediaGiven are only fillers, as
// nothing compares them.
TEST(ParseCacheCleanupPreferencesTest, Bodies) {
  const struct {
    std::string body;
    std::string_view message;  // empty: accepted
    std::string mode;
    bool mediaGiven;
  } cases[] = {
      {R"({"mode":"before_each_launch","httpCache":true,"codeCache":false})", "", "before_each_launch", false},
      {R"({"mode":"","httpCache":false,"codeCache":false,"mediaCache":false})", "", "disabled", true},
      {R"({"mode":"daily_before_launch","httpCache":false,"codeCache":false,"mediaCache":true})", "",
       "daily_before_launch", true},
      {R"({"mode":"disabled","httpCache":false,"codeCache":true,"mediaCache":true})", mediaAlone, "", false},
      {R"({"mode":"before_each_launch","httpCache":false,"codeCache":false})", needsKind, "", false},
      {R"({"mode":"weekly","httpCache":true,"codeCache":false})", "自动缓存清理模式无效", "", false},
      {R"({"mode":"disabled","httpCache":false,"codeCache":false,"extra":1})", invalidPolicy, "", false},
      {R"({"mode":"disabled","mode":"disabled","httpCache":false,"codeCache":false})", invalidPolicy, "", false},
      {R"({"mode":null,"httpCache":false,"codeCache":false})", invalidPolicy, "", false},
      {R"({"Mode":"disabled","httpCache":false,"codeCache":false})", invalidPolicy, "", false},
      {R"({"mode":"disabled","httpCache":0,"codeCache":false})", invalidPolicy, "", false},
      {R"({"mode":"disabled","httpCache":false})", invalidPolicy, "", false},
      {R"({"mode":1,"httpCache":false,"codeCache":false})", invalidPolicy, "", false},
      {R"({"mode":"disabled","httpCache":false,"codeCache":false} {})", invalidPolicy, "", false},
      {"", invalidPolicy, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto p = parseCacheCleanupPreferences(c.body);
    if (c.message.empty()) {
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(p->mode, c.mode);
      EXPECT_EQ(p->mediaCacheGiven, c.mediaGiven);
    } else {
      ASSERT_FALSE(p);
      // The refusal has to carry an API error inside the general one, or the status and code could
      // not be checked.
      const apiError* e = findApiError(p.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Status, 400);
      EXPECT_EQ(e->Code, "invalid_input");
      EXPECT_EQ(e->Message, c.message);
    }
  }
}

TEST(ParseCacheCleanupPreferencesTest, SizeCap) {
  // Pads with spaces before the closing brace, so the body stays valid JSON of exactly `total`
  // bytes: head, total - head - 1 spaces, one brace. A `total` no larger than the head would wrap
  // the unsigned subtraction.
  auto padded = [](size_t total) {
    std::string head = R"({"mode":"disabled","httpCache":false,"codeCache":false)";
    return head + std::string(total - head.size() - 1, ' ') + "}";
  };
  EXPECT_TRUE(parseCacheCleanupPreferences(padded(4096)));
  EXPECT_FALSE(parseCacheCleanupPreferences(padded(4097)));
}

}  // namespace
}  // namespace halvestra
