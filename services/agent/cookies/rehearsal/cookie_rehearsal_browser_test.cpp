// Cookie rehearsal jobs on a profile whose user-data Debian's Chromium made: submission and its
// idempotence, the worker's outcome on the job row, cancel, list and start-up recovery.
#include "cookies/rehearsal/cookie_rehearsal_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "cookies/staging/chromium_profile_test_support.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "cookies/store/chromium_store_test_support.h"
#include "cookies/store/cookie_database.h"
#include "core/ids.h"
#include "internal/platform/job.h"
#include "profiledata/profiledata_test_support.h"
#include "profiledata/snapshot.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cookietest::unixNow;

// Puts status and message in one string, so one comparison checks both. An error with no apiError
// inside gets the "plain: " prefix and cannot pass for one with a status.
std::string outcomeOf(const Error& e) {
  const apiError* a = findApiError(e);
  return a ? std::to_string(a->Status) + " " + a->Message : "plain: " + e.message();
}

class CookieRehearsalTest : public cookietest::ChromiumProfileTest {
 protected:
  // The base goes first because the service is built on its manager.
  void SetUp() override {
    ChromiumProfileTest::SetUp();
    service = std::make_unique<CookieRehearsalService>(*manager);
    // Both values contain "secret" and both records share one domain, which the audit search in
    // the first test relies on.
    setRecords({
        {"rehearse.test", false, "/", true, true, unixNow() + 30 * 86400, "host", "secret-one"},
        {"rehearse.test", true, "/p", false, false, cookieLastExpiry, "far", "secret-two"},
    });
  }
  // The service keeps a reference to the manager, so its workers are ended and it is destroyed
  // before the base takes the manager down.
  void TearDown() override {
    service->close();
    service.reset();
    ProfileDataTest::TearDown();
  }
  // A failed read marks the test failed and yields an empty job, so the caller's comparisons still
  // run without touching a missing value.
  cookieRehearsalJob job(const std::string& jobId) {
    auto j = service->getCookieRehearsalJob(jobId);
    EXPECT_TRUE(j) << outcomeOf(j.error());
    return j ? *j : cookieRehearsalJob{};
  }
  std::unique_ptr<CookieRehearsalService> service;
};

TEST_F(CookieRehearsalTest, AJobProvesTheFileOnACopyAndRecordsTheOutcome) {
  // Taken before the submission and compared once the worker has ended: equal trees show that the
  // run left user-data as it was.
  auto before = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(before);
  auto submitted = service->submitCookieRehearsal(input);
  ASSERT_TRUE(submitted) << outcomeOf(submitted.error());
  // Still "queued" even if the worker has already begun, because the returned job is the row as
  // read before the worker was started.
  EXPECT_EQ(submitted->state, "queued");
  EXPECT_EQ(submitted->stage, "queued");
  EXPECT_EQ(submitted->cookieCount, 2);
  EXPECT_FALSE(submitted->finishedAt);
  EXPECT_EQ(json::write(json::toValue(*submitted)).substr(0, 7), "{\"id\":\"");

  // The same key and content: the same job, no second worker. Another key while it is open,
  // or one byte changed under the same key, is refused.
  auto again = service->submitCookieRehearsal(input);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, submitted->id);
  auto changed = input;
  // The last letter differs and the length does not, so the refusal has to come from the content
  // digest.
  changed.source.cookies[0].value = "secret-onf";
  // The key is looked up before open jobs are counted, hence this message although the first job
  // is also open.
  EXPECT_EQ(outcomeOf(service->submitCookieRehearsal(changed).error()), "409 请求键已用于不同的排演输入");
  changed.requestKey = newID();
  // A fresh key passes the lookup and reaches the count of open jobs. This holds while the first
  // job is unfinished, so it must stay ahead of waitWorkers.
  EXPECT_EQ(outcomeOf(service->submitCookieRehearsal(changed).error()), "409 此环境已有 Cookie 排演任务");

  ASSERT_TRUE(service->waitWorkers(120s));
  const cookieRehearsalJob done = job(submitted->id);
  EXPECT_EQ(done.state, "succeeded") << done.errorCode << " " << done.errorMessage;
  EXPECT_EQ(done.stage, "succeeded");
  EXPECT_TRUE(done.discarded);
  EXPECT_TRUE(done.finishedAt);
  EXPECT_EQ(done.errorCode, "");
  auto manifest = readSnapshotManifest(root.path(), id, done.beforeSnapshotId);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->manifest.source, "before_cookie_rehearsal");
  EXPECT_EQ(count("SELECT count(*) FROM cookie_rehearsal_jobs WHERE payload IS NULL"), 1);
  auto after = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(after);
  EXPECT_EQ(*before, *after);
  // The discarded flag is what the run reported; this looks at the disk itself for a leftover
  // beside user-data.
  for (const auto& e : fs::directory_iterator(fs::path(ud).parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".restore-"));
  }
  // The submission writes the queued row and the finish writes task_succeeded. The completed row
  // is not among those the service writes itself.
  EXPECT_EQ(audits("cookies_rehearsal_queued"), 1);
  EXPECT_EQ(audits("cookies_rehearsal_completed"), 1);
  EXPECT_EQ(audits("cookies_rehearsal_task_succeeded"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE detail LIKE '%secret%' OR detail LIKE '%rehearse.test%'"), 0);
  // Nothing of a value under the data root.
  EXPECT_EQ(halvestra::testing::shellOutput("grep -r -l -a secret-one " + root.path() + " 2>/dev/null"), "");

  // The ended job comes back for its key; a cancel changes nothing and writes no audit row.
  auto repeated = service->submitCookieRehearsal(input);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->state, "succeeded");
  // The cancel's UPDATE matches queued and running rows, so an ended job is just read back.
  auto cancelled = service->cancelCookieRehearsal(submitted->id);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->state, "succeeded");
  EXPECT_EQ(audits("cookies_rehearsal_cancel_requested"), 0);
}

