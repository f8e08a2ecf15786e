// The owned-copy rehearsal on a profile whose user-data Debian's Chromium made: the core's steps
// in order, the guarded session, the copy removed on every way out and one audit row per copy.
#include "cookies/staging/cookie_owned_copy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cookies/staging/chromium_profile_test_support.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "core/profiles.h"
#include "profiledata/profile_fs.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using cookietest::unixNow;

// Gives the API error's code where there is one, even when it is joined with plain errors, and
// otherwise the message behind "plain: ", so a test can tell a refusal with a code from a bare
// failure.
std::string codeOf(const std::optional<Error>& e) {
  if (!e) return "ok";
  const apiError* a = findApiError(*e);
  return a ? a->Code : "plain: " + e->message();
}

class CookieOwnedCopyTest : public cookietest::ChromiumProfileTest {
 protected:
  // Loads the profile row and its runtime version once, because the rehearsal takes both as
  // arguments instead of reading them itself.
  void SetUp() override {
    ChromiumProfileTest::SetUp();
    auto p = getProfile(*store, id);
    ASSERT_TRUE(p);
    profile = *p;
    auto rt = profileRuntimeVersion(*store, id);
    ASSERT_TRUE(rt);
    runtime = *rt;
  }
  // Resets the file operations first. A failed ASSERT leaves the test body at once, and the
  // override would otherwise still point at an object local to that body.
  void TearDown() override {
    setProfileFileOpsForTesting(nullptr);
    ProfileDataTest::TearDown();
  }
  // Lists staged copies only, by their ".restore-" prefix, with full paths so that a test can
  // delete what it kept on purpose.
  std::vector<std::string> copies() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(fs::path(ud).parent_path())) {
      if (e.path().filename().string().starts_with(".restore-")) out.push_back(e.path().string());
    }
    return out;
  }
  // Runs the core with the real browser launcher and a check that counts its calls, so a test can
  // both measure how often the guard runs and make it fail at a chosen point.
  cookieOwnedCopyOutcome rehearse(const Context& ctx, const cookieOwnedCopyWriter& writer,
                                  const cookieOwnedCopyFact& fact, const cookieOwnedCopyTargetCheck& target = nullptr,
                                  std::string_view prefix = "cookies_json_v2_rehearsal",
                                  std::string_view label = "Cookie v2") {
    return rehearseCookieOwnedCopy(*manager, ctx, runtime, startCookieStagePipe,
                                   [this](const Context& c) -> Result<void> {
                                     ++checks;
                                     // With failChecksAfter at N the first N checks pass and
                                     // number N + 1 fails, as do those after it; a negative value
                                     // turns this off. The counter is not reset between
                                     // rehearsals.
                                     if (failChecksAfter >= 0 && checks > failChecksAfter) return fail("task moved on");
                                     if (c.done()) return fail("context ended");
                                     return {};
                                   },
                                   target, writer, fact, profile, *chromium, prefix, label);
  }
  // Matches the detail text exactly as well as the action, so a changed wording or a wrong label
  // shows up as a count of zero.
  int64_t auditRows(const std::string& action, const std::string& detail) {
    return count("SELECT count(*) FROM audit WHERE action=? AND detail=? AND entity_type='profile' AND entity_id=?",
                 {action, detail, id});
  }

  Profile profile;
  std::optional<ProfileRuntimeVersion> runtime;
  int checks = 0;
  int failChecksAfter = -1;
};

