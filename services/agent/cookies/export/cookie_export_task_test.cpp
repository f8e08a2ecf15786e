// The export job record, its guards and recovery, the expiry timer and the browser reading's
// rules, on a fresh data root (no browser: the reading gets its replies from a scripted session).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "cookies/export/cookie_export_read.h"
#include "cookies/export/cookie_export_service.h"
#include "cookies/export/cookie_export_task.h"
#include "core/ids.h"
#include "internal/base/digest.h"
#include "internal/base/json.h"
#include "profiledata/profiledata_test_support.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes whole seconds from the real system clock, so a clock installed with setClockForTesting
// does not move the expiries built from it.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Puts status, code and message into one string, so a single comparison pins all three. An error
// that carries no apiError is marked "plain: " and therefore cannot match an expected "409 ..." or
// "422 ..." text.
std::string outcomeOf(const Error& e) {
  const apiError* a = findApiError(e);
  return a ? std::to_string(a->Status) + " " + a->Code + " " + a->Message : "plain: " + e.message();
}

// Encodes n cookies that all expire a day from now. Odd ones also cover subdomains, so the default
// pair holds one of each kind. Every value starts with "secret", which is the text the leak checks
// search the job and audit tables for; keep the two in step.
std::string document(int n = 2) {
  std::vector<cookieNativeCandidate> list;
  for (int i = 0; i < n; ++i) {
    list.push_back({{"shop.test", i % 2 == 1, "/", true, false, unixNow() + 86400, "c" + std::to_string(i),
                     "secret" + std::to_string(i)},
                    "Lax",
                    true});
  }
  auto doc = encodeCookieExportNative(list);
  EXPECT_TRUE(doc);
  return doc ? *doc : "";
}

// Gives each test one new profile and an input that the local scope accepts as it stands. Tests
// copy or edit that input to provoke one refusal at a time. A test that opens another job takes a
// new RequestKey first, because a key stays bound to the job it created.
class CookieExportTaskTest : public ProfileDataTest {
 protected:
  void SetUp() override {
    ProfileDataTest::SetUp();
    profile = createProfile();
    input.ProfileID = profile.id;
    input.RequestKey = newID();
    // The job is tied to this stamp of the profile. An input with any other stamp is refused as a
    // changed source, which the "edited since the preview" case relies on.
    input.UpdatedAt = profile.updatedAt;
    input.BrowserVersion = "156.0.7000.1";
    input.CookieSHA256 = std::string(64, 'a');
    input.Confirm = true;
    input.PlaintextConfirmed = true;
  }
  // Drops any clock a test installed, even if the test stopped half way, so a frozen time cannot
  // reach the next test.
  void TearDown() override {
    setClockForTesting({});
    ProfileDataTest::TearDown();
  }
  // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. After a
  // failure the caller gets a default record, so later checks fail too. The outcome text is only
  // built when the check fails, the one case in which error() is read.
  cookieExportJobMetadata create(const cookieExportTaskInput& in) {
    auto created = createCookieExportTaskScope(*store, cookieExportScopeLocal, in);
    EXPECT_TRUE(created) << outcomeOf(created.error());
    return created ? created->second : cookieExportJobMetadata{};
  }
  // A job that reached "succeeded" with the document.
  cookieExportJobMetadata succeeded(const std::string& content) {
    // Walks the full path of create, begin and finish, since finish refuses a job that was never
    // begun.
    const cookieExportJobMetadata m = create(input);
    EXPECT_TRUE(beginCookieExportTask(*store, m.ID));
    // The count is fixed at 2, so content has to be a document of two cookies; a count that
    // differs from the document is refused.
    auto done = finishCookieExportTask(*store, m.ID, content, 2, newID(), "succeeded");
    EXPECT_TRUE(done) << outcomeOf(done.error());
    return done ? *done : m;
  }
  // Joins state and error code with one space, so a job without an error code reads "succeeded "
  // with a trailing space. A row that cannot be read yields its error text instead, which lets the
  // same helper check refusals.
  std::string state(const std::string& id) {
    auto t = getCookieExportTask(*store, id);
    return t ? t->envelope.Metadata.State + " " + t->envelope.Metadata.ErrorCode : outcomeOf(t.error());
  }
  int64_t audits(const std::string& action) { return count("SELECT count(*) FROM audit WHERE action=?", {action}); }