TEST_F(CookieRehearsalTest, OutcomesOfRefusalsAndACancelAreRecorded) {
  // A key that exists in the profile: the engine's conflict, before any snapshot.
  input.source.cookies.push_back({"a.test", false, "/", false, false, unixNow() + 86400, "persistent", "x"});
  input.source.cookieCount = 3;
  auto conflicting = service->submitCookieRehearsal(input);
  ASSERT_TRUE(conflicting) << outcomeOf(conflicting.error());
  ASSERT_TRUE(service->waitWorkers(120s));
  const cookieRehearsalJob c = job(conflicting->id);
  EXPECT_EQ(c.state, "failed");
  EXPECT_EQ(c.errorCode, "cookie_rehearsal_conflict");
  EXPECT_EQ(c.beforeSnapshotId, "");
  EXPECT_FALSE(c.discarded);
  // The finish names its row cookies_rehearsal_task_failed, so a refused run leaves none under
  // this shorter name.
  EXPECT_EQ(audits("cookies_rehearsal_failed"), 0);

  // A cancel while the job runs ends it "cancelled", whatever the run did.
  input.source.cookies.pop_back();
  input.source.cookieCount = 2;
  // The old key is bound to the conflicting input for good; reusing it with other cookies would
  // give a 409.
  input.requestKey = newID();
  auto running = service->submitCookieRehearsal(input);
  ASSERT_TRUE(running);
  auto cancelling = service->cancelCookieRehearsal(running->id);
  ASSERT_TRUE(cancelling);
  // The cancel races with the worker: a row still queued ends at once as "cancelled", one already
  // begun becomes "cancelling" until the worker finishes it.
  EXPECT_TRUE(cancelling->state == "cancelling" || cancelling->state == "cancelled") << cancelling->state;
  ASSERT_TRUE(service->waitWorkers(120s));
  const cookieRehearsalJob r = job(running->id);
  EXPECT_EQ(r.state, "cancelled");
  EXPECT_EQ(r.errorCode, "request_cancelled");
  // The first text comes from the finish of a job that had begun, the second from the cancel
  // itself when the row was still queued.
  EXPECT_TRUE(r.errorMessage == "排演已取消，不发布到原环境" || r.errorMessage == "排演在执行前取消") << r.errorMessage;
  EXPECT_EQ(audits("cookies_rehearsal_cancel_requested"), 1);

  EXPECT_EQ(outcomeOf(service->cancelCookieRehearsal("ABC").error()), "400 任务 ID 无效");
  // A well-formed id passes the shape check, the UPDATE changes no row, and reading the job back
  // gives the 404.
  EXPECT_EQ(outcomeOf(service->cancelCookieRehearsal(newID()).error()), "404 记录不存在");
  EXPECT_EQ(outcomeOf(service->getCookieRehearsalJob("x").error()), "400 任务 ID 无效");

  // A profile changed since the preview is refused at submission.
  input.requestKey = newID();
  input.expectedUpdatedAt = "2020-01-01T00:00:00Z";
  EXPECT_EQ(outcomeOf(service->submitCookieRehearsal(input).error()), "409 环境已变化或在回收站，请重新预览");
}

