// Version 2 import rows without a browser: creation by request key, the fixed table of states
// and stages, the row check over the sealed columns, the plan record, and the hold of a profile
// whose exchange is unfinished.
#include "cookies/import/cookie_import_v2_store.h"

#include <gtest/gtest.h>

#include "cookies/import/cookie_import_store.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/migration_steps.h"
#include "core/schema.h"
#include "core/sqlite.h"
#include "internal/secretstore/secretstore.h"
#include "profiledata/pending_work.h"
#include "profiledata/profiledata_test_support.h"

namespace halvestra {
namespace {

// Joins status and text into one string, such as "409 ...", so a single comparison checks both. An
// error that holds no apiError comes out with the prefix "plain: " and so cannot equal an expected
// status text.
std::string codeOf(const Error& e) {
  const apiError* a = findApiError(e);
  return a ? std::to_string(a->Status) + " " + a->Message : "plain: " + e.message();
}

// Builds a source document of n cookies that differ only in domain, site0.test up to
// site(n-1).test, so the declared count is n and the duplicate count 0. The shared value
// "secret-value" is what the creation test searches the stored columns for, so change both
// together.
std::string sourceText(int n) {
  std::string cookies;
  for (int i = 0; i < n; ++i) {
    // The comma goes before each entry but the first, which keeps the array valid JSON for n = 1
    // and leaves it empty for n = 0.
    cookies += (i ? "," : "") + std::string(R"({"domain":"site)") + std::to_string(i) +
               R"(.test","includeSubdomains":false,"path":"/","secure":true,"httpOnly":false,)"
               R"("expiresUnix":4102444800,"name":"n","value":"secret-value","sameSite":"Lax"})";
  }
  return R"({"format":"halvestra.cookies","version":2,"scope":"selected-json-file","sourceFormat":"halvestra-json",)"
         R"("partitioned":false,"cookieCount":)" + std::to_string(n) + R"(,"duplicateCount":0,"cookies":[)" + cookies +
         "]}";
}

// Gives each test a profile of its own, and helpers that take a job through the real store steps
// up to a recorded plan. Later states are reached either by the store functions or by direct SQL
// on the row.
class CookieImportV2StoreTest : public ProfileDataTest {
 protected:
  // The base set-up comes first because createProfile and the helpers below work on its store.
  void SetUp() override {
    ProfileDataTest::SetUp();
    installCookieImportMigrationFamilies();
    profileId = createProfile().id;
  }
  // Builds the input by parsing a request body, so it takes the same form as a real request. The
  // profile's updatedAt is read at the call, so an input made before a profile change goes stale.
  // The default key is evaluated anew at each call: two calls without a key give two requests, and
  // passing an earlier key reuses it.
  cookieTaskV2Input inputFor(const std::string& policy, int n = 2, std::string key = newID()) {
    auto profile = getProfile(*store, profileId);
    EXPECT_TRUE(profile);
    const std::string body = R"({"version":1,"profileId":")" + profileId + R"(","requestKey":")" + key +
                             R"(","expectedUpdatedAt":")" + profile->updatedAt +
                             R"(","expectedBrowserVersion":"156.0.7000.1","expectedCookieSHA256":"","confirm":true,)"
                             R"("source":)" + sourceText(n) + R"(,"conflictPolicy":")" + policy + "\"}";
    // EXPECT is used because ASSERT cannot return from a function with a result. A body that does
    // not parse marks the test failed and yields an empty input.
    auto in = parseCookieTaskV2Input(body, 0);
    EXPECT_TRUE(in) << body;
    return in ? *in : cookieTaskV2Input{};
  }
  // A refused creation marks the test failed and returns an empty job, so the caller runs on with
  // an empty id.
  cookieImportJob create(const cookieTaskV2Input& in) {
    auto created = createCookieImportJobV2Scope(*store, "local_api_v2", in);
    EXPECT_TRUE(created) << codeOf(created.error());
    return created ? created->first : cookieImportJob{};
  }
  // A running job with its plan recorded.
  cookieImportJob planned(const cookieTaskV2Input& in, const std::vector<int64_t>& indices) {
    // The order is fixed: a plan is recorded on a running row, and beginCookieImportJobV2 is what
    // takes the row out of "queued".
    cookieImportJob j = create(in);
    auto began = beginCookieImportJobV2(*store, j.id);
    EXPECT_TRUE(began && *began);
    auto recorded = recordCookieImportPlanV2Context(*store, Context::background(), j.id, indices, in);
    EXPECT_TRUE(recorded) << codeOf(recorded.error());
    // This is the copy returned at creation, still "queued" and without a plan. Its id and
    // identity fields stay good, but a test that needs the present stage or counts must read the
    // row again.
    return j;
  }
  std::string profileId;
};