  Profile profile;
  cookieExportTaskInput input;
};

// Repeating a request with the same key and input returns the first job unchanged, with the flag
// false to say nothing was created. The single audit row shows that the repeat left no second
// trace.
TEST_F(CookieExportTaskTest, CreationIsIdempotentByKeyAndOneOpenJobPerProfile) {
  auto first = createCookieExportTaskScope(*store, cookieExportScopeLocal, input);
  ASSERT_TRUE(first) << outcomeOf(first.error());
  EXPECT_TRUE(first->first);
  EXPECT_EQ(first->second.State, "queued");
  auto again = createCookieExportTaskScope(*store, cookieExportScopeLocal, input);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->first);
  EXPECT_EQ(again->second, first->second);
  EXPECT_EQ(audits("cookies_export_task_queued"), 1);

  // Each case alters the accepted input while the first job is still queued. The results also fix
  // the order of the checks: a missing confirmation gives 422 although its key is already taken,
  // and an old stamp is reported as a changed source although the profile also has an open job.
  struct Case {
    std::string name;
    std::function<void(cookieExportTaskInput&)> change;
    std::string_view scope;
    std::string want;
  } cases[] = {
      {"same key, another digest", [](auto& in) { in.CookieSHA256 = std::string(64, 'b'); }, cookieExportScopeLocal,
       "409 conflict 导出请求键已绑定其他来源"},
      {"same key, other scope", [](auto& in) { in.PlaintextConfirmed = false; }, cookieExportScopeInternal,
       "409 conflict 导出请求键已绑定其他来源"},
      {"scope without its confirmation", [](auto& in) { in.PlaintextConfirmed = false; }, cookieExportScopeLocal,
       "422 cookie_export_task_invalid Cookie 导出任务凭据无效；请保留原数据"},
      {"a second open job", [](auto& in) { in.RequestKey = newID(); }, cookieExportScopeLocal,
       "409 conflict 此环境已有未完成的Cookie导出任务，请等待结束或取消后重试"},
      {"edited since the preview", [](auto& in) { in.RequestKey = newID(); in.UpdatedAt = "2020-01-01T00:00:00Z"; },
       cookieExportScopeLocal, "409 conflict 导出环境来源已变化"},
      {"no such profile", [](auto& in) { in.RequestKey = newID(); in.ProfileID = newID(); }, cookieExportScopeLocal,
       "409 conflict 导出环境来源已变化"},
  };
  for (const Case& c : cases) {
    // A fresh copy per case, so one case's change cannot carry over into the next.
    cookieExportTaskInput in = input;
    c.change(in);
    auto refused = createCookieExportTaskScope(*store, c.scope, in);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(outcomeOf(refused.error()), c.want) << c.name;
  }
  // All six refusals left the table with the one row of the first request.
  EXPECT_EQ(count("SELECT count(*) FROM cookie_export_jobs"), 1);
}

TEST_F(CookieExportTaskTest, TheResultIsReleasedOnceToTheSameInput) {
  const std::string content = document();
  const cookieExportJobMetadata m = succeeded(content);
  EXPECT_EQ(m.State, "succeeded");
  EXPECT_EQ(m.CookieCount, 2);
  // The lifetime counts from FinishedAt and not from creation, so time spent queued or running
  // does not shorten the five minutes in which the result can be fetched.
  EXPECT_EQ(*stampTime(m.ExpiresAt) - *stampTime(m.FinishedAt), 300s);
  EXPECT_TRUE(projectCookieExportJob(m).resultAvailable);
  // Nothing of a value in a plain column or an audit row.
  EXPECT_EQ(count("SELECT count(*) FROM cookie_export_jobs WHERE CAST(receipt AS TEXT) LIKE '%secret%'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE detail LIKE '%secret%'"), 0);

  // A fetch must repeat the input the job was created with. Another digest is invalid, while
  // another scope gets 404, the same answer as for a job that does not exist.
  cookieExportTaskInput other = input;
  other.CookieSHA256 = std::string(64, 'c');
  EXPECT_EQ(outcomeOf(consumeCookieExportTaskScope(*store, m.ID, cookieExportScopeLocal, other).error()),
            "422 cookie_export_task_invalid Cookie 导出任务凭据无效；请保留原数据");
  EXPECT_EQ(outcomeOf(consumeCookieExportTaskScope(*store, m.ID, cookieExportScopeInternal, input).error()),
            "404 not_found 记录不存在");
  // Neither refused fetch used up the single release; the result is still there for the right
  // caller.
  EXPECT_EQ(state(m.ID), "succeeded ");
  auto got = consumeCookieExportTaskScope(*store, m.ID, cookieExportScopeLocal, input);
  ASSERT_TRUE(got) << outcomeOf(got.error());
  EXPECT_EQ(*got, content);
  // The same call that just succeeded is now refused, because the first fetch removed the content.
  EXPECT_EQ(outcomeOf(consumeCookieExportTaskScope(*store, m.ID, cookieExportScopeLocal, input).error()),
            "422 cookie_export_task_invalid Cookie 导出任务凭据无效；请保留原数据");
  auto consumed = getCookieExportTask(*store, m.ID);
  ASSERT_TRUE(consumed);
  EXPECT_EQ(consumed->envelope.Metadata.State, "consumed");
  // Consuming empties the expiry and the content but keeps the id of the snapshot taken before the
  // export, so the record still leads back to it.
  EXPECT_EQ(consumed->envelope.Metadata.ExpiresAt, "");
  EXPECT_EQ(consumed->envelope.Metadata.BeforeSnapshotID, m.BeforeSnapshotID);
  EXPECT_TRUE(consumed->envelope.content.empty());
  EXPECT_EQ(audits("cookies_export_task_consumed"), 1);
}

