// The candidate step of version 2 imports on a profile whose user-data Debian's Chromium made:
// the trusted browser writes the planned cookies on a work copy and reads them back after a
// restart, the publication copy carries only that database, and the decision it records is
// proven again the way the commit proves it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>

#include "cookies/documents/cookie_task_v2.h"
#include "cookies/import/cookie_import_service.h"
#include "cookies/import/cookie_import_v2_service.h"
#include "cookies/import/cookie_import_v2_store.h"
#include "cookies/staging/chromium_profile_test_support.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "cookies/store/chromium_store_test_support.h"
#include "cookies/store/cookie_database.h"
#include "core/ids.h"
#include "runtime/manager.h"
#include "runtime/manager_test_support.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cookietest::unixNow;

// Joins status, code and message, as in `422 cookie_task_v2_invalid …`. An error that is no API
// error gets the prefix `plain: `, so a comparison with an expected code fails with its text
// visible.
std::string codeOf(const Error& e) {
  const apiError* a = findApiError(e);
  return a ? std::to_string(a->Status) + " " + a->Code + " " + a->Message : "plain: " + e.message();
}

// What the step saw, taken inside the worker while the job still holds its decision.
struct candidateSeen {
  Result<void> built;
  cookieImportDecisionV2 decision;
  std::vector<std::string> beside;
  std::string publicationHosts;
  // Starts as a failure, so a test that wants a proof cannot pass when the step never got as far
  // as running one.
  Result<cookieTaskV2PublicationBinding> proven = fail(std::string("not run"));
  int recorded = 0;
  // Starts as a failure too, although a failure is what the test expects here. Only the error text
  // tells a real refusal from a call that was not made.
  Result<cookieTaskV2PublicationBinding> foreign = fail(std::string("not run"));
};

