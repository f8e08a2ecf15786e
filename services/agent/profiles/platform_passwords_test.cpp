/*
 * Tests the password rule by itself and then the save, reveal, status and delete calls against a
 * store with profiles in it. The fixture creates profiles, changes their account, stops the clock
 * and counts audit rows; the tests use it to show that refusals leave no trace, that versions move
 * on with a stopped clock, and that a changed account or a deleted profile blocks the reveal.
 */
#include "profiles/platform_passwords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profiles/secrets_test_support.h"

namespace halvestra {
namespace {

using secretstest::SecretsFixture;

// Repeated here rather than shared with the code, so a changed wording fails the tests.
const std::string kRule = "平台密码须为 1–100 字符且不能包含控制字符";
const std::string kStale = "平台密码已变化，请刷新后重试";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Several cases lie on either side of a limit: 100 and 101 characters, U+009F as the last control
// and U+00A0 as the first character after it. U+00A0 passes after a letter, yet counts as white
// space and is refused when only such characters are present.
TEST(PlatformPasswordRule, CountsCharactersAndRefusesControls) {
  const struct {
    std::string password;
    bool ok;
  } cases[] = {
      {"x", true},
      {"  spaced  ", true},
      {repeat("密", 100), true},  // 300 bytes
      {repeat("密", 101), false},
      {repeat("a", 101), false},
      {"", false},
      {"   ", false},
      {"\xE3\x80\x80\xC2\xA0", false},  // ideographic and no-break space only
      {"a\tb", false},
      {"a\nb", false},
      {"a\x7F", false},
      {"a\xC2\x85", false},  // U+0085
      {"a\xC2\x9F", false},  // U+009F
      {"a\xC2\xA0", true},   // U+00A0 is no control
      {"\xFF\xFE", false},
      {"\xC0\xAF", false},  // overlong
  };
  for (const auto& c : cases) {
    auto r = validatePlatformPassword(c.password);
    EXPECT_EQ(r.has_value(), c.ok) << c.password;
    if (!r) {
      const apiError* e = findApiError(r.error());
      // Stops here when the error has no API part, since the next lines read through the pointer.
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Status, 400);
      EXPECT_EQ(e->Message, kRule);
    }
  }
}

class PlatformPasswordTest : public SecretsFixture {};

TEST_F(PlatformPasswordTest, FirstSaveRevealAndVersions) {
  const std::string id = createProfile("shop", "alice");
  auto none = platformPasswordStatus(*store, id);
  ASSERT_TRUE(none);
  // A profile without a password has a status of its own, not an error; the reveal below answers
  // 404.
  EXPECT_EQ(*none, (PlatformPasswordStatus{false, false, ""}));
  auto nothing = revealPlatformPassword(*store, id);
  ASSERT_FALSE(nothing);
  expectApiError(nothing.error(), 404, "记录不存在");

  freezeClock();
  const std::string password = "  s3cret pass ";
  const std::string profileBefore = profileStamp(id);
  auto first = putPlatformPassword(*store, id, password, "");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->configured && first->accountMatched);
  EXPECT_NE(profileStamp(id), profileBefore);
  auto status = platformPasswordStatus(*store, id);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, *first);

  const int64_t auditsBefore = audits();
  auto revealed = revealPlatformPassword(*store, id);
  ASSERT_TRUE(revealed) << revealed.error().message();
  // The surrounding spaces come back too, which shows that nothing trims the password.
  EXPECT_EQ(revealed->view(), password);
  EXPECT_EQ(audits(), auditsBefore);

  // The empty version that allowed the first save is stale now that a password is stored.
  auto again = putPlatformPassword(*store, id, "other", "");
  ASSERT_FALSE(again);
  expectApiError(again.error(), 409, kStale);
  EXPECT_EQ(audits(), auditsBefore);

  // The clock stands still, yet the new version differs from the first.
  auto second = putPlatformPassword(*store, id, "other", first->updatedAt);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->updatedAt, first->updatedAt);
  revealed = revealPlatformPassword(*store, id);
  ASSERT_TRUE(revealed);
  EXPECT_EQ(revealed->view(), "other");

  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='update' AND entity_type='profile_platform_password' "
                  "AND entity_id=? AND detail='平台密码已保存'",
                  {id}),
            2);
  EXPECT_EQ(auditsMentioning("s3cret"), 0);
  EXPECT_EQ(auditsMentioning("other"), 0);
  // Looks for the clear bytes of the current password inside the stored value; no row may contain
  // them.
  EXPECT_EQ(count("SELECT count(*) FROM profile_platform_passwords WHERE instr(wrapped_password,?)>0",
                  {Blob{'o', 't', 'h', 'e', 'r'}}),
            0);
}

TEST_F(PlatformPasswordTest, SaveNeedsAnAccountAndAValidPassword) {
  const std::string bare = createProfile();
  // A platform without a user name is not an account either; both parts are required.
  const std::string onlyPlatform = createProfile("shop", "");
  const std::string ok = createProfile("shop", "alice");
  const int64_t auditsBefore = audits();
  const struct {
    std::string id;
    std::string password;
    std::string message;
  } cases[] = {
      {bare, "pw", "请先保存账号平台与平台用户名"},
      {onlyPlatform, "pw", "请先保存账号平台与平台用户名"},
      {ok, "   ", kRule},
      {ok, "a\tb", kRule},
  };
  for (const auto& c : cases) {
    auto r = putPlatformPassword(*store, c.id, c.password, "");
    ASSERT_FALSE(r) << c.id << " " << c.password;
    expectApiError(r.error(), 400, c.message);
  }
  // Neither an audit row nor a password row remains after a refused save.
  EXPECT_EQ(audits(), auditsBefore);
  EXPECT_EQ(count("SELECT count(*) FROM profile_platform_passwords"), 0);
}

