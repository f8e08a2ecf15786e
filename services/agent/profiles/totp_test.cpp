/*
 * Checks the code calculation and the secret decoder on fixed inputs, then the stored secret's
 * whole life on a real database. The store tests create a profile, save a secret with the version
 * they expect and look at the status, the code, the audit rows and the profile's own stamp.
 * Refused calls are checked twice, for the exact error and for leaving no trace. Times are passed
 * in as fixed seconds, so codes do not depend on when the tests run.
 */
#include "profiles/totp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "profiles/secrets_test_support.h"

namespace halvestra {
namespace {

using namespace std::chrono;
using secretstest::SecretsFixture;

// These messages are compared in full, and the constants in totp.cpp are local to that file, so a
// change of wording has to be made in both places.
const std::string kMalformed = "验证器密钥格式无效";
const std::string kStale = "验证器密钥已变化，请刷新后重试";
const std::string kUnbound = "验证器所属账号已变化或旧密钥未绑定，请重新录入密钥";
// Base32 of the ASCII text "12345678901234567890", the key of the published SHA-1 vectors.
const std::string kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

system_clock::time_point at(int64_t seconds) { return system_clock::time_point(std::chrono::seconds(seconds)); }

std::string bytesOf(const SecureBuffer& b) { return std::string(b.view()); }

TEST(TOTPCode, MatchesThePublishedSHA1Vectors) {
  // The published eight-digit values reduced to their last six digits. The last published
  // time (20000000000, in the year 2603) lies past the end of the clock's nanosecond range
  // (2262), so no request can be handled at it.
  const struct {
    // The second and third times lie on either side of 1111111110, a multiple of 30, so two
    // seconds bring a new code and a new end. "081804" and "005924" also show that leading zeros
    // are kept.
    int64_t time;
    const char* code;
    const char* validUntil;
  } cases[] = {
      {59, "287082", "1970-01-01T00:01:00Z"},
      {1111111109, "081804", "2005-03-18T01:58:30Z"},
      {1111111111, "050471", "2005-03-18T01:59:00Z"},
      {1234567890, "005924", "2009-02-13T23:32:00Z"},
      {2000000000, "279037", "2033-05-18T03:33:30Z"},
  };
  const SecureBuffer key = SecureBuffer::fromText("12345678901234567890");
  for (const auto& c : cases) {
    auto r = totpAt(key, at(c.time));
    ASSERT_TRUE(r) << c.time;
    EXPECT_EQ(r->code, c.code) << c.time;
    EXPECT_EQ(r->validUntil, c.validUntil) << c.time;
  }
}

TEST(TOTPCode, ValidUntilIsTheEndOfTheStep) {
  const SecureBuffer key = SecureBuffer::fromText("12345678901234567890");
  // On the boundary a new step starts; the fraction of a second before it still belongs to the old one.
  auto onBoundary = totpAt(key, at(1111111110));
  // One millisecond earlier is 1111111109.999, which rounds down to 1111111109 and so falls in the
  // step that ends at 01:58:30.
  auto justBefore = totpAt(key, at(1111111110) - milliseconds(1));
  ASSERT_TRUE(onBoundary && justBefore);
  EXPECT_EQ(onBoundary->validUntil, "2005-03-18T01:59:00Z");
  EXPECT_EQ(justBefore->validUntil, "2005-03-18T01:58:30Z");
  EXPECT_EQ(justBefore->code, "081804");
}

// The accepted rows cover case, separators and padding. "= =" passes because blanks are dropped
// before trailing padding is cut, while "=" in the middle stays and is refused. The digits 0, 1, 8
// and 9 are outside the alphabet. The last two rows show that the limit counts the bytes received,
// blanks included.
TEST(TOTPSecretText, DecodesWhatUsersType) {
  const struct {
    std::string text;
    std::string bytes;  // empty: refused
  } cases[] = {
      {"GEZDGNBVGY3TQOJQ", "1234567890"},
      {"gezdgnbvgy3tqojq", "1234567890"},
      {"gezd gnbv-gy3t\tqojq\r\n", "1234567890"},
      {"GEZDGNBVGY3TQOJQ====", "1234567890"},
      {"GEZDGNBVGY3TQOJQ= =", "1234567890"},
      {"KNEVG\xC5\xBFKTJFJUSU2J", "SISISISISI"},  // long s upper-cases to S
      {"GEZDGNBVGY3TQOJ0", ""},
      {"GEZDGNBVGY3TQOJ1", ""},
      {"GEZDGNBVGY3TQOJ8", ""},
      {"GEZDGNBVGY3TQOJ9", ""},
      {"GEZDGNBV=GY3TQOJQ", ""},
      {"GEZDGNBVGY3TQOJQ.", ""},
      {"GEZDGNBVGY3TQ\xC3\x96JQ", ""},
      {"", ""},
      {" - \t\r\n", ""},
      {"====", ""},
      {std::string(112, ' ') + "GEZDGNBVGY3TQOJQ", "1234567890"},  // 128 bytes
      {std::string(113, ' ') + "GEZDGNBVGY3TQOJQ", ""},            // 129 bytes
  };
  for (const auto& c : cases) {
    auto r = decodeTOTPSecret(c.text);
    if (c.bytes.empty()) {
      ASSERT_FALSE(r) << c.text;
      const apiError* e = findApiError(r.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Status, 400);
      EXPECT_EQ(e->Code, "invalid_input");
      EXPECT_EQ(e->Message, kMalformed);
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(bytesOf(*r), c.bytes) << c.text;
    }
  }
}

// The counts sit on the edges of both rules. 15 characters make a valid last group but only 9
// bytes, and 104 make 65 bytes, one too many. 102 leaves a group of 6, which no whole number of
// bytes produces, while its neighbours 101 and 103 give 63 and 64.
TEST(TOTPSecretText, AcceptsTenToSixtyFourBytes) {
  const struct {
    size_t characters;
    size_t bytes;  // 0: refused
  } cases[] = {{15, 0}, {16, 10}, {26, 16}, {101, 63}, {102, 0}, {103, 64}, {104, 0}};
  for (const auto& c : cases) {
    // "7" sets every bit, so the unused low bits of the last character are not zero.
    auto r = decodeTOTPSecret(std::string(c.characters, '7'));
    if (c.bytes == 0) {
      EXPECT_FALSE(r) << c.characters;
    } else {
      ASSERT_TRUE(r) << c.characters;
      EXPECT_EQ(r->size(), c.bytes) << c.characters;
    }
  }
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class TOTPStoreTest : public SecretsFixture {};

TEST_F(TOTPStoreTest, FirstSaveNeedsTheEmptyVersionAndEachSaveMovesIt) {
  const std::string id = createProfile("shop", "alice");
  auto none = profileTOTPStatus(*store, id);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (ProfileTOTPStatus{false, false, ""}));

  // With the clock frozen, a new version can differ from the last only because nextRevisionStamp
  // moves past the stored one.
  freezeClock();
  const std::string profileBefore = profileStamp(id);
  auto first = putProfileTOTP(*store, id, kRfcSecret, "");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->configured && first->accountMatched);
  EXPECT_NE(profileStamp(id), profileBefore);
  auto stored = profileTOTPStatus(*store, id);
  ASSERT_TRUE(stored);
  // The status put together by the save must equal the one read back from the database.
  EXPECT_EQ(*stored, *first);