// Shows that a request key stays bound to one scope, source and policy: the same request finds its
// job again, and a different use of the key is refused with 409.
TEST_F(CookieImportV2StoreTest, CreationIsIdempotentByKeyAndRefusesEveryOtherUse) {
  const cookieTaskV2Input in = inputFor("reject");
  auto first = createCookieImportJobV2Scope(*store, "local_api_v2", in);
  ASSERT_TRUE(first) << codeOf(first.error());
  EXPECT_TRUE(first->second);
  EXPECT_EQ(first->first.state, "queued");
  EXPECT_EQ(first->first.inputVersion, 2);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='cookies_import_v2_queued'"), 1);
  // Nothing of a cookie value lies in the database file in the clear.
  EXPECT_EQ(count("SELECT count(*) FROM cookie_import_jobs WHERE instr(CAST(payload AS TEXT),'secret-value')>0 OR "
                  "instr(CAST(request_fingerprint AS TEXT),'secret-value')>0"),
            0);

  // The repeated request succeeds with the flag false and the first job's id. The counts below
  // show that it added neither a job row nor an audit entry.
  auto again = createCookieImportJobV2Scope(*store, "local_api_v2", in);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->second);
  EXPECT_EQ(again->first.id, first->first.id);
  EXPECT_EQ(count("SELECT count(*) FROM cookie_import_jobs"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='cookies_import_v2_queued'"), 1);

  // The first two inputs reuse the key, one with 3 cookies instead of 2 and one with another
  // policy. The last two have fresh keys, so they get past the key comparison and meet the checks
  // on the profile itself.
  cookieTaskV2Input otherSource = inputFor("reject", 3, in.requestKey);
  cookieTaskV2Input otherPolicy = inputFor("skip_existing", 2, in.requestKey);
  cookieTaskV2Input second = inputFor("reject");
  cookieTaskV2Input stale = inputFor("reject");
  stale.expectedUpdatedAt = "2020-01-01T00:00:00Z";
  // The expected texts also pin the order of the checks. The stale input is told that the profile
  // changed although an unfinished job exists too, and the unknown scope "public" gets 422
  // although the same input under a known scope gets the 409 for unfinished work. The table holds
  // pointers, so the inputs above must outlive it.
  const struct {
    std::string scope;
    const cookieTaskV2Input* input;
    std::string want;
  } cases[] = {
      {"local_api_v2", &otherSource, "409 请求键已用于不同的导入输入或策略"},
      {"local_api_v2", &otherPolicy, "409 请求键已用于不同的导入输入或策略"},
      {"internal_v2", &in, "409 请求键已用于不同的导入版本或入口"},
      {"local_api_v2", &second, "409 此环境有未完成的 Cookie 任务或待清理提交"},
      {"local_api_v2", &stale, "409 环境已变化或在回收站，请重新预览"},
      {"public", &second, "422 Cookie v2 任务输入或凭据无效，请保留原数据"},
  };
  for (const auto& c : cases) {
    auto r = createCookieImportJobV2Scope(*store, c.scope, *c.input);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(codeOf(r.error()), c.want);
  }
  // A first-generation job's key.
  exec("UPDATE cookie_import_jobs SET state='cancelled',stage='cancelled',finished_at=?,payload=NULL,"
       "error_code='request_cancelled',error_message='Cookie 导入在执行前取消' WHERE id=?",
       {now(), first->first.id});
  cookieRehearsalInput v1;
  v1.profileId = profileId;
  v1.requestKey = newID();
  v1.expectedUpdatedAt = in.expectedUpdatedAt;
  v1.expectedBrowserVersion = "156.0.7000.1";
  v1.confirm = true;
  // Filled by position, so the order of the members matters: one cookie, no duplicates, and format
  // version 1 in contrast to the version 2 sources above.
  v1.source = {"halvestra.cookies", 1, "selected-txt-file", "netscape", false, 1, 0,
               {{"a.test", false, "/", true, false, 4102444800, "n", "v"}}};
  auto v1Job = createCookieImportJobPolicyScope(*store, v1, cookiePolicyReject, "");
  ASSERT_TRUE(v1Job);
  // The version 2 reader answers 404 for a first-generation row, as if the id did not exist, and
  // not the 422 of a row that fails its check.
  auto v1Read = getCookieImportJobV2(*store, v1Job->first.id);
  ASSERT_FALSE(v1Read);
  EXPECT_EQ(codeOf(v1Read.error()), "404 记录不存在");
  // Request keys are shared between the two generations: a key spent on a version 1 job cannot
  // start a version 2 job, even for the same profile.
  auto crossed = createCookieImportJobV2Scope(*store, "local_api_v2", inputFor("reject", 2, v1.requestKey));
  ASSERT_FALSE(crossed);
  EXPECT_EQ(codeOf(crossed.error()), "409 请求键已用于不同的导入版本或入口");
}

// Plans cookies 0 and 2 of three, so the row must show 2 candidates and 3 - 2 = 1 skipped. The gap
// in the indices proves that the plan picks cookies by their place in the source.
TEST_F(CookieImportV2StoreTest, PlanIsRecordedOnceAndOpensToThePlannedCookies) {
  const cookieTaskV2Input in = inputFor("skip_existing", 3);
  const cookieImportJob j = planned(in, {0, 2});
  auto read = getCookieImportJobV2(*store, j.id);
  ASSERT_TRUE(read) << codeOf(read.error());
  EXPECT_EQ(read->stage, "planned");
  EXPECT_EQ(read->candidateCount, 2);
  EXPECT_EQ(read->skippedCount, 1);
  // The same plan again writes nothing; another is refused.
  EXPECT_TRUE(recordCookieImportPlanV2Context(*store, Context::background(), j.id, {0, 2}, in));
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='cookies_import_v2_planned'"), 1);
  // The plan {1} differs from the recorded {0, 2}, so it meets the 409 and not the silent repeat.
  auto other = recordCookieImportPlanV2Context(*store, Context::background(), j.id, {1}, in);
  ASSERT_FALSE(other);
  EXPECT_EQ(codeOf(other.error()), "409 Cookie v2 私有任务计划不可更改");

  // The candidates come in plan order: position 1 of the result is source cookie 2, hence the
  // domain site2.test.
  auto exec2 = cookieImportExecutionV2Context(*store, Context::background(), j.id, 0);
  ASSERT_TRUE(exec2) << codeOf(exec2.error());
  ASSERT_EQ(exec2->candidates.size(), 2u);
  EXPECT_EQ(exec2->candidates[1].Record.domain, "site2.test");
  // Before a backup is recorded the call succeeds with an empty optional, so callers must test
  // both the result and the value inside it.
  auto binding = cookieImportBackupV2Context(*store, Context::background(), j.id);
  ASSERT_TRUE(binding);
  EXPECT_FALSE(binding->has_value());
}

// Every edit below makes a row that the table accepts but this agent never wrote.
TEST_F(CookieImportV2StoreTest, RowCheckRefusesEditedRows) {
  // The edits are kept small so that a loose check would miss them. The failed row's text gains
  // only a final "!". Moving the counts from 1 and 1 to 2 and 0 keeps the sum at 2, so only the
  // sealed plan disagrees. Raising the source count to 3 with 1 and 2 also adds up, so only the
  // sealed input disagrees. The second case puts the stage back to "validating" while the plan
  // stays recorded.
  const struct {
    const char* what;
    const char* policy;
    std::vector<int64_t> plan;
    std::string sql;
  } cases[] = {
      {"failed, message edited", "reject", {0, 1},
       "UPDATE cookie_import_jobs SET state='failed',stage='worker_failed',finished_at='2026-01-01T00:00:00Z',"
       "payload=NULL,error_code='cookie_import_v2_failed',error_message='Cookie v2 未提交；原环境未修改，请核对任务和备份!' "
       "WHERE id=?"},
      {"planned without a plan", "reject", {0, 1}, "UPDATE cookie_import_jobs SET stage='validating' WHERE id=?"},
      {"cancelled with the text of another stage", "reject", {0, 1},
       "UPDATE cookie_import_jobs SET state='cancelled',stage='worker_cancelled',finished_at='2026-01-01T00:00:00Z',"
       "payload=NULL,error_code='request_cancelled',error_message='Cookie 导入在执行前取消' WHERE id=?"},
      {"counts moved", "skip_existing", {0},
       "UPDATE cookie_import_jobs SET candidate_count=2,skipped_count=0 WHERE id=?"},
      {"intent without a decision", "reject", {0, 1},
       "UPDATE cookie_import_jobs SET stage='publication_intent' WHERE id=?"},
      {"source count edited", "skip_existing", {0}, "UPDATE cookie_import_jobs SET cookie_count=3,skipped_count=2 WHERE id=?"},
  };
  for (const auto& c : cases) {
    const cookieTaskV2Input in = inputFor(c.policy);
    const cookieImportJob j = planned(in, c.plan);
    // The row must pass before the edit, or the refusal below would not prove that the edit caused
    // it.
    ASSERT_TRUE(getCookieImportJobV2(*store, j.id)) << c.what;
    auto edited = store->withConnection(
        [&](Database& db) { return db.execute(c.sql, std::vector<SqlValue>{j.id}); });
    // Exactly one changed row shows that the table's own constraints let the edit through, which
    // leaves the refusal to the row check.
    ASSERT_TRUE(edited && *edited == 1) << c.what << (edited ? "" : ": " + edited.error().message());
    auto read = getCookieImportJobV2(*store, j.id);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(codeOf(read.error()), "422 Cookie v2 任务输入或凭据无效，请保留原数据") << c.what;
    // One bad row fails the whole list of its scope, and the store-wide policy check too, instead
    // of being left out.
    EXPECT_FALSE(listCookieImportJobsV2(*store, profileId, 50, "local_api_v2")) << c.what;
    EXPECT_FALSE(validateCookieImportPolicies(*store)) << c.what;
    // The bad row has to go before the next round: all cases share one profile, whose unfinished
    // job would refuse the next creation, and its failed check would spoil the later list and
    // policy results.
    exec("DELETE FROM cookie_import_jobs WHERE id=?", {j.id});
  }
}

// An empty plan under "skip_existing" leaves 0 candidates and 2 skipped cookies, the one way a job
// ends as "no_op". The finished row has lost its payload and must still pass the row check.
TEST_F(CookieImportV2StoreTest, NoOpRowPassesAndFinishedRowsStayReadable) {
  const cookieTaskV2Input in = inputFor("skip_existing");
  const cookieImportJob j = planned(in, {});
  exec("UPDATE cookie_import_jobs SET state='no_op',stage='no_op',finished_at=?,payload=NULL WHERE id=?", {now(), j.id});
  auto read = getCookieImportJobV2(*store, j.id);
  ASSERT_TRUE(read) << codeOf(read.error());
  EXPECT_TRUE(read->noOp);
  // The key stays bound after the end: repeating the request returns the finished job with the
  // flag false and starts no second import.
  auto again = createCookieImportJobV2Scope(*store, "local_api_v2", in);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first.id, j.id);
  EXPECT_FALSE(again->second);
}