class CookieImportV2CandidateTest : public cookietest::ChromiumProfileTest {
 protected:
  void SetUp() override {
    ChromiumProfileTest::SetUp();
    installCookieImportMigrationFamilies();
    imports = std::make_unique<CookieImportService>(*manager);
  }
  void TearDown() override {
    // The service was built on the base fixture's manager, so it has to go before the base class
    // takes that apart.
    imports.reset();
    ChromiumProfileTest::TearDown();
  }
  // The expectation of a preview taken now.
  void repreview() {
    auto cookies = inspectCookieClearFile(ud);
    ASSERT_TRUE(cookies) << cookies.error().message();
    // `v2Input` copies both this hash and the update time below into the request, so this has to
    // run before the request is built.
    input.expectedCookieSHA256 = cookies->preview.sha256;
    auto profile = getProfile(*store, id);
    ASSERT_TRUE(profile);
    input.expectedUpdatedAt = profile->updatedAt;
  }
  std::vector<std::string> beside() {
    std::vector<std::string> out;
    // Lists the neighbours of the live directory, which is where the work and publication copies
    // are made. The iteration order is unspecified, so the tests compare at most one name.
    for (auto& e : fs::directory_iterator(fs::path(ud).parent_path())) {
      if (e.path().filename() != "user-data") out.push_back(e.path().filename().string());
    }
    return out;
  }
  // Builds the request as text and sends it through the real parser. Hosts and values are inserted
  // without escaping, so they must not contain quotes or backslashes. Every call gets a new
  // request key.
  cookieTaskV2Input v2Input(const std::vector<std::pair<std::string, std::string>>& cookies) {
    std::string records;
    for (const auto& [host, value] : cookies) {
      // The comma goes in front of every record but the first, so an empty list also yields valid
      // JSON. The expiry lies 3 * 365 * 86400 = 94608000 seconds ahead, well clear of the time the
      // test needs.
      records += (records.empty() ? "" : ",") + std::string(R"({"domain":")") + host +
                 R"(","includeSubdomains":false,"path":"/","secure":true,"httpOnly":false,"expiresUnix":)" +
                 std::to_string(unixNow() + 3 * 365 * 86400) + R"(,"name":"n","value":")" + value +
                 R"(","sameSite":"Lax"})";
    }
    const std::string body =
        R"({"version":1,"profileId":")" + id + R"(","requestKey":")" + newID() + R"(","expectedUpdatedAt":")" +
        input.expectedUpdatedAt + R"(","expectedBrowserVersion":")" + input.expectedBrowserVersion +
        R"(","expectedCookieSHA256":")" + input.expectedCookieSHA256 +
        R"(","confirm":true,"source":{"format":"halvestra.cookies","version":2,"scope":"selected-json-file",)"
        R"("sourceFormat":"halvestra-json","partitioned":false,"cookieCount":)" +
        std::to_string(cookies.size()) + R"(,"duplicateCount":0,"cookies":[)" + records +
        R"(]},"conflictPolicy":"reject"})";
    auto in = parseCookieTaskV2Input(body, unixNow());
    // A value has to be returned, which rules out a fatal assertion here. After a parse failure
    // the test goes on with an empty input and has already been marked as failed.
    EXPECT_TRUE(in) << codeOf(in.error());
    return in ? *in : cookieTaskV2Input{};
  }
  // Runs one job whose candidate step builds, looks and then refuses, so that nothing commits.
  candidateSeen runCandidate(const cookieTaskV2Input& in) {
    // The step writes into this local from a worker. That works because the function waits for the
    // operations before it returns.
    candidateSeen seen;
    CookieImportV2Service& v2 = imports->v2();
    v2.candidateStep = [&](const Context& ctx, const std::string& jobId) -> Result<void> {
      seen.built = v2.buildCookieImportV2Candidate(ctx, jobId);
      // Taken directly after the build, so it shows what the build itself left behind, before
      // anything else tidies up.
      seen.beside = beside();
      auto held = cookieImportCandidateDecisionV2Context(*store, ctx, jobId);
      // A failed build records no decision. The block is then skipped and the fields keep their
      // starting values.
      if (held && !held->decision.empty()) {
        seen.decision = held->decision;
        const std::string copy = fs::path(ud).parent_path().string() + "/.restore-" +
                                 held->decision.publication.publicationId;
        // Asks only for the two test hosts, so cookies that Chromium stored on its own do not
        // matter. The inner ordering makes the joined text stable.
        seen.publicationHosts = cookietest::sqliteOut(
            copy + "/" + held->decision.publication.cookieLocation,
            "SELECT group_concat(host_key,',') FROM (SELECT host_key FROM cookies WHERE host_key IN "
            "('alpha.test','beta.test') ORDER BY host_key)");
        // Counts and stores nothing, so the second proof cannot add another decision to the job.
        const cookieImportV2Recorder count = [&](const Context&, const cookieTaskV2PublicationBinding&) {
          ++seen.recorded;
          return Result<void>{};
        };
        // Runs the proof with the receipt held by the job, as the commit does, and takes its own
        // reservation for it.
        seen.proven = v2.verifyCookieImportV2CandidateRun(ctx, jobId, copy, count, held->cipher);
        // The same call with a task key in the context. All other arguments stay valid, so the key
        // alone accounts for the refusal.
        const Context foreign = withValue(ctx, &cookieImportTaskKey, std::string(jobId));
        seen.foreign = v2.verifyCookieImportV2CandidateRun(foreign, jobId, copy, count, held->cipher);
        // Removed only now, because both proofs above are given this copy's path.
        fs::remove_all(copy);
      }
      return fail(cookieTaskV2Error());
    };
    auto job = v2.submitCookieImportV2Scope("local_api_v2", in);
    EXPECT_TRUE(job) << codeOf(job.error());
    // Waits up to 180 s, which is longer than the 120 s the candidate step allows itself, so a
    // step that runs into its limit can still end properly.
    EXPECT_TRUE(ManagerTesting::waitForOperations(*manager, 180s));
    return seen;
  }

  std::unique_ptr<CookieImportService> imports;
};