// Freezes the clock at exactly ExpiresAt, which makes the limit exclusive: the last moment a
// result can be fetched lies before that stamp, not on it.
TEST_F(CookieExportTaskTest, AFetchFromTheExpiryOnDiscardsTheResult) {
  const cookieExportJobMetadata m = succeeded(document());
  const auto at = *stampTime(m.ExpiresAt);
  setClockForTesting([at] { return at; });
  EXPECT_EQ(outcomeOf(consumeCookieExportTaskScope(*store, m.ID, cookieExportScopeLocal, input).error()),
            "410 export_result_expired Cookie 导出结果已过期，请重新选择来源");
  // The refused fetch itself moved the row to discarded; no timer or recovery pass ran in this
  // test.
  EXPECT_EQ(state(m.ID), "discarded export_result_expired");
  // The record m was copied earlier and still says "succeeded", so the projection must weigh the
  // expiry against the current clock and not rely on the state alone.
  EXPECT_FALSE(projectCookieExportJob(m).resultAvailable);
}

TEST_F(CookieExportTaskTest, CancelAndFinishFollowTheStateOfTheJob) {
  // Cancel of each state: what it becomes, and whether an audit row was written.
  struct Case {
    std::string from;
    std::string want;
    bool audited;
  } cases[] = {
      {"queued", "cancelled request_cancelled", true},
      {"running", "cancelling ", true},
      {"succeeded", "discarded export_result_discarded", true},
      {"cleanup_pending", "cleanup_pending cookie_export_cleanup_failed", true},
      {"failed", "failed cookie_export_failed", false},
      {"consumed", "consumed ", false},
  };
  for (const Case& c : cases) {
    input.RequestKey = newID();
    const cookieExportJobMetadata m = create(input);
    // Every state except queued lies beyond begin, so the steps below build on one another:
    // consumed, for example, needs begin, finish and then a fetch.
    if (c.from != "queued") {
      ASSERT_TRUE(beginCookieExportTask(*store, m.ID));
    }
    if (c.from == "succeeded" || c.from == "consumed") {
      ASSERT_TRUE(finishCookieExportTask(*store, m.ID, document(), 2, newID(), "succeeded"));
    }
    if (c.from == "consumed") {
      ASSERT_TRUE(consumeCookieExportTaskScope(*store, m.ID, cookieExportScopeLocal, input));
    }
    // A finish without a result passes no content, a count of 0 and no snapshot id, and names the
    // target state directly.
    if (c.from == "failed" || c.from == "cleanup_pending") {
      ASSERT_TRUE(finishCookieExportTask(*store, m.ID, "", 0, "", c.from));
    }
    // Audit rows pile up over the loop, so each case compares the growth and not the total. Failed
    // and consumed jobs are already over: cancelling them succeeds but changes and records
    // nothing.
    const int64_t before = audits("cookies_export_task_cancel");
    auto cancelled = cancelCookieExportTaskScope(*store, m.ID, cookieExportScopeLocal);
    ASSERT_TRUE(cancelled) << c.from << outcomeOf(cancelled.error());
    EXPECT_EQ(state(m.ID), c.want) << c.from;
    EXPECT_EQ(audits("cookies_export_task_cancel") - before, c.audited ? 1 : 0) << c.from;
    if (c.from == "running") {
      // A result that arrives after the cancel is dropped.
      auto late = finishCookieExportTask(*store, m.ID, document(), 2, newID(), "succeeded");
      // The late finish reports success although its document is dropped. The job moves from
      // cancelling to cancelled, so the worker's own call is what completes the cancellation.
      ASSERT_TRUE(late);
      EXPECT_EQ(state(m.ID), "cancelled request_cancelled");
    }
    // Marking the job failed would hide that a copy may still be on disk, so cleanup_pending
    // cannot be left through finish; it takes recovery to settle it.
    if (c.from == "cleanup_pending") {
      EXPECT_EQ(outcomeOf(finishCookieExportTask(*store, m.ID, "", 0, "", "failed").error()),
                "409 conflict 导出任务必须先核对副本清理");
    }
    // Close the job so the next case may open one for the profile.
    exec("DELETE FROM cookie_export_jobs WHERE id=?", {m.ID});
  }
  input.RequestKey = newID();
  const cookieExportJobMetadata m = create(input);
  // A job that is still queued gets this answer too: finish needs a job that has begun.
  EXPECT_EQ(outcomeOf(finishCookieExportTask(*store, m.ID, "", 0, "", "failed").error()), "409 conflict 导出任务已结束");
  ASSERT_TRUE(beginCookieExportTask(*store, m.ID));
  // Begin works once per job, so two workers cannot both run the same export.
  EXPECT_EQ(outcomeOf(beginCookieExportTask(*store, m.ID).error()), "409 conflict 导出任务不能再次执行");
  // A count that does not match the document is refused and changes nothing.
  EXPECT_EQ(outcomeOf(finishCookieExportTask(*store, m.ID, document(), 3, newID(), "succeeded").error()),
            "422 cookie_export_task_invalid Cookie 导出任务凭据无效；请保留原数据");
  // The refused finish left the job running, so a correct finish would still be possible.
  EXPECT_EQ(state(m.ID), "running ");
}