// The metadata rule looks at the job's fields alone, so this test needs no store, no sealed
// columns and no profile.
TEST(CookieImportV2Metadata, FixedPairsOfStateAndStage) {
  // The common part of a version 2 row. State and stage are left for each case to set, and the 2
  // cookies are what a case's candidate and skipped counts must add up to.
  auto base = [] {
    cookieImportJob j;
    j.id = std::string(32, 'a');
    j.requestKey = std::string(32, 'b');
    j.profileId = std::string(32, 'c');
    j.cookieCount = 2;
    j.conflictPolicy = "reject";
    j.publicScope = "local_api_v2";
    j.inputVersion = 2;
    j.createdAt = j.updatedAt = "2026-01-01T00:00:00Z";
    return j;
  };
  using Edit = std::function<void(cookieImportJob&)>;
  auto ended = [](const char* state, const char* stage, const char* code, const char* message) -> Edit {
    // The capture is by value because the returned function runs after this call has ended, when
    // references to the parameters would dangle.
    return [=](cookieImportJob& j) {
      j.state = state;
      j.stage = stage;
      j.errorCode = code;
      j.errorMessage = message;
      j.finishedAt = "2026-01-01T00:00:01Z";
    };
  };
  // Two candidates and none skipped cover both cookies, as a plan under "reject" must.
  auto plan = [](cookieImportJob& j) {
    j.planReady = true;
    j.candidateCount = 2;
  };
  // Several refused rows sit one fact away from an accepted one: "commit_succeeded" with cleanup
  // still pending, "worker_failed" with another error code, and the same row without its finish
  // time. When a stage is added, add its accepted row and such near misses.
  const struct {
    const char* what;
    Edit edit;
    bool ok;
  } cases[] = {
      {"queued", [](auto& j) { j.state = j.stage = "queued"; }, true},
      {"queued with a plan", [&](auto& j) { j.state = j.stage = "queued"; plan(j); }, false},
      {"running planned", [&](auto& j) { j.state = "running"; j.stage = "planned"; plan(j); }, true},
      {"running planned, no plan", [](auto& j) { j.state = "running"; j.stage = "planned"; }, false},
      {"running finished", [&](auto& j) { j.state = "running"; j.stage = "planned"; plan(j); j.finishedAt = "2026-01-01T00:00:01Z"; }, false},
      {"worker failed", ended("failed", "worker_failed", "cookie_import_v2_failed", "Cookie v2 未提交；原环境未修改，请核对任务和备份"), true},
      {"worker failed, other code", ended("failed", "worker_failed", "cookie_task_v2_invalid", "Cookie v2 未提交；原环境未修改，请核对任务和备份"), false},
      {"worker failed, unfinished", [&](auto& j) { ended("failed", "worker_failed", "cookie_import_v2_failed", "Cookie v2 未提交；原环境未修改，请核对任务和备份")(j); j.finishedAt.reset(); }, false},
      {"worker cancelled", ended("cancelled", "worker_cancelled", "request_cancelled", "Cookie v2 在提交前取消；原环境未修改且不会重放"), true},
      {"interrupted", ended("interrupted", "interrupted", "agent_restarted", "Agent 在提交前退出；已核对恢复，不会自动重放导入"), true},
      {"no-op under reject", [&](auto& j) { ended("no_op", "no_op", "", "")(j); j.planReady = true; j.skippedCount = 2; }, false},
      {"no-op", [&](auto& j) { ended("no_op", "no_op", "", "")(j); j.noOp = true; j.conflictPolicy = "skip_existing"; j.planReady = true; j.skippedCount = 2; }, true},
      {"succeeded outside commit", [&](auto& j) { ended("succeeded", "succeeded", "", "")(j); plan(j); }, false},
      {"needs attention", [&](auto& j) { ended("needs_attention", "needs_attention", "", "")(j); }, false},
      {"commit succeeded, cleanup pending", [&](auto& j) { ended("succeeded", "commit_succeeded", "", "")(j); plan(j); j.backupSnapshotId = std::string(32, 'd'); j.backupDigest = std::string(64, 'e'); j.committed = true; j.importedCount = 2; j.cleanupPending = true; }, false},
      {"commit succeeded", [&](auto& j) { ended("succeeded", "commit_succeeded", "", "")(j); plan(j); j.backupSnapshotId = std::string(32, 'd'); j.backupDigest = std::string(64, 'e'); j.committed = true; j.importedCount = 2; }, true},
      {"backup without plan", [](auto& j) { j.state = j.stage = "queued"; j.backupSnapshotId = std::string(32, 'd'); j.backupDigest = std::string(64, 'e'); }, false},
      {"backup, digest alone", [&](auto& j) { j.state = "running"; j.stage = "planned"; plan(j); j.backupDigest = std::string(64, 'e'); }, false},
      {"scope of the first generation", [](auto& j) { j.state = j.stage = "queued"; j.publicScope = ""; }, false},
  };
  // A fresh base for each case keeps one edit from leaking into the next.
  for (const auto& c : cases) {
    cookieImportJob j = base();
    c.edit(j);
    EXPECT_EQ(cookieImportV2MetadataValid(j), c.ok) << c.what;
  }
}