// Covers the good path up to the decision: one copy left beside the profile, both cookies in it, a
// second proof with an equal binding, and live data that stays exactly as it was.
TEST_F(CookieImportV2CandidateTest, BrowserWrittenCopyIsDecidedAndProvenAgainAtCommit) {
  auto before = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(before);
  const candidateSeen seen = runCandidate(v2Input({{"alpha.test", "v2-secret-a"}, {"beta.test", "v2-secret-b"}}));
  ASSERT_TRUE(seen.built) << codeOf(seen.built.error());
  ASSERT_FALSE(seen.decision.empty());
  // Only the publication copy stays: the work copy went with the build.
  EXPECT_EQ(seen.beside, std::vector<std::string>{".restore-" + seen.decision.publication.publicationId});
  EXPECT_EQ(seen.publicationHosts, "alpha.test,beta.test");
  EXPECT_EQ(seen.decision.publication.cookieLocation, "Default/Cookies");
  ASSERT_TRUE(seen.proven) << codeOf(seen.proven.error());
  EXPECT_EQ(*seen.proven, seen.decision.publication);
  // The refused call was given the same counter. A count of 2 would mean that it had got past the
  // context check and through the whole proof.
  EXPECT_EQ(seen.recorded, 1);
  ASSERT_FALSE(seen.foreign);
  // The full text matters here, since the starting value of `foreign` is a failure as well and
  // would satisfy the assertion above.
  EXPECT_EQ(codeOf(seen.foreign.error()), "422 cookie_task_v2_invalid Cookie v2 任务输入或凭据无效，请保留原数据");
  // One entry, although the proof ran twice: the build's recorder wrote the decision, the counting
  // one did not.
  EXPECT_EQ(audits("cookies_import_v2_candidate_decided"), 1);
  auto after = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
}

// The semicolon passes the parser, which `v2Input` checks, so the refusal has to come from the
// step that works with the browser. By then a work copy exists, and the test shows that it is gone
// again.
TEST_F(CookieImportV2CandidateTest, ValueTheBrowserRefusesFailsLateWithNoCopyAndNoDecision) {
  auto before = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(before);
  const candidateSeen seen = runCandidate(v2Input({{"alpha.test", "bad;value"}}));
  ASSERT_FALSE(seen.built);
  // The lookup yields null for an error that is no API error. The empty string then makes the
  // comparison fail instead of the test crashing.
  EXPECT_EQ(findApiError(seen.built.error()) ? findApiError(seen.built.error())->Code : "", "cookie_rehearsal_failed");
  EXPECT_TRUE(seen.decision.empty());
  EXPECT_TRUE(seen.beside.empty());
  EXPECT_EQ(audits("cookies_import_v2_candidate_decided"), 0);
  auto after = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
}

// One way for a job to end after its decision. `end` holds state and stage joined by a slash, and
// `cancel` says whether the step cancels its own job before it fails.
struct DecidedEnd {
  const char* name;
  bool cancel;
  const char* end;
  const char* code;
  const char* audit;
};
// Both rows return the same error from the step. The cancel request alone makes the difference
// between `failed` and `cancelled`.
const DecidedEnd kDecidedEnds[] = {
    {"AFailure", false, "failed/worker_failed", "cookie_import_v2_failed", "cookies_import_v2_worker_failed"},
    {"ACancel", true, "cancelled/worker_cancelled", "request_cancelled", "cookies_import_v2_worker_cancelled"},
};

class CookieImportV2DecidedEndTest : public CookieImportV2CandidateTest, public ::testing::WithParamInterface<size_t> {};

