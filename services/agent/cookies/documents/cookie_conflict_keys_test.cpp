/*
 * Checks the conflict-key rules at their limits, the counts that normalization reports, and the
 * order of refusals in the planner. None of it needs a cookie database: the first two tests work
 * on keys in memory, and the last hands the planner a directory that isn't there. Refusals are
 * compared by their exact message, so a reworded message has to be changed here as well.
 */
#include "cookies/documents/cookie_conflicts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvestra {
namespace {

TEST(CookieConflictKeys, KeyRules) {
  struct Case {
    const char* what;
    std::string host, path, name;
    bool ok;
  };
  // 257 two-byte characters make 514 bytes, well under the 1024-byte limit, so only the limit of
  // 256 code points can refuse this name.
  std::string astral257;
  for (int i = 0; i < 257; ++i) astral257 += "é";
  // The slash and 1024 two-byte characters make 2049 bytes but 1025 code points, one more than a
  // path may have.
  std::string points1025 = "/";
  for (int i = 0; i < 1024; ++i) points1025 += "é";
  const std::vector<Case> cases = {
      {"plain", "a.example", "/", "n", true},
      {"an empty host", "", "/", "n", false},
      {"253 bytes", std::string(253, 'a'), "/", "n", true},
      {"254 bytes with a leading dot", "." + std::string(253, 'a'), "/", "n", true},
      {"254 bytes without it", std::string(254, 'a'), "/", "n", false},
      {"255 bytes with a dot", "." + std::string(254, 'a'), "/", "n", false},
      {"a path without a slash", "a.example", "a", "n", false},
      {"an empty path", "a.example", "", "n", false},
      {"a path of 4096 bytes", "a.example", "/" + std::string(4095, 'a'), "n", false},
      {"a path of 1024 code points", "a.example", "/" + std::string(1023, 'a'), "n", true},
      {"a path of 1025 code points", "a.example", points1025, "n", false},
      {"an empty name", "a.example", "/", "", false},
      {"a name of 256 code points", "a.example", "/", std::string(256, 'n'), true},
      {"a name of 257 code points under 1024 bytes", "a.example", "/", astral257, false},
      {"a name of 1025 bytes", "a.example", "/", std::string(1025, 'n'), false},
      {"broken UTF-8", "a.example", "/\xC3", "n", false},
      {"a C0 control", "a.example", "/", "n\x01", false},
      {"DEL", "a\x7f.example", "/", "n", false},
      {"U+0085", "a.example", "/", "n\xC2\x85", false},
      {"U+009F", "a.example", "/\xC2\x9F", "n", false},
      {"U+00A0 is no control", "a.example", "/", "n\xC2\xA0", true},
      {"non-ASCII hosts are keys too", "İa.example", "/", "n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(validConflictKey(c.host, c.path, c.name), c.ok) << c.what;
}

// Gives an empty string on success, the message of a 400 "invalid_input" refusal, and "unexpected"
// for any other error. The preview is copied out before the result is looked at.
std::string normalizeMessage(const std::vector<cookieConflictKey>& keys, cookieConflictPreview* out = nullptr) {
  cookieConflictPresence set;
  cookieConflictPreview preview;
  auto r = normalizeCookieConflictKeys(keys, set, preview);
  if (out) *out = preview;
  if (r) return "";
  const apiError* e = findApiError(r.error());
  return e && e->Status == 400 && e->Code == "invalid_input" ? e->Message : "unexpected";
}

TEST(CookieConflictKeys, NormalizationCountsAndRefusals) {
  const cookieConflictKey k{"a.example", "/", "n"};
  EXPECT_EQ(normalizeMessage({}), "Cookie 对照记录数必须在 1–1000 条之间");
  EXPECT_EQ(normalizeMessage(std::vector<cookieConflictKey>(1001, k)), "Cookie 对照记录数必须在 1–1000 条之间");
  // One bad key refuses the whole list, even after a good one.
  EXPECT_EQ(normalizeMessage({k, {"a.example", "x", "n"}}), "Cookie 对照键无效");
  cookieConflictPreview p;
  EXPECT_EQ(normalizeMessage(std::vector<cookieConflictKey>(1000, k), &p), "");
  EXPECT_EQ(p.sourceCount, 1000);
  EXPECT_EQ(p.sourceUniqueCount, 1);
  // The first of the 1000 equal keys counts as unique, the other 999 as duplicates.
  EXPECT_EQ(p.sourceDuplicateCount, 999);
  // Host case folds per code point (the simple mapping), path and name keep theirs.
  EXPECT_EQ(normalizeMessage({{"İa.Example", "/", "n"}, {"ia.example", "/", "n"}, {"ia.example", "/P", "n"},
                              {"ia.example", "/", "N"}},
                             &p),
            "");
  // The first two keys fold to the same host and merge; "/P" and "N" stay apart, which leaves 3
  // unique keys out of 4.
  EXPECT_EQ(p.sourceUniqueCount, 3);
  EXPECT_EQ(p.sourceDuplicateCount, 1);
  EXPECT_EQ(json::write(json::toValue(p)),
            R"({"sourceCount":4,"sourceUniqueCount":3,"sourceDuplicateCount":1,"existingKeyCount":0,"candidateNewCount":0,"targetCookieCount":0,"targetExists":false})");
}

TEST(CookieConflictPlans, PolicyAndDuplicatesBeforeTheDatabase) {
  // The directory does not exist: refusals that come before any reading leave it untouched.
  const std::string nowhere = "/nonexistent-cookie-plan-directory";
  const cookieConflictKey k{"a.example", "/", "n"};
  // Policy names are compared exactly, so a capital letter is enough for a refusal.
  auto p = planCookieConflictSelection(Context::background(), nowhere, {k}, "Reject");
  ASSERT_FALSE(p);
  EXPECT_EQ(findApiError(p.error())->Message, "Cookie 冲突策略无效");
  // The two hosts differ only in case, so they normalize to one key, which "skip_existing" doesn't
  // tolerate either.
  p = planCookieConflictSelection(Context::background(), nowhere, {k, {"A.example", "/", "n"}}, "skip_existing");
  ASSERT_FALSE(p);
  EXPECT_EQ(findApiError(p.error())->Message, "Cookie 文件含规范化同键重复记录");
}

}  // namespace
}  // namespace halvestra
