// The rehearsal task service on a profile whose user-data Debian's Chromium made: the runner and
// the persistent core through the trusted browser's proof and the owned copy, with the sessions
// on the copy played by a scripted store (a forced close, a cookie lost across the restart) and
// a copy that cannot be removed.
#include "cookies/rehearsal/rehearsal_task_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "cookies/rehearsal/rehearsal_scripted_browser_test_support.h"
#include "cookies/rehearsal/rehearsal_records_test_support.h"
#include "cookies/staging/chromium_profile_test_support.h"
#include "cache/cache_service.h"
#include "core/profiles.h"
#include "profiledata/pending_work.h"
#include "profiledata/profile_fs.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rehearsaltest::record;
using rehearsaltest::scriptedBrowser;
using rehearsaltest::scriptedStore;

// Folds an error into one comparable line, such as "409 conflict ..." for an API error, so a
// single assertion pins status, code and message together. An error with no API part gets the
// prefix "plain: " and so cannot match such an expectation.
std::string outcome(const Error& e) {
  const apiError* a = findApiError(e);
  return a ? std::to_string(a->Status) + " " + a->Code + " " + a->Message : "plain: " + e.message();
}

// Fixture that runs the real task service on a Chromium-made profile and replaces only the browser
// launch. The launcher reads the shared scripted member, so a test sets up that store before it
// submits and reads the session count from it afterwards.
class RehearsalTaskServiceTest : public cookietest::ChromiumProfileTest {
 protected:
  void SetUp() override {
    ChromiumProfileTest::SetUp();
    installRehearsalTaskFamilies();
    service = std::make_unique<CookieRehearsalTaskService>(*manager);
    // The lambda captures this, so the service must not outlive the fixture; TearDown therefore
    // resets the service first.
    service->launcherForTesting = [this](const Context&, const std::string&,
                                         const Browser&) -> Result<std::unique_ptr<cookieStageBrowser>> {
      // One launch is one session, so this count shows how far a rehearsal got before it ended.
      ++scripted.sessions;
      return std::unique_ptr<cookieStageBrowser>(std::make_unique<scriptedBrowser>(scripted));
    };
    persistent.profileID = id;
    // The three expected values come from the fixture's own input, so the request describes the
    // profile as it stands and is not turned away as stale.
    persistent.updatedAt = input.expectedUpdatedAt;
    persistent.browserVersion = input.expectedBrowserVersion;
    persistent.cookieSHA256 = input.expectedCookieSHA256;
    persistent.confirm = true;
    persistent.records = {record("a"), record("b", "b.example")};
  }
  void TearDown() override {
    service.reset();
    // Cleared here as well as in the test body, because a failed ASSERT leaves the body early and
    // the override would otherwise carry over into the next test.
    setProfileFileOpsForTesting(nullptr);
    ProfileDataTest::TearDown();
  }
  // Submits the shared persistent input under the given key, waits for the workers and reads the
  // job back by its ID. The submit result must still say queued, since it describes the task at
  // creation; the state to judge is the one read afterwards. A failed step yields an empty job, so
  // the caller's own expectations fail too.
  rehearsalPublicJob ended(const std::string& key) {
    auto submitted = service->submitPublicPersistentRehearsal(key, persistent);
    EXPECT_TRUE(submitted) << outcome(submitted.error());
    if (!submitted) return {};
    EXPECT_EQ(submitted->state, "queued");
    EXPECT_TRUE(service->waitWorkers(120s));
    auto job = service->getPublicTask(rehearsalFamilyKind::persistent, submitted->id);
    EXPECT_TRUE(job);
    return job ? *job : rehearsalPublicJob{};
  }
  // Finds rehearsal copies on disk by the ".restore-" name prefix among the entries beside the
  // profile's user-data directory. Looking at the disk keeps this check independent of what the
  // job record claims.
  std::vector<std::string> copies() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(fs::path(ud).parent_path())) {
      if (e.path().filename().string().starts_with(".restore-")) out.push_back(e.path().string());
    }
    return out;
  }

  std::unique_ptr<CookieRehearsalTaskService> service;
  scriptedStore scripted;
  persistentRehearsalInput persistent;
};

