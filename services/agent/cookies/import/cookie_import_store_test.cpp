// The import job record without a browser: its checks, the cancel and outcome rules, the sealed
// proof that every reader runs, and the start-up settlement against exchange entries on disk.
#include "cookies/import/cookie_import_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "cookies/import/cookie_import_service.h"
#include "core/ids.h"
#include "internal/secretstore/secretstore.h"
#include "profiledata/profile_data_publish.h"
#include "profiledata/profiledata_test_support.h"
#include "runtime/manager.h"
#include "runtime/manager_test_support.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Renders an error as status and message, for example "409 环境已变化或在回收站，请重新预览", so one comparison
// checks both. The apiError's Code is not part of the text. An error without an apiError gets the
// prefix "plain: " and so cannot equal an expected "409 ..." string.
std::string codeOf(const Error& e) {
  const apiError* a = findApiError(e);
  return a ? std::to_string(a->Status) + " " + a->Message : "plain: " + e.message();
}

// The fixed message "detail" differs from the messages expected in the outcome table, so a mapping
// that passed the error's own text through would fail there.
Error apiErr(int status, const std::string& code) { return Error::fromApi(apiError{status, code, "detail"}); }

// Gives each test one profile and one ready reject-style request in input. The helpers read input
// at call time, so a test changes its fields before calling create or publishing. restart plays
// the start of the agent against the same store and data root.
class CookieImportStoreTest : public ProfileDataTest {
 protected:
  void SetUp() override {
    ProfileDataTest::SetUp();
    profileId = createProfile().id;
    auto profile = getProfile(*store, profileId);
    ASSERT_TRUE(profile);
    input.profileId = profileId;
    input.requestKey = newID();
    // Taken from the stored profile, because creation compares it with the row and answers 409
    // when they differ.
    input.expectedUpdatedAt = profile->updatedAt;
    input.expectedBrowserVersion = "155.0.7000.1";
    // Only has the shape of a digest: no cookie database is hashed in SetUp. Plans recorded later
    // pass this same value back.
    input.expectedCookieSHA256 = std::string(64, 'a');
    input.confirm = true;
    input.source.format = "halvestra.cookies";
    input.source.version = 1;
    input.source.scope = "selected-txt-file";
    input.source.sourceFormat = "netscape";
    input.source.cookies = {{"store.test", false, "/", true, true, 4102444800, "name", "secret-value"}};
    // Has to follow the number of entries in cookies; a test that appends a cookie also raises it
    // to 2.
    input.source.cookieCount = 1;
  }
  // Submits input as it stands and drops the created flag. With an unchanged requestKey a second
  // call would get the earlier job back, so a caller that needs a new job must first set a new
  // key. A failed creation is reported as a test failure and yields an empty record.
  cookieImportJob create(std::string_view policy = cookiePolicyReject, std::string_view scope = "") {
    auto created = createCookieImportJobPolicyScope(*store, input, policy, scope);
    EXPECT_TRUE(created) << codeOf(created.error());
    return created ? created->first : cookieImportJob{};
  }
  cookieImportJob job(const std::string& id) {
    auto j = getCookieImportJob(*store, id);
    EXPECT_TRUE(j);
    return j ? *j : cookieImportJob{};
  }
  int64_t audits(const std::string& action) { return count("SELECT count(*) FROM audit WHERE action=?", {action}); }
  // Both start-up passes with the exchange repair between them, as the recovery pass runs them.
  Result<void> restart() {
    // Has to come before the repair, which may move or remove the very entries that prove how far
    // an exchange got. A refusal returns at once, so the repair does not run and the entries stay
    // as they were found.
    if (auto r = reconcileCookieImportPublications(*store, root.path(), {}); !r) return r;
    if (auto r = recoverSnapshotSwapsWithCheckpoint(root.path(), {}); !r) return r;
    return recoverCookieImportJobs(*store, root.path());
  }
  // A running job bound to a publication id, as the pipeline leaves it just before the exchange.
  cookieImportJob publishing(std::string& pub, std::string& snap) {
    // The table tests call this once per case, and some cases leave an ended row behind. The old
    // key would name that row instead of creating a job that can be started.
    input.requestKey = newID();
    cookieImportJob j = create();
    auto began = beginCookieImportJob(*store, j.id);
    EXPECT_TRUE(began && *began);
    pub = newID();
    snap = newID();
    EXPECT_TRUE(prepareCookieImportPublication(*store, j.id, pub, snap));
    return j;
  }