  const int64_t auditsBefore = audits();
  // The empty version was right for the first save but is stale now that a secret is stored. The
  // refusal happens inside the mutation, and the unchanged audit count shows that it left no row.
  auto again = putProfileTOTP(*store, id, kRfcSecret, "");
  ASSERT_FALSE(again);
  expectApiError(again.error(), 409, kStale);
  EXPECT_EQ(audits(), auditsBefore);

  // The clock stands still, yet the next version differs from the one the first save wrote.
  const std::string profileAfterFirst = profileStamp(id);
  auto second = putProfileTOTP(*store, id, "MFRGGZDFMZTWQ2LK", first->updatedAt);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->updatedAt, first->updatedAt);
  EXPECT_NE(profileStamp(id), profileAfterFirst);
  // The second save replaced this version, so it cannot be used twice.
  auto stale = putProfileTOTP(*store, id, kRfcSecret, first->updatedAt);
  ASSERT_FALSE(stale);
  expectApiError(stale.error(), 409, kStale);

  // Four saves were tried and two succeeded, so there must be exactly two rows.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='update' AND entity_type='profile_totp' AND "
                  "entity_id=? AND detail='验证器密钥已保存'",
                  {id}),
            2);
  // Neither secret may appear in any audit row, in the form in which it was typed.
  EXPECT_EQ(auditsMentioning(kRfcSecret), 0);
  EXPECT_EQ(auditsMentioning("MFRGGZDFMZTWQ2LK"), 0);
}