TEST_F(CookieExportTaskTest, GuardsAndRecoveryReadEveryReceipt) {
  const std::string dir = root.path() + "/profiles/" + profile.id;
  EXPECT_TRUE(ensureNoCookieExportResidue(root.path(), profile.id));  // no folder yet
  fs::create_directories(dir + "/.rollback-");
  // The bare prefix with no id behind it is enough to count as residue. The check therefore also
  // catches leftovers whose name is incomplete.
  EXPECT_EQ(outcomeOf(ensureNoCookieExportResidue(root.path(), profile.id).error()), "409 conflict Cookie导出副本仍待清理");

  // A running job does not hold the profile; a cleanup_pending one does.
  const cookieExportJobMetadata running = create(input);
  ASSERT_TRUE(beginCookieExportTask(*store, running.ID));
  // This guard looks for work that may have left a copy behind, which a job that is merely running
  // has not yet reported.
  EXPECT_TRUE(ensureNoPendingCookieExportTasks(*store, profile.id));
  ASSERT_TRUE(finishCookieExportTask(*store, running.ID, "", 0, "", "cleanup_pending"));
  EXPECT_EQ(outcomeOf(ensureNoPendingCookieExportTasks(*store, profile.id).error()),
            "409 conflict Cookie 导出副本待清理，请保留数据根并重启核对");

  // A copy still beside user-data stops recovery and the row stays.
  EXPECT_FALSE(recoverCookieExportTasks(*store, root.path()));
  // Recovery failed as a whole and did not settle the row, so the next start meets the same
  // evidence again.
  EXPECT_EQ(state(running.ID), "cleanup_pending cookie_export_cleanup_failed");
  fs::remove_all(dir + "/.rollback-");
  ASSERT_TRUE(recoverCookieExportTasks(*store, root.path()));
  // Once the folder is gone the same call succeeds, and the job ends as interrupted because its
  // export never produced a result.
  EXPECT_EQ(state(running.ID), "failed export_interrupted");

  // Recovery of the other open states and of a result nobody fetched.
  const Profile second = createProfile(), third = createProfile();
  input.RequestKey = newID();
  const cookieExportJobMetadata result = succeeded(document());
  // Takes id and stamp from the same profile, since a mismatch between them would be refused as a
  // changed source, and adds a new key because the current one is bound to the result job.
  auto inputFor = [&](const Profile& p) {
    cookieExportTaskInput in = input;
    in.ProfileID = p.id;
    in.UpdatedAt = p.updatedAt;
    in.RequestKey = newID();
    return in;
  };
  const cookieExportJobMetadata queued = create(inputFor(second));
  const cookieExportJobMetadata cancelling = create(inputFor(third));
  ASSERT_TRUE(beginCookieExportTask(*store, cancelling.ID));
  // The empty scope does not exclude the job here, although it was created under the local scope.
  ASSERT_TRUE(cancelCookieExportTaskScope(*store, cancelling.ID, ""));
  ASSERT_TRUE(recoverCookieExportTasks(*store, root.path()));
  EXPECT_EQ(state(result.ID), "discarded export_result_discarded");
  EXPECT_EQ(state(queued.ID), "failed export_interrupted");
  EXPECT_EQ(state(cancelling.ID), "cancelled request_cancelled");
  // One row per settled job: the earlier cleanup_pending one, then the result, the queued and the
  // cancelling job. The first recovery attempt, which was stopped by the leftover folder, added
  // none.
  EXPECT_EQ(audits("cookies_export_task_restart"), 4);

  // A plain column changed outside the agent: every reader refuses the row.
  exec("UPDATE cookie_export_jobs SET state='succeeded' WHERE id=?", {queued.ID});
  // One altered row makes the guard, the recovery and the list fail outright; none of them skips
  // it and carries on with the remaining rows.
  const std::string invalid = "422 cookie_export_task_invalid Cookie 导出任务凭据无效；请保留原数据";
  EXPECT_EQ(state(queued.ID), invalid);
  EXPECT_EQ(outcomeOf(ensureNoPendingCookieExportTasks(*store, second.id).error()), invalid);
  EXPECT_EQ(outcomeOf(recoverCookieExportTasks(*store, root.path()).error()), invalid);
  EXPECT_EQ(outcomeOf(listPublicCookieExportTasks(*store, "", 50).error()), invalid);
  auto authenticated = store->withConnection([](Database& db) { return authenticateCookieExportRows(Context(), db); });
  EXPECT_FALSE(authenticated);
}