TEST_F(CookieOwnedCopyTest, TheBrowserWritesAndProvesTheCookiesOnTheCopyOnly) {
  setRecords({{"owned.test", false, "/", true, true, unixNow() + 86400, "owned", "value-one"}});
  auto before = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(before);
  std::vector<std::pair<std::string, std::string>> facts;
  std::string copyDir;
  bool copyEmptyAtFact = false;
  auto writer = [&](const Context& c, const std::string& dir, const cookieStartBrowser& start,
                    const Browser& b) -> Result<void> {
    copyDir = dir;
    auto window = std::make_shared<cookieNativeWriteWindow>();
    // The two steps run in separate browser sessions on the same directory, so the second proves
    // that the cookies survived a restart and were not merely held in memory.
    return runCookieStageBrowsers(
        c, dir, start,
        {[&, window](const Context& sc, cookieStageBrowser& s) -> Result<void> {
           auto w = writeCookieRehearsalRecords(sc, s, input.source.cookies);
           if (!w) return fail(w.error());
           *window = *w;
           return {};
         },
         [&, window](const Context& sc, cookieStageBrowser& s) -> Result<void> {
           return verifyCookieRehearsalRecords(sc, s, input.source.cookies, *window);
         }},
        b);
  };
  auto fact = [&](const std::string& snapshotId, const std::string& copyId) -> Result<void> {
    facts.emplace_back(snapshotId, copyId);
    // On the second call the directory must exist and still be empty, which pins the order: the
    // copy id is recorded before any profile data is extracted.
    if (!copyId.empty()) {
      const std::string dir = fs::path(ud).parent_path().string() + "/.restore-" + copyId;
      copyEmptyAtFact = fs::is_directory(dir) && fs::is_empty(dir);
    }
    return {};
  };
  auto out = rehearse(Context(), writer, fact);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_TRUE(out.result.CopyDiscarded);
  EXPECT_FALSE(out.result.CleanupPending);
  EXPECT_EQ(out.result.BrowserVersion, chromium->Version);
  EXPECT_EQ(out.result.CopyID.size(), 32u);
  EXPECT_EQ(out.result.BeforeSnapshotID.size(), 32u);
  // Exactly two facts in this order: the snapshot id alone, then the same snapshot id with the
  // copy's id.
  EXPECT_EQ(facts, (std::vector<std::pair<std::string, std::string>>{{out.result.BeforeSnapshotID, ""},
                                                                      {out.result.BeforeSnapshotID, out.result.CopyID}}));
  EXPECT_TRUE(copyEmptyAtFact);
  EXPECT_EQ(fs::path(copyDir).filename().string(), ".restore-" + out.result.CopyID);
  EXPECT_FALSE(fs::exists(copyDir));
  // Two starts, the DevTools methods of both sessions, after the writer and after the removal.
  EXPECT_GT(checks, 6);
  // The live tree is compared without any path exempted, so even the cookie database must be
  // unchanged.
  auto after = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(after);
  EXPECT_EQ(*before, *after);
  EXPECT_EQ(auditRows("cookies_json_v2_rehearsal_completed",
                      "内部 Cookie v2 副本重启验证通过且副本已清理；未导入原环境，不记录 Cookie 内容"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action LIKE 'cookies_json_v2_rehearsal%'"), 1);

  // A check that starts failing inside a session stops that session's next DevTools method.
  failChecksAfter = checks + 2;
  auto stopped = rehearse(Context(), writer, nullptr);
  // The check's own "task moved on" would read as "plain: task moved on" here; the caller gets a
  // coded error in its place.
  EXPECT_EQ(codeOf(stopped.error), "cookie_rehearsal_failed");
  EXPECT_TRUE(stopped.result.CopyDiscarded);
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='cookies_json_v2_rehearsal_failed'"), 1);
}

TEST_F(CookieOwnedCopyTest, EveryWayOutRemovesTheCopyAndAuditsOnce) {
  enum class Writer { passes, fails, endsContext };
  const std::string failed = " 副本排演未完成；未导入原环境，不记录 Cookie 内容或协议错误";
  // In the context case the writer succeeds, but the check after it fails with a plain "context
  // ended" and the 408 is joined behind that, so the code found is "request_cancelled". In the
  // last case the target check refuses before the writer is reached, and the copy is still
  // discarded.
  const struct {
    std::string what;
    Writer writer;
    int factFailsAt;  // 0: never; -1: no recorder
    bool targetFails, keepCopy;
    std::string prefix, label;
    std::string wantCode, wantAction, wantDetail;
    bool discarded, pending;
  } cases[] = {
      {"no recorder, all pass", Writer::passes, -1, false, false, "cookies_json_v2_rehearsal", "Cookie v2", "ok",
       "cookies_json_v2_rehearsal_completed",
       "内部 Cookie v2 副本重启验证通过且副本已清理；未导入原环境，不记录 Cookie 内容", true, false},
      {"context ends after the writer", Writer::endsContext, 0, false, false, "cookies_json_v2_rehearsal", "Cookie v2",
       "request_cancelled", "cookies_json_v2_rehearsal_failed", "内部 Cookie v2" + failed, true, false},
      {"recorder fails on its second call", Writer::passes, 2, false, false, "cookies_json_v2_rehearsal", "Cookie v2",
       "plain: recorder refused", "cookies_json_v2_rehearsal_failed", "内部 Cookie v2" + failed, true, false},
      {"copy not removable", Writer::fails, 0, false, true, "cookies_json_v2_rehearsal", "Cookie v2",
       "cookie_rehearsal_cleanup_failed", "cookies_json_v2_rehearsal_failed", "内部 Cookie v2" + failed, false, true},
      {"persistent target check fails", Writer::passes, 0, true, false, "cookies_persistent_rehearsal",
       "持久扩展 Cookie", "plain: not the planned copy", "cookies_persistent_rehearsal_failed",
       "内部 持久扩展 Cookie" + failed, true, false},
  };
  cookietest::KeepCopiesOps keep;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the keepCopy case gets operations under which the removal fails; the others use the
    // real ones.
    setProfileFileOpsForTesting(c.keepCopy ? &keep : nullptr);
    auto [ctx, cancel] = withCancel(Context());
    int factCalls = 0;
    bool wrote = false;
    auto writer = [&](const Context&, const std::string& dir, const cookieStartBrowser&,
                      const Browser&) -> Result<void> {
      // Looks for the cookie database in the copy, so true means both that the writer was reached
      // and that extraction had already filled the directory.
      wrote = fs::exists(dir + "/Default/Cookies");
      if (c.writer == Writer::fails) return fail("writer refused");
      if (c.writer == Writer::endsContext) cancel();
      return {};
    };
    auto recorder = [&](const std::string&, const std::string&) -> Result<void> {
      // Counting starts at 1, so a factFailsAt of 0 never matches, while 2 refuses the call that
      // carries the copy id.
      if (++factCalls == c.factFailsAt) return fail("recorder refused");
      return {};
    };
    auto target = [&](const Context&, const std::string&) -> Result<void> {
      return c.targetFails ? Result<void>(fail("not the planned copy")) : Result<void>{};
    };
    const int64_t auditsBefore = auditCount();
    // Taken before each run because the cases share one store, and several of them write the same
    // action and detail.
    const int64_t rowsBefore = auditRows(c.wantAction, c.wantDetail);
    auto out = rehearse(ctx, writer, c.factFailsAt < 0 ? cookieOwnedCopyFact() : cookieOwnedCopyFact(recorder), target,
                        c.prefix, c.label);
    EXPECT_EQ(codeOf(out.error), c.wantCode);
    if (c.keepCopy) {
      ASSERT_TRUE(out.error);
      // The cleanup failure stands behind the writer's own error.
      EXPECT_NE(out.error->message().find("writer refused"), std::string::npos) << out.error->message();
    }
    // A refusal from the second recorder call or from the target check comes before the writer; in
    // the remaining cases it must have run, even where it fails.
    EXPECT_EQ(wrote, c.factFailsAt != 2 && !c.targetFails);
    EXPECT_EQ(out.result.CopyDiscarded, c.discarded);
    EXPECT_EQ(out.result.CleanupPending, c.pending);
    EXPECT_EQ(out.result.CopyID.size(), 32u);
    // The total must rise by one as well as the matching rows, so a second row with another action
    // or text would be noticed.
    EXPECT_EQ(auditCount(), auditsBefore + 1);
    EXPECT_EQ(auditRows(c.wantAction, c.wantDetail), rowsBefore + 1);
    EXPECT_EQ(copies().size(), c.keepCopy ? 1u : 0u);
    setProfileFileOpsForTesting(nullptr);
    // Deletes the kept copy once the real operations are back, so the next case starts with none
    // and its count of copies stays meaningful.
    for (const std::string& left : copies()) fs::remove_all(left);
  }

  // A snapshot that cannot be taken: no ids, no copy, no audit row.
  auto [ended, cancel] = withCancel(Context());
  // Cancelled before the call, so the snapshot is the step that fails and the run returns before
  // any directory or audit row is made.
  cancel();
  const int64_t auditsBefore = auditCount();
  bool wrote = false;
  auto out = rehearse(
      ended, [&](const Context&, const std::string&, const cookieStartBrowser&, const Browser&) -> Result<void> {
        wrote = true;
        return {};
      },
      nullptr);
  EXPECT_TRUE(out.error);
  EXPECT_FALSE(wrote);
  EXPECT_TRUE(out.result.BeforeSnapshotID.empty());
  EXPECT_TRUE(out.result.CopyID.empty());
  // Both flags stay false because there was no copy to discard or to leave pending.
  EXPECT_FALSE(out.result.CopyDiscarded || out.result.CleanupPending);
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(auditCount(), auditsBefore);
}

}  // namespace
}  // namespace halvestra