TEST_F(TOTPStoreTest, CodeIsComputedFromTheStoredSecretWithoutAnAuditRow) {
  const std::string id = createProfile("shop", "alice");
  // The same key as kRfcSecret, typed in lower case and in groups, so time 59 must give the first
  // published code.
  ASSERT_TRUE(putProfileTOTP(*store, id, "gezd gnbv gy3t qojq gezd gnbv gy3t qojq", ""));
  const int64_t auditsBefore = audits();
  auto code = profileTOTPCode(*store, id, at(59));
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, (ProfileTOTPCode{"287082", "1970-01-01T00:01:00Z"}));
  ASSERT_TRUE(profileTOTPStatus(*store, id));
  EXPECT_EQ(audits(), auditsBefore);
  // The sealed value is not the secret.
  EXPECT_EQ(count("SELECT count(*) FROM profile_totp_secrets WHERE instr(wrapped_key,?)>0",
                  {Blob{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0'}}),
            0);
}

TEST_F(TOTPStoreTest, RefusedSecretChangesNothing) {
  const std::string id = createProfile();
  const int64_t auditsBefore = audits();
  // Fifteen characters decode to 9 bytes, one below the minimum, so the call fails before it
  // reaches the database.
  auto r = putProfileTOTP(*store, id, "GEZDGNBVGY3TQOJ", "");
  ASSERT_FALSE(r);
  expectApiError(r.error(), 400, kMalformed);
  EXPECT_EQ(audits(), auditsBefore);
  EXPECT_EQ(count("SELECT count(*) FROM profile_totp_secrets"), 0);
}

TEST_F(TOTPStoreTest, BindingFollowsTheProfilesAccount) {
  // Without any account the secret is bound to the empty account and reads back matched.
  const std::string id = createProfile();
  auto saved = putProfileTOTP(*store, id, kRfcSecret, "");
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(profileTOTPCode(*store, id, at(59)));

  // Changes the account through an ordinary profile save. The secret's row is not written, so the
  // status below keeps the saved version and only the match is lost.
  setAccount(id, "shop", "alice");
  auto status = profileTOTPStatus(*store, id);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ProfileTOTPStatus{true, false, saved->updatedAt}));
  auto code = profileTOTPCode(*store, id, at(59));
  ASSERT_FALSE(code);
  expectApiError(code.error(), 409, kUnbound);

  // The version is still the saved one, so the same secret can be stored again, and that binds it
  // to the new account.
  auto rebound = putProfileTOTP(*store, id, kRfcSecret, saved->updatedAt);
  ASSERT_TRUE(rebound);
  EXPECT_TRUE(profileTOTPCode(*store, id, at(59)));

  // A secret from before the binding existed is never matched.
  exec("UPDATE profile_totp_secrets SET account_key=NULL WHERE profile_id=?", {id});
  status = profileTOTPStatus(*store, id);
  ASSERT_TRUE(status);
  // The version is still reported for an unmatched secret, and a client needs it to replace or
  // delete the secret.
  EXPECT_EQ(*status, (ProfileTOTPStatus{true, false, rebound->updatedAt}));
  code = profileTOTPCode(*store, id, at(59));
  ASSERT_FALSE(code);
  expectApiError(code.error(), 409, kUnbound);
}