TEST_F(CookieRehearsalTest, AFailedFinishIsTriedAgainBeforeTheJobIsLeftToTheNextStart) {
  // A key the profile holds: the engine refuses at once, without a browser.
  input.source.cookies = {{"a.test", false, "/", false, false, unixNow() + 86400, "persistent", "x"}};
  input.source.cookieCount = 1;
  // Two pauses allow three attempts in all, and a millisecond each keeps the test quick.
  service->finishRetryPauses = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
  // With 2 failures the third attempt succeeds; with 3 they all fail. The second case comes last
  // because its job stays open and would block another submission for this profile.
  for (const int failures : {2, 3}) {
    int attempts = 0;
    // The worker's thread calls this with references to locals of the loop body, so waitWorkers
    // must return before the pass ends. The error carries no 409, which would stop the retries.
    service->finishForTesting = [&](const std::string& jobId, const std::optional<Error>& err,
                                    const std::string& snapshot, bool discarded) -> Result<void> {
      if (++attempts <= failures) return fail("database is locked");
      return service->finishCookieRehearsalJob(jobId, err, snapshot, discarded);
    };
    // Without a new key the second pass would get the first job back, no worker would start and
    // attempts would stay 0.
    input.requestKey = newID();
    auto submitted = service->submitCookieRehearsal(input);
    ASSERT_TRUE(submitted) << outcomeOf(submitted.error());
    ASSERT_TRUE(service->waitWorkers(60s));
    EXPECT_EQ(attempts, 3) << failures;
    if (failures == 2) {
      EXPECT_EQ(job(submitted->id).errorCode, "cookie_rehearsal_conflict");
    } else {
      // Three failures: the job stays open until the next start closes it.
      EXPECT_EQ(job(submitted->id).state, "running");
      ASSERT_TRUE(recoverCookieRehearsalJobs(*store));
      EXPECT_EQ(job(submitted->id).state, "interrupted");
    }
  }
}

TEST_F(CookieRehearsalTest, ListOrdersByTimeAndRecoveryInterruptsOpenJobs) {
  // Rows go straight into the table, so no worker belongs to them. The payload is a dummy byte
  // that lets the test see recovery clear it.
  auto insert = [&](const std::string& jobId, const std::string& created, const std::string& state) {
    exec("INSERT INTO cookie_rehearsal_jobs(id,request_key,profile_id,cookie_count,state,stage,created_at,updated_at,"
         "payload,request_fingerprint) VALUES(?,?,?,1,?,?,?,?,X'01',X'02')",
         {jobId, newID(), id, state, state, created, created});
  };
  // Ids and stamps are chosen so that a before b proves ordering by time: "Z" sorts after ".", so
  // descending text would put b first, and so would descending ids.
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
  insert(a, "2026-01-02T03:04:05.1Z", "succeeded");
  insert(b, "2026-01-02T03:04:05Z", "failed");
  insert(c, "2026-01-02T03:04:06Z", "running");
  // A limit of 0 is out of range and falls back to 50, so all three rows come back.
  auto list = service->listCookieRehearsalJobs("", 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, c);
  EXPECT_EQ((*list)[1].id, a);
  EXPECT_EQ((*list)[2].id, b);
  auto limited = service->listCookieRehearsalJobs(id, 1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);
  EXPECT_EQ(outcomeOf(service->listCookieRehearsalJobs(std::string(32, 'A'), 50).error()), "400 环境 ID 无效");
  // A well-formed id that no job carries gives an empty list, not a 404.
  auto other = service->listCookieRehearsalJobs(newID(), 50);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());

  const int64_t auditsBefore = auditCount();
  ASSERT_TRUE(recoverCookieRehearsalJobs(*store));
  const cookieRehearsalJob interrupted = job(c);
  EXPECT_EQ(interrupted.state, "interrupted");
  EXPECT_EQ(interrupted.errorCode, "agent_restarted");
  EXPECT_EQ(interrupted.errorMessage, "Agent 在副本排演结束前退出；不会自动重放或导入原环境");
  EXPECT_EQ(count("SELECT count(*) FROM cookie_rehearsal_jobs WHERE id=? AND payload IS NULL", {c}), 1);
  EXPECT_EQ(job(a).state, "succeeded");
  EXPECT_EQ(auditCount(), auditsBefore);
}

}  // namespace
}  // namespace halvestra
