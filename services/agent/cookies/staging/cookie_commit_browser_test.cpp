// The internal commit on a profile whose user-data Debian's Chromium made: the browser writes on
// a staged copy, only its cookie database is published through the exchange, and a live tree that
// moved after the backup is never published.
#include "cookies/staging/cookie_commit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "cookies/staging/chromium_profile_test_support.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "cookies/store/chromium_store_test_support.h"
#include "cookies/store/cookie_database.h"
#include "core/ids.h"
#include "internal/platform/job.h"
#include "profiledata/profile_data_publish.h"
#include "profiledata/profiledata_test_support.h"
#include "tests/support/shell.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using cookietest::unixNow;

// Flattens an outcome into one string that a single comparison can check: "ok" without an error,
// status and message for an API error, as in "409 ...", and "plain: ..." for anything else.
std::string outcomeOf(const std::optional<Error>& e) {
  if (!e) return "ok";
  const apiError* a = findApiError(*e);
  return a ? std::to_string(a->Status) + " " + a->Message : "plain: " + e->message();
}

class CookieCommitTest : public cookietest::ChromiumProfileTest {
 protected:
  // The base set-up must run first, since it provides the manager the staging service is built on,
  // and the commit service takes a reference to that staging service. The one record expires 30 *
  // 86400 = 2592000 seconds ahead, so it is still live when the browser stores it.
  void SetUp() override {
    ChromiumProfileTest::SetUp();
    staging = std::make_unique<CookieStagingService>(*manager);
    commit = std::make_unique<CookieCommitService>(*staging);
    setRecords({{"commit.test", false, "/", true, true, unixNow() + 30 * 86400, "imported", "value-one"}});
  }
  // Names whatever stands beside user-data in the profile's folder, so an empty list means that no
  // staged copy, candidate or exchange entry was left.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(fs::path(ud).parent_path())) {
      if (e.path().filename() != "user-data") out.push_back(e.path().filename().string());
    }
    return out;
  }

  std::unique_ptr<CookieStagingService> staging;
  // Declared after staging so that it is destroyed first; it holds a reference to the staging
  // service.
  std::unique_ptr<CookieCommitService> commit;
};