TEST_F(TOTPStoreTest, UnreadableSealIsAnInternalError) {
  const std::string id = createProfile();
  ASSERT_TRUE(putProfileTOTP(*store, id, kRfcSecret, ""));
  // One zero byte is still a blob and the binding is untouched, so the call passes the earlier
  // checks and fails only when unsealing.
  exec("UPDATE profile_totp_secrets SET wrapped_key=x'00' WHERE profile_id=?", {id});
  auto code = profileTOTPCode(*store, id, at(59));
  ASSERT_FALSE(code);
  // The error carries no API status, unlike the 404 and 409 refusals.
  EXPECT_EQ(findApiError(code.error()), nullptr);
  EXPECT_EQ(code.error().message(), "本地验证器密钥无法解密");
}

TEST_F(TOTPStoreTest, DeleteNeedsTheStoredVersion) {
  const std::string id = createProfile();
  // The empty version would match "nothing stored", yet deleting nothing must be reported as not
  // found.
  auto missing = deleteProfileTOTP(*store, id, "");
  ASSERT_FALSE(missing);
  expectApiError(missing.error(), 404, "记录不存在");

  auto saved = putProfileTOTP(*store, id, kRfcSecret, "");
  ASSERT_TRUE(saved);
  setAccount(id, "shop", "someone else");  // the account need not match
  const int64_t auditsBefore = audits();
  // Empty text is a stale version once a secret exists, so a delete cannot skip the version.
  auto stale = deleteProfileTOTP(*store, id, "");
  ASSERT_FALSE(stale);
  expectApiError(stale.error(), 409, kStale);
  EXPECT_EQ(audits(), auditsBefore);

  const std::string profileBefore = profileStamp(id);
  ASSERT_TRUE(deleteProfileTOTP(*store, id, saved->updatedAt));
  // Deleting the secret counts as a change of the profile, so the profile's stamp must move as
  // well.
  EXPECT_NE(profileStamp(id), profileBefore);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='delete' AND entity_type='profile_totp' AND "
                  "entity_id=? AND detail='验证器密钥已删除'",
                  {id}),
            1);
  auto status = profileTOTPStatus(*store, id);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ProfileTOTPStatus{false, false, ""}));
  // Once the secret is gone the code request gives 404, not the 409 of an unmatched account.
  auto code = profileTOTPCode(*store, id, at(59));
  ASSERT_FALSE(code);
  expectApiError(code.error(), 404, "记录不存在");
}

TEST_F(TOTPStoreTest, RecycleBinHidesTheSecretUntilRestore) {
  const std::string id = createProfile();
  auto saved = putProfileTOTP(*store, id, kRfcSecret, "");
  ASSERT_TRUE(saved);
  ASSERT_TRUE(deleteProfile(*store, id));
  // A deleted profile and an id that never existed must give the same answer.
  for (const std::string& target : {id, std::string("not-an-id")}) {
    std::vector<Error> errors;
    if (auto r = profileTOTPStatus(*store, target); !r) errors.push_back(r.error());
    // The version passed here and to the delete is the stored one, so the error cannot come from a
    // version mismatch.
    if (auto r = putProfileTOTP(*store, target, kRfcSecret, saved->updatedAt); !r) errors.push_back(r.error());
    if (auto r = profileTOTPCode(*store, target, at(59)); !r) errors.push_back(r.error());
    if (auto r = deleteProfileTOTP(*store, target, saved->updatedAt); !r) errors.push_back(r.error());
    // Only failures are collected, so a count of four proves that none of the calls went through
    // before the errors are compared.
    ASSERT_EQ(errors.size(), 4u) << target;
    for (const Error& e : errors) expectApiError(e, 404, "记录不存在");
  }
  ASSERT_TRUE(restoreProfile(*store, id));
  auto status = profileTOTPStatus(*store, id);
  ASSERT_TRUE(status);
  // The secret's row outlives the profile's deletion: after the restore it has the same version
  // and still matches the account.
  EXPECT_EQ(*status, *saved);
}

}  // namespace
}  // namespace halvestra