  std::string profileId;
  cookieRehearsalInput input;
};

// The update goes straight to SQL, past the store's functions, so the refusal has to come from the
// table itself. The job has just been created and has no recorded plan.
TEST_F(CookieImportStoreTest, TableRefusesANoOpWithoutAPlan) {
  const cookieImportJob j = create();
  auto changed = store->withConnection([&](Database& db) {
    return db.execute("UPDATE cookie_import_jobs SET state='no_op' WHERE id=?", std::vector<SqlValue>{j.id});
  });
  EXPECT_FALSE(changed);
}

// The three refusals also show the order of the checks, since each later request keeps the faults
// of the one before. The second request is busy; with an old timestamp it is busy and stale, and
// stale wins; with a mismatched policy and scope as well, the 400 wins over both.
TEST_F(CookieImportStoreTest, CreationRefusesStaleOrBusyProfilesAndKeepsNoValueInClear) {
  const cookieImportJob j = create();
  EXPECT_EQ(j.state, "queued");
  EXPECT_EQ(audits("cookies_import_queued"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM cookie_import_jobs WHERE instr(CAST(payload AS TEXT),'secret-value')>0"), 0);

  cookieRehearsalInput second = input;
  // Without a new key this would count as a repeat of the first request and not reach the check
  // for a busy profile.
  second.requestKey = newID();
  auto busy = createCookieImportJobPolicyScope(*store, second, cookiePolicyReject, "");
  ASSERT_FALSE(busy);
  EXPECT_EQ(codeOf(busy.error()), "409 此环境有未完成的 Cookie 任务或待清理提交");
  second.expectedUpdatedAt = "2020-01-01T00:00:00Z";
  auto stale = createCookieImportJobPolicyScope(*store, second, cookiePolicyReject, "");
  ASSERT_FALSE(stale);
  EXPECT_EQ(codeOf(stale.error()), "409 环境已变化或在回收站，请重新预览");
  // The reject policy goes with an empty scope. Pairing it with the skip scope is refused as an
  // invalid policy.
  auto badPair = createCookieImportJobPolicyScope(*store, second, cookiePolicyReject, cookieSkipScope);
  ASSERT_FALSE(badPair);
  EXPECT_EQ(codeOf(badPair.error()), "400 Cookie 冲突策略无效");
}

TEST_F(CookieImportStoreTest, CancelOfAQueuedJobEndsItAndLaterCallsChangeNothing) {
  const cookieImportJob j = create();
  // Asking for version 2 on a version 1 row is refused with 422 and leaves the job queued, as the
  // successful cancel after it shows.
  auto v2 = requestCookieImportCancelVersion(*store, j.id, 2);
  ASSERT_FALSE(v2);
  EXPECT_EQ(codeOf(v2.error()), "422 Cookie v2 任务输入或凭据无效，请保留原数据");
  auto cancelled = requestCookieImportCancelVersion(*store, j.id, 1);
  ASSERT_TRUE(cancelled) << codeOf(cancelled.error());
  EXPECT_EQ(cancelled->state, "cancelled");
  EXPECT_EQ(cancelled->stage, "cancelled");
  EXPECT_EQ(cancelled->errorCode, "request_cancelled");
  EXPECT_EQ(cancelled->errorMessage, "Cookie 导入在执行前取消");
  EXPECT_TRUE(cancelled->finishedAt);
  // Ending the job also clears its sealed input, so the row can no longer supply anything to run.
  EXPECT_EQ(count("SELECT count(*) FROM cookie_import_jobs WHERE payload IS NULL"), 1);
  auto began = beginCookieImportJob(*store, j.id);
  ASSERT_TRUE(began);
  // Losing the race to a cancel is a normal answer, not an error: the call succeeds and carries
  // false.
  EXPECT_FALSE(*began);
  auto again = requestCookieImportCancelVersion(*store, j.id, 1);
  ASSERT_TRUE(again);
  // The unchanged updatedAt proves that the repeated cancel did not write the row, and the single
  // audit entry that it was not logged again.
  EXPECT_EQ(again->updatedAt, cancelled->updatedAt);
  EXPECT_EQ(audits("cookies_import_cancel_requested"), 1);
}

// Each row is an error with the state, code and message to be stored for it. Cancellation counts
// both as a context error and as a 408. Known codes are kept, while "something_else" and an error
// without a code both become "internal_error".
TEST_F(CookieImportStoreTest, RunErrorsMapToStoredEnds) {
  struct Case {
    Error err;
    std::string state, code, message;
  };
  const std::string generic = "Cookie 导入未提交，请核对任务及备份记录";
  const Case cases[] = {
      {Error::withPayload(ContextErrorKind::Canceled, "context canceled"), "cancelled", "request_cancelled",
       "Cookie 导入在提交前取消"},
      {apiErr(400, "invalid_input"), "failed", "invalid_input", "Cookie 导入输入无效或已过期，请重新预览后提交"},
      {apiErr(408, "request_cancelled"), "cancelled", "request_cancelled", "Cookie 导入在提交前取消"},
      {apiErr(409, "cookie_rehearsal_conflict"), "failed", "cookie_rehearsal_conflict", generic},
      {apiErr(500, "cookie_import_publication_failed"), "failed", "cookie_import_publication_failed", generic},
      {apiErr(500, "something_else"), "failed", "internal_error", generic},
      {Error("disk on fire"), "failed", "internal_error", generic},
  };
  for (const Case& c : cases) {
    auto [state, code, message] = cookieImportFailure(c.err);
    EXPECT_EQ(state, c.state) << c.err.message();
    EXPECT_EQ(code, c.code) << c.err.message();
    EXPECT_EQ(message, c.message) << c.err.message();
  }
}

TEST_F(CookieImportStoreTest, OutcomeOfARunWithoutCommitIsRecordedOnce) {
  const cookieImportJob j = create();
  ASSERT_TRUE(beginCookieImportJob(*store, j.id).value_or(false));
  auto opened = cookieImportPayload(*store, j.id);
  ASSERT_TRUE(opened) << codeOf(opened.error());
  EXPECT_EQ(opened->source.cookies.at(0).value, "secret-value");
  cookieCommitResult committedTooEarly;
  // Claims a commit although markCookieImportCommitted has not run for this job. The outcome is
  // refused with 409 and the row stays running, which is why the next call can still finish it.
  committedTooEarly.Committed = true;
  auto early = finishCookieImportJob(*store, j.id, std::nullopt, committedTooEarly);
  ASSERT_FALSE(early);
  EXPECT_EQ(codeOf(early.error()), "409 Cookie 导入尚未持久记录磁盘提交");
  // No error and no commit is still a failure: the row ends "failed" with
  // "cookie_import_not_committed", not as a success.
  ASSERT_TRUE(finishCookieImportJob(*store, j.id, std::nullopt, cookieCommitResult{}));
  const cookieImportJob done = job(j.id);
  EXPECT_EQ(done.state, "failed");
  EXPECT_EQ(done.errorCode, "cookie_import_not_committed");
  EXPECT_EQ(audits("cookies_import_task_failed"), 1);
  // The first outcome stands. A second one finds the job no longer running and gets 409, even with
  // identical arguments.
  auto twice = finishCookieImportJob(*store, j.id, std::nullopt, cookieCommitResult{});
  ASSERT_FALSE(twice);
  EXPECT_EQ(codeOf(twice.error()), "409 Cookie 导入任务状态已变化");
}

TEST_F(CookieImportStoreTest, ATamperedProofStopsEveryReaderAndTheStart) {
  const cookieImportJob j = create();
  ASSERT_TRUE(getCookieImportJobScope(*store, j.id, cookiePolicyReject, ""));
  // 31 bytes, one short of a SHA-256 digest, but sealed through the same secretstore. The test is
  // thus about content that does not fit the row, not about a blob that cannot be opened.
  const std::vector<uint8_t> shorter(31, 7);
  auto sealed = secretstore::Protect(shorter);
  ASSERT_TRUE(sealed);
  exec("UPDATE cookie_import_jobs SET request_fingerprint=? WHERE id=?", {Blob(sealed->begin(), sealed->end()), j.id});
  auto read = getCookieImportJobScope(*store, j.id, cookiePolicyReject, "");
  ASSERT_FALSE(read);
  EXPECT_EQ(codeOf(read.error()), "422 Cookie 私有任务策略凭据不一致，请保留原数据");
  // The list is asked for without a profile, and the one bad row fails it as a whole instead of
  // being left out.
  EXPECT_FALSE(listCookieImportJobsScope(*store, "", 50, cookiePolicyReject, ""));
  EXPECT_FALSE(requestCookieImportCancelVersion(*store, j.id, 1));
  EXPECT_FALSE(restart());
  // job reads through getCookieImportJob, which is expected to return this row despite its bad
  // proof, so the test can see that the failed start did not settle it.
  EXPECT_EQ(job(j.id).state, "queued");
}

TEST_F(CookieImportStoreTest, SkipPlanIsBoundOnceAndAReorderedSelectionIsRefused) {
  input.source.cookies.push_back({"store.test", false, "/", true, true, 4102444800, "other", "v2"});
  input.source.cookieCount = 2;
  const cookieImportJob j = create(cookiePolicySkipExisting, cookieSkipScope);
  ASSERT_TRUE(beginCookieImportJob(*store, j.id).value_or(false));
  // The counts are consistent, 2 in the source, 2 selected and 0 skipped, and both cookies are
  // known. Only their order differs from the input, which is enough for a 400.
  cookieConflictPlan reordered{2, 2, 0, {input.source.cookies[1], input.source.cookies[0]}, input.expectedCookieSHA256};
  auto refused = recordCookieImportPlan(*store, j.id, input, reordered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()), "400 Cookie 私有任务计划无效");
  // Of the 2 source cookies, 1 is selected and 1 skipped. Recording the same plan twice succeeds
  // both times but leaves one audit entry.
  cookieConflictPlan plan{2, 1, 1, {input.source.cookies[1]}, input.expectedCookieSHA256};
  ASSERT_TRUE(recordCookieImportPlan(*store, j.id, input, plan));
  ASSERT_TRUE(recordCookieImportPlan(*store, j.id, input, plan));
  EXPECT_EQ(audits("cookies_import_planned"), 1);
  // Same counts as the recorded plan but a different cookie, so the 409 shows that the comparison
  // looks at the selection and not just at the numbers.
  cookieConflictPlan other{2, 1, 1, {input.source.cookies[0]}, input.expectedCookieSHA256};
  auto changed = recordCookieImportPlan(*store, j.id, input, other);
  ASSERT_FALSE(changed);
  EXPECT_EQ(codeOf(changed.error()), "409 Cookie 私有任务计划不可更改");
  auto planned = getCookieImportJobScope(*store, j.id, cookiePolicySkipExisting, cookieSkipScope);
  ASSERT_TRUE(planned) << codeOf(planned.error());
  EXPECT_EQ(planned->stage, "planned");
  EXPECT_EQ(planned->candidateCount, 1);
  EXPECT_EQ(planned->skippedCount, 1);
  // The reject family does not see it, and the payload still opens against the new credential.
  auto other404 = getCookieImportJobScope(*store, j.id, cookiePolicyReject, "");
  ASSERT_FALSE(other404);
  EXPECT_EQ(codeOf(other404.error()), "404 记录不存在");
  EXPECT_TRUE(cookieImportPayload(*store, j.id));
}

TEST_F(CookieImportStoreTest, RestartEndsUnpublishedJobsInterruptedWithoutReplay) {
  const cookieImportJob j = create();
  ASSERT_TRUE(restart());
  const cookieImportJob after = job(j.id);
  EXPECT_EQ(after.state, "interrupted");
  EXPECT_EQ(after.stage, "interrupted");
  EXPECT_EQ(after.errorCode, "agent_restarted");
  EXPECT_EQ(after.errorMessage, "Agent 在提交前退出；已核对恢复，不会自动重放导入");
  // No exchange had begun, so nothing was undone. The flag separates this end from an interrupted
  // job whose user-data was put back.
  EXPECT_FALSE(after.rolledBack);
  EXPECT_EQ(count("SELECT count(*) FROM cookie_import_jobs WHERE payload IS NOT NULL"), 0);
}

// Lays out the directory as an exit at a given moment would leave it, then starts again. With
// user-data set aside and no marker the old data returns. A marker holding exactly the bound
// snapshot id and a newline keeps the new data. Any other marker tried here stops the start and
// leaves the job running.
TEST_F(CookieImportStoreTest, RestartSettlesAnExchangeFromItsCommitMarker) {
  const std::string ud = userData(profileId);
  const std::string parent = fs::path(ud).parent_path().string();
  put(ud + "/Default/Cookies", "old");
  struct Case {
    std::string name;
    bool moved;        // user-data moved aside as the rollback directory
    bool copyIn;       // the copy moved into user-data
    std::string marker;  // commit marker content, none when empty
    bool starts;
    std::string state;
    std::string cookies;  // Default/Cookies after the start
  };
  const Case cases[] = {
      {"rolled back before the marker", true, true, "", true, "interrupted", "old"},
      {"user-data set aside only", true, false, "", true, "interrupted", "old"},
      {"committed", true, true, "snap\n", true, "succeeded", "new"},
      {"marker with a carriage return", true, true, "snap\r\n", false, "running", ""},
      {"marker naming another backup", true, true, "other\n", false, "running", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the rollback directory and marker of the previous case, which carry another
    // publication id and would not belong to the new job.
    fs::remove_all(parent);
    put(ud + "/Default/Cookies", "old");
    std::string pub, snap;
    const cookieImportJob j = publishing(pub, snap);
    if (c.moved) fs::rename(ud, parent + "/.rollback-" + pub);
    if (c.copyIn) put(ud + "/Default/Cookies", "new");
    std::string marker = c.marker;
    // The table cannot know the ids, which are made per case. "snap\n" becomes the bound snapshot
    // id plus newline, while "other\n" becomes a fresh id that the job was never bound to.
    if (auto at = marker.find("snap"); at != std::string::npos) marker.replace(at, 4, snap);
    if (auto at = marker.find("other"); at != std::string::npos) marker.replace(at, 5, newID());
    if (!marker.empty()) put(parent + "/.restore-committed-" + pub, marker);
    auto started = restart();
    EXPECT_EQ(started.has_value(), c.starts) << (started ? "" : started.error().message());
    const cookieImportJob after = job(j.id);
    EXPECT_EQ(after.state, c.state);
    if (c.starts) {
      EXPECT_EQ(get(ud + "/Default/Cookies"), c.cookies);
      // In each case that starts, user-data had been moved aside, so an interrupted end here
      // always means that the old data was put back.
      EXPECT_EQ(after.rolledBack, c.state == "interrupted");
      EXPECT_EQ(after.stage, c.state == "succeeded" ? "succeeded" : "interrupted");
      EXPECT_FALSE(after.cleanupPending);
      EXPECT_TRUE(ensureNoPendingProfilePublication(root.path(), profileId));
    } else {
      // Left as found for a person to look at.
      EXPECT_TRUE(fs::exists(parent + "/.rollback-" + pub));
      // The refused start left this job running, and an unfinished job would make the next
      // creation for the same profile fail with 409.
      exec("DELETE FROM cookie_import_jobs WHERE id=?", {j.id});
    }
  }
}

// The leftover directory belongs to a snapshot, not to an exchange. The job is settled as usual,
// but publishing for this profile stays refused with 409 until the directory is dealt with.
TEST_F(CookieImportStoreTest, AnUnfinishedBackupSnapshotDoesNotStopTheStartButHoldsTheProfile) {
  const cookieImportJob j = create();
  ASSERT_TRUE(beginCookieImportJob(*store, j.id).value_or(false));
  fs::create_directories(root.path() + "/backups/snapshots/" + profileId + "/.pending-" + newID());
  ASSERT_TRUE(restart());
  EXPECT_EQ(job(j.id).state, "interrupted");
  auto held = ensureNoPendingProfilePublication(root.path(), profileId);
  ASSERT_FALSE(held);
  EXPECT_EQ(codeOf(held.error()), "409 环境有未完成的加密快照临时目录，请保留数据根核对");
}

TEST_F(CookieImportStoreTest, ARunningJobCancelledDuringItsWriteEndsCancelled) {
  auto imports = std::make_unique<CookieImportService>(*manager);
  auto entered = std::make_shared<Latch>();
  // Stands in for the disk write and must be set before the submit. The latch is shared by value,
  // so it stays alive for as long as the callback does. ctx.wait() holds the write open until the
  // cancel reaches its context.
  imports->writeForTesting = [entered](const Context& ctx, std::string_view, const cookieRehearsalInput&) {
    entered->trigger();
    ctx.wait();
    cookieCommitOutcome out;
    out.error = Error::withPayload(ContextErrorKind::Canceled, "context canceled");
    return out;
  };
  auto queued = imports->submitCookieImport(input);
  ASSERT_TRUE(queued) << codeOf(queued.error());
  entered->wait();
  auto cancelling = imports->cancelCookieImport(queued->id);
  ASSERT_TRUE(cancelling) << codeOf(cancelling.error());
  // The request alone does not end a running job. It becomes "cancelling", and the final state is
  // written when the run returns, hence the wait before the row is read again.
  EXPECT_EQ(cancelling->state, "cancelling");
  ASSERT_TRUE(ManagerTesting::waitForOperations(*manager, 30s));
  const cookieImportJob done = job(queued->id);
  EXPECT_EQ(done.state, "cancelled");
  EXPECT_EQ(done.errorMessage, "Cookie 导入在提交前取消");
  auto ended = imports->cancelCookieImport(queued->id);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, "cancelled");
  EXPECT_EQ(audits("cookies_import_cancel_requested"), 1);
}

// Each case starts from a running job bound to a publication id and adds one contradiction between
// row and disk. All of them must stop the start with the same message.
TEST_F(CookieImportStoreTest, RowsTheDiskContradictsStopTheStart) {
  struct Case {
    std::string name;
    std::function<void(const cookieImportJob&, const std::string& pub)> arrange;
  };
  const std::string parent = root.path() + "/profiles/" + profileId;
  const Case cases[] = {
      {"a job that needs attention",
       [&](const cookieImportJob& j, const std::string&) {
         exec("UPDATE cookie_import_jobs SET state='needs_attention' WHERE id=?", {j.id});
       }},
      {"an ended job whose rollback directory is still there",
       [&](const cookieImportJob& j, const std::string& pub) {
         // Ends the job first, so its row says that no exchange is open while the directory
         // created next says that one is.
         ASSERT_TRUE(finishCookieImportJob(*store, j.id, std::nullopt, cookieCommitResult{}));
         fs::create_directories(parent + "/.rollback-" + pub);
       }},
      {"a pending commit marker beside a committed job",
       [&](const cookieImportJob& j, const std::string& pub) {
         ASSERT_TRUE(markCookieImportCommitted(*store, j.id));
         put(parent + "/.restore-committed-" + pub + ".pending", "x");
       }},
      {"a commit marker that is a directory",
       [&](const cookieImportJob&, const std::string& pub) {
         fs::create_directories(parent + "/.restore-committed-" + pub);
       }},
      {"an exchange entry of this job beside another profile",
       [&](const cookieImportJob&, const std::string& pub) {
         // The publication id is the job's own, but the entry lies beside a profile that the job
         // does not name.
         const std::string other = createProfile().id;
         fs::create_directories(root.path() + "/profiles/" + other + "/.rollback-" + pub);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the directories of all profiles, not just this one, because a case may plant an
    // entry beside another profile.
    fs::remove_all(root.path() + "/profiles");
    put(userData(profileId) + "/Default/Cookies", "old");
    std::string pub, snap;
    const cookieImportJob j = publishing(pub, snap);
    c.arrange(j, pub);
    auto started = restart();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "Cookie 导入任务与磁盘提交凭据不一致；已停止启动，请保留原数据根核对");
    exec("DELETE FROM cookie_import_jobs");
  }
}

}  // namespace
}  // namespace halvestra