// The step keeps the decided copy on purpose and then fails, so removing it is left to the end of
// the job. The live data and the backup snapshot must both survive that.
TEST_P(CookieImportV2DecidedEndTest, AfterTheDecisionEndsTheJobAndRemovesItsCopy) {
  const DecidedEnd& c = kDecidedEnds[GetParam()];
  auto before = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(before);
  std::vector<std::string> held;
  // The commit never starts: the step ends once the decision and its copy exist.
  imports->v2().candidateStep = [&](const Context& ctx, const std::string& jobId) -> Result<void> {
    // If the build fails, `held` stays empty and the size check further down stops the test.
    if (auto built = imports->v2().buildCookieImportV2Candidate(ctx, jobId); !built) return built;
    held = beside();
    if (c.cancel) (void)imports->v2().cancelCookieImportV2(jobId);
    return fail(cookieTaskV2Error());
  };
  // Refreshes the expected hash and update time just before `v2Input` reads them in the call
  // below.
  repreview();
  auto job = imports->v2().submitCookieImportV2Scope(
      "local_api_v2", v2Input({{"decided" + std::to_string(GetParam() + 1) + ".test", "v2-secret"}}));
  ASSERT_TRUE(job) << codeOf(job.error());
  ASSERT_TRUE(ManagerTesting::waitForOperations(*manager, 180s));
  // Exactly one neighbour means that the work copy had already gone while the publication copy was
  // still there.
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0].starts_with(".restore-"));
  auto ended = getCookieImportJobV2(*store, job->id);
  ASSERT_TRUE(ended) << codeOf(ended.error());
  EXPECT_EQ(ended->state + "/" + ended->stage, c.end);
  EXPECT_EQ(ended->errorCode, c.code);
  EXPECT_FALSE(ended->committed);
  // The copy seen in `held` has disappeared since, although the step did not remove it.
  EXPECT_TRUE(beside().empty());
  auto after = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
  EXPECT_EQ(audits(c.audit), 1);
  EXPECT_TRUE(fs::exists(fs::path(root.path()) / "backups" / "snapshots" / id / ended->backupSnapshotId));
  // An end for another decision than the recorded one is refused.
  cookieImportDecisionV2 other;
  other.digest = "00";
  other.publication.publicationId = "0123456789abcdef0123456789abcdef";
  auto refused = finishCookieImportWorkerPreparedV2(*store, job->id, "failed", other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()), "422 cookie_task_v2_invalid Cookie v2 任务输入或凭据无效，请保留原数据");
}

// The range follows the table's size, so a new row is run without further changes. Its `name`
// becomes part of the test name and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Ends, CookieImportV2DecidedEndTest, ::testing::Range(size_t{0}, std::size(kDecidedEnds)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(kDecidedEnds[info.param].name); });

// Leaves the candidate step as the service set it up, so the job runs through to the commit. The
// checkpoint only notes the stages and lets each one pass.
TEST_F(CookieImportV2CandidateTest, ImportPublishesTheWrittenDatabaseThroughTheExchange) {
  std::vector<std::string> stages;
  imports->v2().testCheckpoint = [&](const std::string& stage) -> Result<void> {
    stages.push_back(stage);
    return {};
  };
  auto job = imports->v2().submitCookieImportV2Scope("local_api_v2", v2Input({{"alpha.test", "v2-secret-a"}}));
  ASSERT_TRUE(job) << codeOf(job.error());
  ASSERT_TRUE(ManagerTesting::waitForOperations(*manager, 180s));
  auto ended = getCookieImportJobV2(*store, job->id);
  ASSERT_TRUE(ended) << codeOf(ended.error());
  EXPECT_EQ(ended->state + "/" + ended->stage, "succeeded/commit_succeeded") << ended->errorCode;
  EXPECT_TRUE(ended->committed);
  EXPECT_FALSE(ended->cleanupPending);
  EXPECT_EQ(ended->importedCount, ended->candidateCount);
  EXPECT_EQ(cookietest::sqliteOut(ud + "/Default/Cookies", "SELECT count(*) FROM cookies WHERE host_key='alpha.test'"),
            "1");
  // Chromium stores cookie values encrypted in a column of their own and leaves `value` empty. A
  // count of 0 shows that the secret was not written there as plain text.
  EXPECT_EQ(cookietest::sqliteOut(ud + "/Default/Cookies",
                                  "SELECT count(*) FROM cookies WHERE host_key='alpha.test' AND value<>''"),
            "0");
  EXPECT_TRUE(beside().empty());
  // Row order gives the order in which the entries were written. The backup's entries are filtered
  // out, so the list holds the import's own steps, with the decision ahead of the publication
  // intent.
  EXPECT_EQ(text("SELECT group_concat(action,',') FROM (SELECT action FROM audit WHERE action LIKE "
                  "'cookies_import_v2_%' AND action NOT LIKE '%backup%' ORDER BY rowid)"),
            "cookies_import_v2_queued,cookies_import_v2_started,cookies_import_v2_planned,"
            "cookies_import_v2_candidate_decided,cookies_import_v2_publication_intent,"
            "cookies_import_v2_commit_started,cookies_import_v2_committed");
  // Counts the checkpoints passed on a run without trouble. Adding or removing one in the exchange
  // means changing this number.
  EXPECT_EQ(stages.size(), 8u);
  EXPECT_TRUE(fs::exists(fs::path(root.path()) / "backups" / "snapshots" / id / ended->backupSnapshotId));
}