// The hold depends on the stage of the profile's own rows: "planned" does not hold it,
// "worker_cleanup" does, and ending the job lets it go.
TEST_F(CookieImportV2StoreTest, OnlyAnUnfinishedExchangeOfTheProfileHoldsIt) {
  const std::string other = createProfile().id;
  const cookieTaskV2Input in = inputFor("reject");
  const cookieImportJob j = planned(in, {0, 1});
  // A planned job, and any ended one, holds nothing.
  EXPECT_TRUE(ensureNoPendingWork(PendingWork::dataExchange, *store, profileId));
  // Only the stage is changed and the state stays "running", so it is the stage that makes the
  // difference to the call above.
  exec("UPDATE cookie_import_jobs SET stage='worker_cleanup' WHERE id=?", {j.id});
  auto held = ensureNoPendingWork(PendingWork::dataExchange, *store, profileId);
  ASSERT_FALSE(held);
  EXPECT_EQ(codeOf(held.error()), "409 环境有未完成的 Cookie v2 交换记录，请保留数据根并重启核对");
  // The hold is looked up by profile, so another profile in the same store stays free.
  EXPECT_TRUE(ensureNoPendingWork(PendingWork::dataExchange, *store, other));
  exec("UPDATE cookie_import_jobs SET state='failed',stage='worker_failed',finished_at=?,payload=NULL,"
       "error_code='cookie_import_v2_failed',error_message=? WHERE id=?",
       {now(), std::string(cookieImportV2FailedMessage), j.id});
  EXPECT_TRUE(ensureNoPendingWork(PendingWork::dataExchange, *store, profileId));
}