TEST_F(CookieExportTaskTest, TheTimerRetiresOnTheSteadyClockAndOnlyItsOwnResult) {
  CookieExportService service(*manager);
  // Replaces the computed wait with 300 ms, so the test does not sit through the five minutes of a
  // real result.
  service.expiryWaitForTesting = [](std::chrono::system_clock::duration) { return 300ms; };
  // Builds what a timer needs to recognise its own result: scope, input, record and the SHA-256 of
  // the content. The lambda reads input by reference, so call it while input still holds the
  // RequestKey of the job in question.
  auto bindingOf = [&](const cookieExportJobMetadata& m, const std::string& content) {
    Sha256 sha;
    sha.update(content);
    const auto d = sha.final();
    return cookieExportExpiryBinding{std::string(cookieExportScopeLocal), input, m,
                                     std::vector<uint8_t>(d.begin(), d.end())};
  };
  // The wall clock set back by an hour: the values still go when their time on the steady
  // clock is up.
  const std::string content = document();
  const cookieExportJobMetadata m = succeeded(content);
  // With the clock frozen an hour back, the result looks more than an hour away from its expiry. A
  // timer that asked the wall clock again on waking would keep the values.
  const auto back = std::chrono::system_clock::now() - 1h;
  setClockForTesting([back] { return back; });
  ASSERT_TRUE(service.scheduleCookieExportExpiry(bindingOf(m, content)));
  // A second timer for a job that already has one is refused.
  EXPECT_EQ(outcomeOf(service.scheduleCookieExportExpiry(bindingOf(m, content)).error()),
            "422 cookie_export_task_invalid Cookie 导出任务凭据无效；请保留原数据");
  // Waits for the timer to finish, with 10 s as the upper limit; checking the state earlier would
  // race with it.
  ASSERT_TRUE(service.waitTimers(10s));
  setClockForTesting({});
  EXPECT_EQ(state(m.ID), "discarded export_result_expired");
  EXPECT_EQ(audits("cookies_export_result_expired"), 1);

  // A result fetched first, and a binding whose digest is not the stored content's: neither is
  // retired.
  input.RequestKey = newID();
  const cookieExportJobMetadata fetched = succeeded(content);
  ASSERT_TRUE(consumeCookieExportTaskScope(*store, fetched.ID, cookieExportScopeLocal, input));
  // Scheduling is accepted although the result has already been fetched. It is on waking that the
  // timer finds the job consumed and leaves it alone.
  ASSERT_TRUE(service.scheduleCookieExportExpiry(bindingOf(fetched, content)));
  ASSERT_TRUE(service.waitTimers(10s));
  EXPECT_EQ(state(fetched.ID), "consumed ");
  input.RequestKey = newID();
  const cookieExportJobMetadata other = succeeded(content);
  // The extra space alone gives another digest, so the timer must treat the stored content as not
  // its own and keep it.
  ASSERT_TRUE(service.scheduleCookieExportExpiry(bindingOf(other, document(2) + " ")));
  ASSERT_TRUE(service.waitTimers(10s));
  EXPECT_EQ(state(other.ID), "succeeded ");
  // Still the one row from the first timer: the two that retired nothing recorded nothing.
  EXPECT_EQ(audits("cookies_export_result_expired"), 1);

  // A shutdown in progress schedules nothing; the recovery pass discards the result.
  {
    // The flag is set under the manager's mutex because other threads may be reading it.
    std::lock_guard lock(manager->mu);
    manager->closing = true;
  }
  // Scheduling reports success during a shutdown, and the zero wait that follows succeeds only if
  // no timer was started.
  EXPECT_TRUE(service.scheduleCookieExportExpiry(bindingOf(other, content)));
  EXPECT_TRUE(service.waitTimers(0s));
}