// A checkpoint at which the job is cancelled, with the state and stage it must end in.
struct CancelledAt {
  const char* stage;
  const char* end;
};
// The rows lie on either side of the commit point. After the candidate has been moved, a cancel
// still brings the original back; once the commit marker exists, the import counts as done.
const CancelledAt kCancelledAt[] = {
    {"after_candidate_move", "cancelled/commit_cancelled"},
    // The cancel stops the exchange's clean-up too; the next start finishes it.
    {"after_commit_marker", "succeeded/commit_cleanup"},
};

class CookieImportV2CancelTest : public CookieImportV2CandidateTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(CookieImportV2CancelTest, CancelDuringTheExchangeRestoresTheOriginalUnlessTheCommitPointCameFirst) {
  const CancelledAt& c = kCancelledAt[GetParam()];
  auto before = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(before);
  // The checkpoint runs in a worker and needs the job's ID, which the test learns only when the
  // submit returns. The mutex makes the worker wait for it.
  std::mutex idMu;
  std::string jobId;
  imports->v2().testCheckpoint = [&](const std::string& stage) -> Result<void> {
    if (stage != c.stage) return {};
    std::string held;
    {
      // The ID is copied out and the lock dropped before the cancel, so the mutex is not held
      // during a call into the service.
      std::lock_guard lock(idMu);
      held = jobId;
    }
    (void)imports->v2().cancelCookieImportV2(held);
    // Reports success, so whatever stops the exchange comes from the cancel and not from the
    // checkpoint.
    return {};
  };
  repreview();
  auto in = v2Input({{"cancel" + std::to_string(GetParam() + 1) + ".test", "v2-secret"}});
  // Locked before the submit, as the job may reach the checkpoint before `jobId` is set. It would
  // then cancel an empty ID.
  std::unique_lock lock(idMu);
  auto job = imports->v2().submitCookieImportV2Scope("local_api_v2", in);
  ASSERT_TRUE(job) << codeOf(job.error());
  jobId = job->id;
  // Has to be released before the wait. Otherwise the checkpoint would block on the mutex while
  // the test waits for that same job, until the 180 s are over.
  lock.unlock();
  ASSERT_TRUE(ManagerTesting::waitForOperations(*manager, 180s));
  auto ended = getCookieImportJobV2(*store, job->id);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state + "/" + ended->stage, c.end);
  auto after = cookiePublicationTree(Context(), ud);
  ASSERT_TRUE(after);
  // The committed case ends here: the live tree holds the new database and the clean-up is still
  // due, so the checks for a restored original below would not apply.
  if (ended->committed) {
    EXPECT_TRUE(ended->cleanupPending);
    EXPECT_NE(*after, *before);
    return;
  }
  EXPECT_TRUE(beside().empty());
  EXPECT_EQ(*after, *before);
  // A matching tree alone could also mean that nothing had been moved yet. The flag shows that the
  // job recorded a rollback.
  EXPECT_TRUE(ended->rolledBack);
  EXPECT_EQ(ended->errorCode, "cookie_v2_not_committed");
  EXPECT_EQ(ended->errorMessage, "Cookie v2 未提交；原环境已恢复，不会自动重放");
  EXPECT_EQ(audits("cookies_import_v2_not_committed"), 1);
}

INSTANTIATE_TEST_SUITE_P(Stages, CookieImportV2CancelTest, ::testing::Range(size_t{0}, std::size(kCancelledAt)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(kCancelledAt[info.param].stage); });

}  // namespace
}  // namespace halvestra