// A job carried through its backup record, candidate decision, intent, commit start, mark and
// finish by the store's records alone (no browser): each step once, each row proven after it,
// and a publication authority sealed for another candidate refused by the row check.
TEST_F(CookieImportV2StoreTest, DecisionAndCommitRecordsAreWrittenOnceAndProven) {
  // The runtime record has to exist before the backup binding is built, since its digest goes into
  // the binding. Its version is the one the input expects.
  setRuntime(profileId, "chrome", "156.0.7000.1");
  const cookieTaskV2Input in = inputFor("skip_existing", 2);
  const cookieImportJob j = planned(in, {1});
  auto execution = cookieImportExecutionV2Context(*store, Context::background(), j.id, 0);
  ASSERT_TRUE(execution) << codeOf(execution.error());
  auto profile = getProfile(*store, profileId);
  auto runtime = profileRuntimeVersion(*store, profileId);
  ASSERT_TRUE(profile && runtime && *runtime);
  const cookieTaskV2Identity identity = cookieImportV2Identity(j);
  // The binding has to agree with the job in each part that can be compared: profile, runtime,
  // expected version, selection digest and counts. Planning cookie 1 of two gives 1 candidate and
  // 1 skipped.
  cookieTaskV2BackupBinding b;
  b.snapshotId = newID();
  b.manifestSHA256 = b.archiveSHA256 = b.originalTreeSHA256 = std::string(64, 'a');
  // These digests are taken from the records as they stand now. The target check compares the
  // profile and runtime with the bound ones, so neither may change between here and the commit.
  b.profileSHA256 = *cookieImportBackupV2Digest("profile", *profile);
  b.runtimeSHA256 = *cookieImportBackupV2Digest("runtime", **runtime);
  b.browserProduct = "chrome";
  b.browserVersion = b.lastVersion = in.expectedBrowserVersion;
  b.expectedUpdatedAt = in.expectedUpdatedAt;
  b.createdAt = now();
  // Recording the plan does not return its selection digest, so the sealed receipt is read from
  // the row, opened and decoded under the job's identity.
  auto receiptBlob = row("SELECT plan_receipt FROM cookie_import_jobs WHERE id=?", {j.id});
  auto plan = decodeCookieTaskV2Plan(
      std::string(secretstore::Unprotect(std::get<Blob>(receiptBlob[0]))->view()), identity);
  ASSERT_TRUE(plan);
  b.selectionDigest = plan->selectionDigest;
  b.dataFormatVersion = 1;
  b.candidateCount = 1;
  b.skippedCount = 1;
  ASSERT_TRUE(recordCookieImportBackupV2Context(*store, Context::background(), j.id, execution->candidates,
                                                execution->input, b));
  EXPECT_TRUE(recordCookieImportBackupV2Context(*store, Context::background(), j.id, execution->candidates,
                                                execution->input, b));
  // A copy that differs in the snapshot id alone is enough for the 409: the recorded binding can
  // be repeated but not replaced.
  cookieTaskV2BackupBinding other = b;
  other.snapshotId = newID();
  auto changedBackup = recordCookieImportBackupV2Context(*store, Context::background(), j.id, execution->candidates,
                                                         execution->input, other);
  ASSERT_FALSE(changedBackup);
  EXPECT_EQ(codeOf(changedBackup.error()), "409 Cookie v2 备份凭据不可更改");
  // Recording the backup fills the two backup columns but leaves the stage at "planned", so the
  // stage alone does not tell whether a backup exists.
  auto backedUp = getCookieImportJobV2(*store, j.id);
  ASSERT_TRUE(backedUp) << codeOf(backedUp.error());
  EXPECT_EQ(backedUp->backupSnapshotId, b.snapshotId);
  EXPECT_EQ(backedUp->stage, "planned");

  // Read after the backup step on purpose: that step seals the binding into this column, and the
  // commit receipt has to be built on the credential that carries it.
  const Blob slot = std::get<Blob>(row("SELECT request_fingerprint FROM cookie_import_jobs WHERE id=?", {j.id})[0]);
  // Filled by position. The backup digest comes from the row, which ties this publication to the
  // backup recorded above.
  cookieTaskV2PublicationBinding p{newID(), "Default/Cookies", std::string(64, 'b'), std::string(64, 'b'),
                                   backedUp->backupDigest, now()};
  auto sealedReceipt = protectCookieTaskV2CommitReceipt(slot, p, identity);
  ASSERT_TRUE(sealedReceipt);
  ASSERT_TRUE(recordCookieImportDecisionV2Context(*store, Context::background(), j.id, *sealedReceipt, p));
  EXPECT_TRUE(recordCookieImportDecisionV2Context(*store, Context::background(), j.id, *sealedReceipt, p));
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='cookies_import_v2_candidate_decided'"), 1);
  // This one decision is handed to the intent and commit steps below, along with the sealed
  // receipt bytes as they lie in the row.
  auto held = cookieImportCandidateDecisionV2Context(*store, Context::background(), j.id);
  ASSERT_TRUE(held) << codeOf(held.error());
  EXPECT_EQ(held->decision.publication, p);
  EXPECT_TRUE(recheckCookieImportCandidateDecisionV2Context(*store, Context::background(), j.id, *held));

  ASSERT_TRUE(recordCookieImportIntentV2Context(*store, Context::background(), j.id, *held));
  EXPECT_TRUE(recordCookieImportIntentV2Context(*store, Context::background(), j.id, *held));
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='cookies_import_v2_publication_intent'"), 1);
  ASSERT_TRUE(beginCookieImportCommitV2(*store, Context::background(), j.id, *held));
  // Unlike the record steps, starting the commit cannot be repeated: the row has left
  // "publication_intent", so a second call fails and cannot start a second exchange.
  EXPECT_FALSE(beginCookieImportCommitV2(*store, Context::background(), j.id, *held));
  auto exchanging = getCookieImportJobV2(*store, j.id);
  ASSERT_TRUE(exchanging) << codeOf(exchanging.error());
  EXPECT_EQ(exchanging->stage, "commit_exchanging");

  // An authority sealed for another publication id does not pass the row check.
  const Blob authority = std::get<Blob>(row("SELECT commit_receipt FROM cookie_import_jobs WHERE id=?", {j.id})[0]);
  // Only the publication id differs from the real authority. The bytes are sealed by the same
  // Protect call and open normally, so the refusal has to come from comparing the content with the
  // recorded decision.
  cookieTaskV2PublicationBinding elsewhere = p;
  elsewhere.publicationId = newID();
  std::string forged = cookieImportV2CommitAuthority(j.id, held->cipher, elsewhere, held->decision.digest);
  auto forgedSeal = secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(forged.data()), forged.size()));
  ASSERT_TRUE(forgedSeal);
  exec("UPDATE cookie_import_jobs SET commit_receipt=? WHERE id=?", {Blob(*forgedSeal), j.id});
  EXPECT_FALSE(getCookieImportJobV2(*store, j.id));
  // The real authority goes back in, because the remaining steps need a row that passes its check.
  exec("UPDATE cookie_import_jobs SET commit_receipt=? WHERE id=?", {authority, j.id});

  ASSERT_TRUE(markCookieImportCommitV2(*store, j.id));
  EXPECT_TRUE(markCookieImportCommitV2(*store, j.id));
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='cookies_import_v2_committed'"), 1);
  auto marked = getCookieImportJobV2(*store, j.id);
  ASSERT_TRUE(marked) << codeOf(marked.error());
  // The state is already "succeeded" while the stage still says "commit_cleanup", so code that
  // asks whether the work is over must look at the stage too. The imported count is the plan's
  // single candidate.
  EXPECT_EQ(marked->state, "succeeded");
  EXPECT_EQ(marked->stage, "commit_cleanup");
  EXPECT_EQ(marked->importedCount, 1);
  // The commit holds the profile until the old directory is cleaned up.
  EXPECT_FALSE(ensureNoPendingWork(PendingWork::dataExchange, *store, profileId));
  // The false says that the exchange was not undone, which takes the row to "commit_succeeded"
  // and, as the last line shows, frees the profile.
  ASSERT_TRUE(finishCookieImportCommitV2(*store, j.id, false));
  auto finished = getCookieImportJobV2(*store, j.id);
  ASSERT_TRUE(finished) << codeOf(finished.error());
  EXPECT_EQ(finished->stage, "commit_succeeded");
  EXPECT_TRUE(ensureNoPendingWork(PendingWork::dataExchange, *store, profileId));
}