TEST_F(RehearsalTaskServiceTest, TheOutcomeOfTheSessionsOnTheCopyIsRecorded) {
  // One scripted run and the job it must end as; between is applied to the store between the two
  // sessions, and a null one changes nothing.
  struct Case {
    const char* what;
    bool forceClose;
    std::function<void(scriptedStore&)> between;
    std::string state, code;
  };
  const Case cases[] = {
      {"both read-backs equal", false, nullptr, "succeeded", ""},
      {"a forced close", true, nullptr, "failed", "persistent_cookie_rehearsal_failed"},
      {"a cookie lost across the restart", false, [](scriptedStore& s) { s.cookies.pop_back(); }, "failed",
       "persistent_cookie_rehearsal_failed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh store for each case, so that the session count and the cookies do not carry over
    // from the case before.
    scripted = scriptedStore{};
    scripted.forceClose = c.forceClose;
    scripted.betweenSessions = c.between;
    // The key is 31 zeros and one digit, 32 characters in all. It has to differ for each case,
    // because creation under a known key returns the existing task instead of running a new one.
    const rehearsalPublicJob job = ended(std::string(31, '0') + std::to_string(++n));
    EXPECT_EQ(job.state, c.state) << c.what;
    EXPECT_EQ(job.errorCode, c.code) << c.what;
    EXPECT_EQ(job.beforeSnapshotId.size(), 32u) << c.what;
    EXPECT_EQ(job.copyId.size(), 32u) << c.what;
    // The copy has to go after a failed rehearsal too, not just after a successful one.
    EXPECT_TRUE(job.copyDiscarded) << c.what;
    EXPECT_FALSE(job.finishedAt.empty()) << c.what;
    EXPECT_EQ(scripted.sessions, c.forceClose ? 1 : 2) << c.what << ": a forced close ends the first session";
    EXPECT_TRUE(copies().empty()) << c.what;
  }
  // Three cases ran: one succeeded and two failed, and each leaves one audit entry of its kind.
  EXPECT_EQ(audits("cookies_persistent_rehearsal_completed"), 1);
  EXPECT_EQ(audits("cookies_persistent_rehearsal_failed"), 2);
  // The list, newest first, and its bounds.
  auto listed = service->listPublicTasks(rehearsalFamilyKind::persistent, id, 2);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].errorCode, "persistent_cookie_rehearsal_failed");
  EXPECT_EQ(outcome(service->listPublicTasks(rehearsalFamilyKind::persistent, "", 201).error()),
            "400 invalid_input 排演查询环境或数量无效");
  // Each family keeps its own table, so the profile's three persistent tasks do not show up in the
  // v2 list.
  auto none = service->listPublicTasks(rehearsalFamilyKind::cookieV2, id, 50);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RehearsalTaskServiceTest, ACopyThatCannotBeRemovedHoldsTheProfileUntilARestart) {
  // Stands in for the file operations so that the copy stays on disk; it is declared before the
  // job runs because the override holds its address.
  cookietest::KeepCopiesOps keep;
  setProfileFileOpsForTesting(&keep);
  const rehearsalPublicJob job = ended(std::string(32, '7'));
  EXPECT_EQ(job.state, "cleanup_pending");
  EXPECT_EQ(job.errorCode, "persistent_cookie_rehearsal_cleanup_failed");
  EXPECT_TRUE(job.cleanupPending);
  EXPECT_FALSE(job.copyDiscarded);
  // A task awaiting cleanup still counts as open, and an open task carries no finish time.
  EXPECT_EQ(job.finishedAt, "");
  ASSERT_EQ(copies().size(), 1u);

  // The gate stays taken, and the pending guard names the copy.
  EXPECT_EQ(outcome(manager->reserveSnapshotData(id).error()), "409 conflict 环境浏览数据任务正在执行");
  EXPECT_EQ(outcome(ensureNoPendingWork(PendingWork::persistentTrialCopy, *store, id).error()),
            "409 conflict 独立持久扩展 Cookie 排演副本待清理，请保留数据根并重启核对");
  CacheService cache(*manager);
  auto restore = cache.cacheRestoreSQL(Context::background(), id);
  ASSERT_FALSE(restore) << "a copy awaiting cleanup holds the cache restore too";
  EXPECT_EQ(findApiError(restore.error())->Code, "cache_restore_pending");
  // Cancelling in this state only sets the cancel flag. The state stays as it is, but the flag
  // later decides that recovery closes the task as cancelled and not as failed.
  auto cancelled = service->cancelPublicTask(rehearsalFamilyKind::persistent, job.id);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->state, "cleanup_pending");

  // Recovery waits for the copy to go, then closes the task as cancelled.
  service.reset();
  setProfileFileOpsForTesting(nullptr);
  EXPECT_EQ(outcome(recoverPersistentRehearsalTasks(*store, root.path()).error()),
            "409 conflict Cookie导出副本仍待清理");
  // Removing the copy by hand is what lets the second recovery pass; the first one left the task
  // row as it was.
  fs::remove_all(copies().front());
  ASSERT_TRUE(recoverPersistentRehearsalTasks(*store, root.path()));
  // Read straight from the store, since the service has been destroyed by now.
  auto closed = getRehearsalTask(persistentRehearsalFamily(), *store, job.id);
  ASSERT_TRUE(closed);
  // Clearing wipes only the cookie input; the metadata checked below stays readable.
  closed->clear();
  EXPECT_EQ(closed->envelope.Metadata.State, "cancelled");
  EXPECT_EQ(closed->envelope.Metadata.ErrorCode, "request_cancelled");
  EXPECT_TRUE(closed->envelope.Metadata.CopyDiscarded);
  EXPECT_TRUE(ensureNoPendingWork(PendingWork::persistentTrialCopy, *store, id));
  auto restorable = cache.cacheRestoreSQL(Context::background(), id);
  EXPECT_TRUE(restorable) << outcome(restorable.error()) << ": a closed task does not";
}

}  // namespace
}  // namespace halvestra