// A session whose Storage.getCookies answers with the given reply.
class scriptedSession : public cookieStageBrowser {
 public:
  explicit scriptedSession(std::string reply) : reply_(std::move(reply)) {}
  // Answers one method and fails on others, so a reading that asked the browser for anything else
  // would fail its case. The reply is parsed anew on each call, and text that is not valid JSON
  // comes back as an error; params are not looked at.
  Result<void> call(const Context&, const std::string& method, const json::Value*, json::Value* result) override {
    if (method != "Storage.getCookies") return fail("unexpected " + method);
    auto v = json::parse(reply_);
    if (!v) return fail(v.error());
    if (result) *result = std::move(*v);
    return {};
  }
  bool close() override { return false; }

 private:
  std::string reply_;
};

TEST(CookieExportReadTest, TheReadingTakesPersistentCookiesAsTheyAreAndNothingElse) {
  // The time is taken once and also handed to the reading, so the case that expires "this second"
  // sits exactly on the limit however long the test runs.
  const int64_t now = unixNow();
  const std::string later = std::to_string(now + 86400);
  // Builds one cookie as raw JSON. The text in extra goes in before the closing brace, so a case
  // can add members, or repeat one in other case, that a typed builder would not allow.
  auto cookie = [&](std::string extra, std::string domain = "shop.test", std::string expires = "") {
    if (expires.empty()) expires = std::to_string(now + 86400) + ".123456";
    return "{\"name\":\"n\",\"value\":\"v\",\"domain\":\"" + domain + "\",\"path\":\"/\",\"secure\":true,"
           "\"httpOnly\":false,\"session\":false,\"expires\":" + expires + extra + "}";
  };
  // The cases come in pairs around a limit: 253402300799 is accepted and one second more is
  // refused. Cookies that last only for the session are skipped, yet a reply that leaves no
  // persistent cookie is an error and not an empty list.
  struct Case {
    std::string name;
    std::string reply;
    bool ok;
  } cases[] = {
      {"a server's expiry with microseconds", "{\"cookies\":[" + cookie("") + "]}", true},
      {"the last allowed second", "{\"cookies\":[" + cookie("", "shop.test", "253402300799") + "]}", true},
      {"beyond it", "{\"cookies\":[" + cookie("", "shop.test", "253402300800") + "]}", false},
      {"expiring this second", "{\"cookies\":[" + cookie("", "shop.test", std::to_string(now)) + "]}", false},
      {"a domain cookie", "{\"cookies\":[" + cookie("", ".shop.test") + "]}", true},
      {"two leading dots", "{\"cookies\":[" + cookie("", "..shop.test") + "]}", false},
      {"a lone dot", "{\"cookies\":[" + cookie("", ".") + "]}", false},
      {"SameSite Lax", "{\"cookies\":[" + cookie(",\"sameSite\":\"Lax\"") + "]}", true},
      {"SameSite in lower case", "{\"cookies\":[" + cookie(",\"sameSite\":\"lax\"") + "]}", false},
      {"an extra member", "{\"cookies\":[" + cookie(",\"priority\":\"Medium\",\"size\":2") + "]}", true},
      {"a name twice in other case", "{\"cookies\":[" + cookie(",\"Name\":\"x\"") + "]}", false},
      {"partitioned", "{\"cookies\":[" + cookie(",\"partitionKey\":{\"topLevelSite\":\"https://a.test\","
                                                  "\"hasCrossSiteAncestor\":false}") + "]}", false},
      {"a session cookie beside a persistent one",
       "{\"cookies\":[" + cookie("") + ",{\"name\":\"s\",\"value\":\"1\",\"domain\":\"shop.test\",\"path\":\"/\","
       "\"secure\":false,\"httpOnly\":false,\"session\":true,\"expires\":-1}]}", true},
      {"only a session cookie",
       "{\"cookies\":[{\"name\":\"s\",\"value\":\"1\",\"domain\":\"shop.test\",\"path\":\"/\",\"secure\":false,"
       "\"httpOnly\":false,\"session\":true,\"expires\":-1}]}", false},
      {"no cookies", "{\"cookies\":[]}", false},
      {"a second member", "{\"cookies\":[" + cookie("") + "],\"more\":1}", false},
  };
  for (const Case& c : cases) {
    scriptedSession session(c.reply);
    auto reading = readCookieExportNative(Context(), session, now);
    EXPECT_EQ(reading.has_value(), c.ok) << c.name << (reading ? "" : ": " + reading.error().message());
    if (reading && c.name == "a server's expiry with microseconds") {
      ASSERT_EQ(reading->size(), 1u);
      // The fraction is dropped and not rounded: now + 86400.123456 becomes now + 86400. A cookie
      // without a sameSite member is reported as "unspecified" instead of being given a default.
      EXPECT_EQ((*reading)[0].Record.expiresUnix, now + 86400);
      EXPECT_EQ((*reading)[0].SameSite, "unspecified");
    }
    if (reading && c.name == "a domain cookie") {
      // The leading dot leaves the domain and becomes the subdomain flag, so ".shop.test" is
      // stored as "shop.test" with includeSubdomains set.
      EXPECT_EQ((*reading)[0].Record.domain, "shop.test");
      EXPECT_TRUE((*reading)[0].Record.includeSubdomains);
    }
    if (reading && c.name == "a session cookie beside a persistent one") {
      EXPECT_EQ(reading->size(), 1u);
    }
  }
}

