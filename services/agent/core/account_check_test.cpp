/*
 * Runs tables of cases through the account key, the request check, the count of stored profiles
 * and the warning text. The counting test opens a store in a temporary directory and fills it
 * through saveProfile and deleteProfile, so the query meets records written by the ordinary save
 * path. The boundary of case folding recurs: ASCII letters match across case, while Ä and ä stay
 * different accounts.
 */
#include "core/account_check.h"

#include <gtest/gtest.h>

#include <string>

#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

using namespace std::string_literals;

TEST(AccountKeyTest, TrimsAndFoldsAsciiOnly) {
  struct Case {
    // The expected keys are built with the s suffix because a plain literal would end at the
    // embedded NUL. In the last row only COLE is lowered, so ÉCOLE becomes École.
    std::string platform, user, key;
  } cases[] = {
      {"", "", "\0"s},
      {"  TikTok ", "\tAnn\u3000", "tiktok\0ann"s},
      {"Ä", "ÉCOLE", "Ä"s + '\0' + "École"},
  };
  for (const Case& c : cases) EXPECT_EQ(accountKey(c.platform, c.user), c.key) << c.platform;
}

TEST(AccountCheckTest, RequestRules) {
  // One character over the platform limit of 60.
  const std::string longPlatform(61, 'p');
  struct Case {
    AccountDuplicateCheck check;
    std::string message;  // empty: accepted
  } cases[] = {
      {{" shop ", " ann ", ""}, ""},
      {{"shop", "ann", newID()}, ""},
      {{"shop", "   ", ""}, "请填写有效的账号平台与平台用户名"},
      {{"", "ann", ""}, "请填写有效的账号平台与平台用户名"},
      {{longPlatform, "ann", ""}, "请填写有效的账号平台与平台用户名"},
      {{"shop", "a\nb", ""}, "请填写有效的账号平台与平台用户名"},
      {{"shop", "ann", " " + newID()}, "排除的环境 ID 无效"},
      {{"shop", "ann", "ABC"}, "排除的环境 ID 无效"},
  };
  // Not const: the check trims its argument in place, and the accepted rows are then compared in
  // trimmed form.
  for (Case& c : cases) {
    auto r = validateAccountCheck(c.check);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_EQ(c.check.platform, "shop");
      EXPECT_EQ(c.check.platformUsername, "ann");
      continue;
    }
    ASSERT_FALSE(r);
    const apiError* e = findApiError(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, 400);
    EXPECT_EQ(e->Message, c.message);
  }
}

TEST(AccountCheckTest, CountsStoredProfilesOfTheSameAccount) {
  testing::TempDir root;
  auto store = openStoreWithHooks(root.path());
  ASSERT_TRUE(store) << store.error().message();
  auto add = [&](std::string platform, std::string user) {
    ProfileInput in;
    in.name = "p";
    in.platform = std::move(platform);
    in.platformUsername = std::move(user);
    auto p = saveProfile(**store, "", in);
    EXPECT_TRUE(p) << p.error().message();
    // ASSERT macros need a void function, so a failed save is recorded above and yields an empty
    // id.
    return p ? p->id : std::string();
  };
  // Shop/Ann and shop/ANN are one account, änn is another, and the deleted profile drops out.
  // Hence 2 matches, or 1 once the first profile is excluded.
  const std::string a = add("Shop", "Ann");
  add("shop", "ANN");
  add("shop", "änn");
  const std::string gone = add("shop", "ann");
  ASSERT_TRUE(deleteProfile(**store, gone));
  // Taken after the setup's own writes, so any later difference would come from the checks.
  const int64_t audits = (*store)->withConnection([](Database& db) {
    return std::get<int64_t>((**db.queryRow("SELECT count(*) FROM audit"))[0]);
  });

  struct Case {
    std::string platform, user, exclude;
    int64_t count;
  } cases[] = {
      {" shop ", "ann ", "", 2},
      {"SHOP", "Ann", a, 1},
      {"shop", "ann", newID(), 2},
      {"shop", "Änn", "", 0},
      {"shop", "änn", "", 1},
  };
  for (const Case& c : cases) {
    auto n = checkAccountDuplicates(**store, c.platform, c.user, c.exclude);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.count) << c.platform << "/" << c.user;
  }
  const int64_t after = (*store)->withConnection([](Database& db) {
    return std::get<int64_t>((**db.queryRow("SELECT count(*) FROM audit"))[0]);
  });
  EXPECT_EQ(after, audits);
}

TEST(DuplicateWarningTest, JoinsThePartsThatApply) {
  EXPECT_EQ(duplicateWarning(2, 0), "本机已有 2 个相同平台账号");
  EXPECT_EQ(duplicateWarning(1, 3), "本机已有 1 个相同平台账号；本批另有 3 行相同账号");
  EXPECT_EQ(duplicateWarning(0, 1), "本批另有 1 行相同账号");
  EXPECT_EQ(duplicateWarning(0, 0), "");
}

}  // namespace
}  // namespace halvestra