TEST_F(PlatformPasswordTest, AccountChangeRefusesTheRevealButNotTheDelete) {
  // The first two cases differ from shop and alice in letter case or outer spaces alone and still
  // match; another user name or another platform does not.
  const struct {
    std::string platform;
    std::string username;
    bool matched;
  } cases[] = {
      {"shop", "ALICE", true},
      {"SHOP", " alice ", true},
      {"shop", "bob", false},
      {"market", "alice", false},
  };
  for (const auto& c : cases) {
    const std::string id = createProfile("shop", "alice");
    auto saved = putPlatformPassword(*store, id, "pw", "");
    ASSERT_TRUE(saved);
    setAccount(id, c.platform, c.username);
    auto status = platformPasswordStatus(*store, id);
    ASSERT_TRUE(status);
    // Changing the account leaves the password's version alone: the expected status keeps the one
    // from the save.
    EXPECT_EQ(*status, (PlatformPasswordStatus{true, c.matched, saved->updatedAt})) << c.username;
    auto revealed = revealPlatformPassword(*store, id);
    EXPECT_EQ(revealed.has_value(), c.matched) << c.username;
    if (c.matched) continue;
    expectApiError(revealed.error(), 409, "平台账号已变化，请替换或删除原密码");

    // A new save binds the password to the new account; a delete does not care which one.
    auto rebound = putPlatformPassword(*store, id, "pw2", saved->updatedAt);
    ASSERT_TRUE(rebound);
    revealed = revealPlatformPassword(*store, id);
    ASSERT_TRUE(revealed);
    EXPECT_EQ(revealed->view(), "pw2");
    // Moves the account away again, so the delete below works on a password that no longer
    // matches.
    setAccount(id, "elsewhere", "someone");
    const std::string profileBefore = profileStamp(id);
    ASSERT_TRUE(deletePlatformPassword(*store, id, rebound->updatedAt));
    EXPECT_NE(profileStamp(id), profileBefore);
  }
}

TEST_F(PlatformPasswordTest, DeleteNeedsTheStoredVersion) {
  const std::string id = createProfile("shop", "alice");
  // An empty version gives 404 here and 409 after the save below: absence is tested before the
  // version.
  auto missing = deletePlatformPassword(*store, id, "");
  ASSERT_FALSE(missing);
  expectApiError(missing.error(), 404, "记录不存在");
  auto saved = putPlatformPassword(*store, id, "pw", "");
  ASSERT_TRUE(saved);
  const int64_t auditsBefore = audits();
  auto stale = deletePlatformPassword(*store, id, "");
  ASSERT_FALSE(stale);
  expectApiError(stale.error(), 409, kStale);
  EXPECT_EQ(audits(), auditsBefore);
  ASSERT_TRUE(deletePlatformPassword(*store, id, saved->updatedAt));
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='delete' AND entity_type='profile_platform_password' "
                  "AND entity_id=? AND detail='平台密码已删除'",
                  {id}),
            1);
  auto status = platformPasswordStatus(*store, id);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->configured);
}

TEST_F(PlatformPasswordTest, UnreadableSealIsAnInternalError) {
  const std::string id = createProfile("shop", "alice");
  ASSERT_TRUE(putPlatformPassword(*store, id, "pw", ""));
  // Replaces the sealed value directly in the table; the account still matches, so the reveal gets
  // as far as unsealing it.
  exec("UPDATE profile_platform_passwords SET wrapped_password=x'00' WHERE profile_id=?", {id});
  auto r = revealPlatformPassword(*store, id);
  ASSERT_FALSE(r);
  EXPECT_EQ(findApiError(r.error()), nullptr);
  EXPECT_EQ(r.error().message(), "本机平台密码无法解密");
}

TEST_F(PlatformPasswordTest, RecycleBinHidesThePasswordUntilRestore) {
  const std::string id = createProfile("shop", "alice");
  auto saved = putPlatformPassword(*store, id, "pw", "");
  ASSERT_TRUE(saved);
  ASSERT_TRUE(deleteProfile(*store, id));
  // A profile in the recycle bin and an id that names none must look alike to the caller.
  for (const std::string& target : {id, std::string("not-an-id")}) {
    // Collected rather than checked one by one, so that the size test below proves that all four
    // calls failed; a call that succeeded would add nothing.
    std::vector<Error> errors;
    if (auto r = platformPasswordStatus(*store, target); !r) errors.push_back(r.error());
    if (auto r = putPlatformPassword(*store, target, "pw", saved->updatedAt); !r) errors.push_back(r.error());
    if (auto r = revealPlatformPassword(*store, target); !r) errors.push_back(r.error());
    if (auto r = deletePlatformPassword(*store, target, saved->updatedAt); !r) errors.push_back(r.error());
    ASSERT_EQ(errors.size(), 4u) << target;
    for (const Error& e : errors) expectApiError(e, 404, "记录不存在");
  }
  // The password row outlived the deletion, so the restored profile reveals it without a new save.
  ASSERT_TRUE(restoreProfile(*store, id));
  auto revealed = revealPlatformPassword(*store, id);
  ASSERT_TRUE(revealed);
  EXPECT_EQ(revealed->view(), "pw");
}

}  // namespace
}  // namespace halvestra