TEST(CookieExportReadTest, RecordsSortByHostThenPathThenName) {
  // Only domain, subdomain flag, path and name vary; the other fields are constant, so they cannot
  // influence the order.
  auto c = [](std::string domain, bool sub, std::string path, std::string name) {
    return cookieNativeCandidate{{std::move(domain), sub, std::move(path), false, false, 1, std::move(name), "v"},
                                 "unspecified",
                                 true};
  };
  std::vector<cookieNativeCandidate> list{c("b.example", false, "/", "a"), c("a.example", false, "/x", "a"),
                                          c("A.example", false, "/", "b"), c("a.example", true, "/", "z"),
                                          c("a.example", false, "/", "a")};
  sortCookieExportRecords(list);
  std::vector<std::string> order;
  // The host is taken from the record key, which adds a dot for subdomain cookies and lowers the
  // case. That is why ".a.example" comes first, as a dot sorts before letters, and why "A.example"
  // falls among the "a.example" entries. Path outranks name: "b" under "/" precedes "a" under
  // "/x".
  for (const auto& r : list) order.push_back(cookieRecordKey(r.Record).host + " " + r.Record.path + " " + r.Record.name);
  EXPECT_EQ(order, (std::vector<std::string>{".a.example / z", "a.example / a", "a.example / b", "a.example /x a",
                                             "b.example / a"}));
  // Lower case is used for comparing only; the record keeps the spelling it came with.
  EXPECT_EQ(list[2].Record.domain, "A.example");
}

}  // namespace
}  // namespace halvestra