TEST_F(CookieCommitTest, OnlyTheCookieDatabaseIsPublished) {
  auto before = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(before);
  auto out = commit->commitProfileCookiesPolicy(Context(), "reject", input);
  ASSERT_FALSE(out.error) << outcomeOf(out.error);
  EXPECT_TRUE(out.result.Committed);
  EXPECT_FALSE(out.result.RolledBack);
  EXPECT_EQ(out.result.ImportedCount, 1);
  EXPECT_FALSE(out.result.BeforeSnapshotID.empty());
  EXPECT_EQ(audits("cookies_import_committed"), 1);
  auto after = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(after);
  // The match is given the one path that may differ. The next expectation demands that it did
  // differ, so a commit that wrote nothing cannot pass.
  EXPECT_TRUE(cookiePublicationTreeMatches(*before, *after, "Default/Cookies"));
  EXPECT_NE(before->at("Default/Cookies"), after->at("Default/Cookies"));
  EXPECT_EQ(cookietest::sqliteOut(ud + "/Default/Cookies", "SELECT count(*) FROM cookies WHERE host_key='commit.test'"),
            "1");

  // Every key present now: "skip_existing" writes nothing, takes no snapshot and publishes nothing.
  auto cookies = inspectCookieClearFile(ud);
  ASSERT_TRUE(cookies);
  // The first commit changed the database file, so the hash the input expects is taken again from
  // the live file.
  input.expectedCookieSHA256 = cookies->preview.sha256;
  auto skipped = commit->commitProfileCookiesPolicy(Context(), "skip_existing", input);
  ASSERT_FALSE(skipped.error) << outcomeOf(skipped.error);
  EXPECT_TRUE(skipped.result.NoOp);
  EXPECT_TRUE(skipped.result.BeforeSnapshotID.empty());
  EXPECT_EQ(skipped.result.SkippedCount, 1);
  EXPECT_EQ(audits("cookies_import_skipped"), 1);
  // The streamed front() is evaluated only when the expectation fails, which is when the list has
  // an entry.
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

TEST_F(CookieCommitTest, ALiveFileAddedAfterTheBackupStopsThePublication) {
  auto before = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(before);
  auto runner = [&](const Context& c, const cookieCommitStep& step, const cookiePlanRecorder& recorder,
                    const cookieRehearsalInput& working) {
    // The write and verify steps are separate callables, so they share the window through this
    // pointer: the first fills it, the second checks the stored cookies against it.
    auto window = std::make_shared<cookieNativeWriteWindow>();
    return staging->runProfileCookieWritePolicy(
        c, id,
        [&, window](const Context& sc, cookieStageBrowser& b) -> Result<void> {
          // The file goes into the live user-data, not the staged copy, so the browser's own write
          // is undisturbed and it is the live tree that no longer equals the backup.
          put(ud + "/Default/added-after-backup", "x");
          auto w = writeCookieRehearsalRecords(sc, b, working.source.cookies);
          if (!w) return fail(w.error());
          *window = *w;
          return {};
        },
        [&, window](const Context& sc, cookieStageBrowser& b) -> Result<void> {
          return verifyCookieRehearsalRecords(sc, b, working.source.cookies, *window);
        },
        step, recorder, "reject");
  };
  auto out = commit->commitProfileCookiesRunPolicy(Context(), "reject", runner, input);
  EXPECT_EQ(outcomeOf(out.error), "409 原浏览数据与提交前备份不一致，请重新核对");
  EXPECT_FALSE(out.result.Committed);
  EXPECT_EQ(audits("cookies_import_failed"), 1);
  EXPECT_TRUE(leftovers().empty());
  // The test's own file is taken out again first, so equal trees mean the refused commit changed
  // nothing else in user-data.
  fs::remove(ud + "/Default/added-after-backup");
  auto after = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(after);
  EXPECT_EQ(*before, *after);
}

TEST_F(CookieCommitTest, AStopAtAnyExchangeCheckpointIsRolledBackOrFinishedByTheNextStart) {
  auto before = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(before);
  // What a kill at each checkpoint leaves on disk: the profile's folder as it stands there, with
  // the staged copy, the candidate and the exchange's entries, copied into a data root of its own.
  halvestra::testing::TempDir crashes;
  std::vector<std::string> reached;
  // Returns success after each copy, so a single commit runs to its end and yields one crash image
  // per stage, each under a directory named after that stage.
  commit->testCheckpoint = [&](const std::string& stage) -> Result<void> {
    reached.push_back(stage);
    const std::string at = crashes.path() + "/" + stage + "/profiles";
    fs::create_directories(at);
    const auto copied = halvestra::testing::runShell("cp -a '" + fs::path(ud).parent_path().string() + "' '" + at + "/'");
    if (copied.status != 0) return fail("copy at " + stage + ": " + copied.out);
    return {};
  };
  auto out = commit->commitProfileCookiesPolicy(Context(), "reject", input);
  ASSERT_FALSE(out.error) << outcomeOf(out.error);
  ASSERT_TRUE(out.result.Committed);
  auto committed = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(committed);

  // The commit marker is the turning point: a stop before after_commit_marker,
  // after_pending_marker included, must come back as the old tree, and from there on as the
  // committed one. That makes five rollbacks and three finishes.
  const struct {
    std::string stage;
    bool finished;
  } cases[] = {{"before_original_move", false}, {"after_original_move", false}, {"after_candidate_move", false},
               {"before_commit_marker", false}, {"after_pending_marker", false}, {"after_commit_marker", true},
               {"before_cleanup", true},        {"after_cleanup", true}};
  // Eight stages must have been reported; the existence check in the loop then ties each listed
  // name to a copy that was made.
  EXPECT_EQ(reached.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    const std::string crashRoot = crashes.path() + "/" + c.stage;
    ASSERT_TRUE(fs::exists(crashRoot + "/profiles/" + id));
    // Recovery gets the stage's own directory as its data root, so each crash image is repaired
    // separately and the live profile takes no part.
    auto repaired = recoverSnapshotSwapsWithCheckpoint(crashRoot, {});
    ASSERT_TRUE(repaired) << repaired.error().message();
    auto tree = cookiePublicationTree(Context(), crashRoot + "/profiles/" + id + "/user-data");
    ASSERT_TRUE(tree);
    EXPECT_EQ(*tree, c.finished ? *committed : *before);
    // Nothing of the exchange or the copies is left beside user-data.
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(crashRoot + "/profiles/" + id)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"user-data"});
  }
}

}  // namespace
}  // namespace halvestra