// Schema step 38 on a database as an agent of version 37 left it: the backup columns are
// derived from the sealed credential of each version 2 row, and a row that cannot be opened
// refuses the step.
TEST_F(CookieImportV2StoreTest, SchemaStep38DerivesTheBackupColumnsFromTheSealedCredential) {
  // The sealed columns are made directly with the protect functions, because the row goes into a
  // separate database of the older schema and not through the store steps.
  const cookieTaskV2Input in = inputFor("skip_existing", 2);
  const std::string job = newID();
  // The identity carries an empty scope while the protect calls below take "internal_v2". Both
  // mean the same entry, so the sealed data opens under this identity.
  const cookieTaskV2Identity identity{job, in.profileId, in.requestKey, in.conflictPolicy, 2, ""};
  auto created = protectCookieTaskV2InputScope(job, "internal_v2", in);
  // Yields two sealed parts: the first is the credential, which the backup binding is added to
  // below, and the second is the plan receipt stored in the row.
  auto planned = protectCookieTaskV2PlanScope(job, {1}, "internal_v2", in);
  ASSERT_TRUE(created && planned);
  cookieTaskV2BackupBinding b;
  b.snapshotId = newID();
  b.manifestSHA256 = b.archiveSHA256 = b.originalTreeSHA256 = b.profileSHA256 = b.runtimeSHA256 =
      std::string(64, 'a');
  b.browserProduct = "chrome";
  b.browserVersion = b.lastVersion = in.expectedBrowserVersion;
  b.expectedUpdatedAt = in.expectedUpdatedAt;
  b.createdAt = now();
  auto plan = decodeCookieTaskV2Plan(std::string(secretstore::Unprotect(planned->second)->view()), identity);
  ASSERT_TRUE(plan);
  b.selectionDigest = plan->selectionDigest;
  b.dataFormatVersion = 1;
  b.candidateCount = 1;
  b.skippedCount = 1;
  auto slot = protectCookieTaskV2BackupCredential(planned->first, b, identity);
  ASSERT_TRUE(slot);
  // The expected digest is worked out here from the opened credential and the binding,
  // independently of the step, so the comparison at the end tests what the step derived.
  auto stored = decodeCookieTaskV2StoredCredential(std::string(secretstore::Unprotect(*slot)->view()), identity);
  ASSERT_TRUE(stored);
  const std::string digest = *cookieTaskV2BackupDigest(stored->credential, b, identity);

  // Both rounds insert the same row but for the credential column: once the real sealed slot, once
  // three bytes that cannot be opened.
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "sealed by this agent");
    halvestra::testing::TempDir d;
    auto conn = openDatabase(d.path() + "/metadata.sqlite", "rwc");
    ASSERT_TRUE(conn);
    // The tables are built as of step 37, so the insert below names no backup columns; they are
    // for the step under test to fill.
    for (const std::string& sql : schemaStatements(37)) ASSERT_TRUE((*conn)->exec(sql)) << sql;
    Blob fingerprint = damaged ? Blob{1, 2, 3} : Blob(slot->begin(), slot->end());
    // The values follow the twelve placeholders in order; state, stage, plan flag, scope and
    // version are literals in the statement. The counts 2, 1 and 1 must agree with the sealed plan
    // and binding.
    const SqlValue row[] = {job,         in.requestKey, in.profileId, int64_t{2}, now(),
                            now(),       Blob(created->first), fingerprint, in.conflictPolicy, int64_t{1},
                            int64_t{1},  Blob(planned->second)};
    auto inserted = (*conn)->execute(
        "INSERT INTO cookie_import_jobs(id,request_key,profile_id,cookie_count,state,stage,created_at,updated_at,"
        "payload,request_fingerprint,conflict_policy,plan_ready,candidate_count,skipped_count,plan_receipt,"
        "public_scope,input_version) VALUES(?,?,?,?,'running','planned',?,?,?,?,?,1,?,?,?,'internal_v2',2)",
        row);
    ASSERT_TRUE(inserted) << inserted.error().message();
    // The step runs inside an open transaction, and the columns are read back on the same
    // connection before it ends. Declared after the connection, the transaction also goes away
    // first.
    auto tx = Transaction::begin(**conn);
    ASSERT_TRUE(tx);
    auto stepped = migrateCookieImportBackupStateV2(Context::background(), **conn);
    if (damaged) {
      // A credential that cannot be opened stops the whole step with an error; the row is not
      // passed over or given empty backup columns.
      ASSERT_FALSE(stepped);
      EXPECT_EQ(stepped.error().message(), "Cookie v2 备份状态与受保护凭据不一致，迁移已取消；请保留原数据");
      continue;
    }
    ASSERT_TRUE(stepped) << stepped.error().message();
    // No WHERE is needed, as this database holds the one row inserted above.
    auto columns = (*conn)->queryRow("SELECT backup_snapshot_id,backup_digest FROM cookie_import_jobs");
    ASSERT_TRUE(columns && *columns);
    EXPECT_EQ(textOf((**columns)[0]), b.snapshotId);
    EXPECT_EQ(textOf((**columns)[1]), digest);
  }
}

}  // namespace
}  // namespace halvestra
