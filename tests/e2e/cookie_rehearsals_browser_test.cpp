// Cookie rehearsal jobs through the agent's routes: the refusals and their texts, the list, a
// rehearsal on a profile that Debian's Chromium made in a visible run started by the agent, and
// an agent killed while its rehearsal copy and browser exist.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_helpers.h"
#include "tests/e2e/visible_cookie_runs.h"
#include "tests/support/cookie_pages.h"
#include "tests/support/processes.h"
#include "tests/support/shell.h"
#include "tests/support/x_display.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kJobs = "/cookie-rehearsal-jobs";
// A value that must never leave the request: not in a reply, a log, the database or a file.
constexpr const char* kSecret = "rehearsal-secret-7f3a";

// Wall-clock seconds, the unit the records carry in expiresUnix. Tests add to it, as in unixNow()
// + 86400 for one day, so that a record is still unexpired when its job runs.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds one cookie record as JSON by joining text. Nothing is escaped, so domain, name and value
// must hold no quotes or backslashes. The path and the secure and httpOnly flags are fixed; the
// refusal test edits the finished text when it needs something else.
std::string record(const std::string& domain, bool subdomains, const std::string& name, const std::string& value,
                   int64_t expires) {
  return R"({"domain":")" + domain + R"(","includeSubdomains":)" + (subdomains ? "true" : "false") +
         R"(,"path":"/","secure":true,"httpOnly":false,"expiresUnix":)" + std::to_string(expires) + R"(,"name":")" +
         name + R"(","value":")" + value + "\"}";
}

// Gives a well-formed key or ID from one character, which must itself be a digit or a to f. Each
// submission in a test takes its own character, because a repeated key answers with the earlier
// job.
std::string lowerHex32(char c) { return std::string(32, c); }


class CookieRehearsalsE2E : public VisibleCookieRuns<RestartableAgentTest> {
 protected:
  static void SetUpTestSuite() { startShared(true); }

  std::string userData(const std::string& id) const { return profileDir(id) + "/user-data"; }

  // A non-empty startUrls becomes a one-element array; an empty one leaves the member out. The
  // status check is an EXPECT because an ASSERT can't be used in a function that returns a value,
  // so a failed creation carries on into the caller.
  std::string createProfile(const std::string& startUrls = "") {
    HttpResponse r = call("POST", "/profiles",
                          R"({"name":"p","browser":"chrome","proxyId":"")" +
                              (startUrls.empty() ? "" : R"(,"startUrls":[")" + startUrls + "\"]") + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return textMember(r.body, "id");
  }

  // A profile made by one visible run of Chromium through the agent on the page that sets
  // cookies, then stopped in order: the shared home's, which the test moves onto.
  std::string visitedProfile() {
    // If the shared home has no profile, the size check records the failure and the return below
    // gives an empty ID instead of reading past the end of made.
    takeSharedHome({.profiles = 1});
    EXPECT_EQ(made.size(), 1u);
    return made.empty() ? std::string() : made[0].id;
  }

  // The submission body with what a preview of the profile sees now.
  std::string submission(const std::string& id, const std::string& key, const std::vector<std::string>& records) {
    // Two requests supply the credentials: the profile gives updatedAt and the browser version,
    // the clear preview gives the digest of the store. The body is therefore only good while the
    // profile stays as it is now, and each new submission needs a fresh one.
    const json::Value profile = replyData(call("GET", "/profiles/" + id));
    // Used when the profile has no runtimeVersion. The refusal test looks for exactly this text in
    // order to replace it, so the two must change together.
    std::string version = "120.0.6099.0";
    if (const json::Value* rt = profile.find("runtimeVersion")) version = memberText(*rt, "browserVersion");
    HttpResponse preview = call("GET", "/profiles/" + id + "/cookies/clear-preview");
    // A preview that was refused leaves the digest empty, and the body is still built. That lets a
    // test submit for a profile that has no store or is running.
    const std::string sha = preview.status == 200 ? textMember(preview.body, "sha256") : "";
    std::string cookies;
    // The comma goes in front of each record but the first, so one record gives no comma and an
    // empty list gives an empty array. The count further down comes from the same vector, so a
    // mismatch has to be made by editing the text.
    for (const std::string& r : records) cookies += (cookies.empty() ? "" : ",") + r;
    return R"({"profileId":")" + id + R"(","requestKey":")" + key + R"(","expectedUpdatedAt":")" +
           memberText(profile, "updatedAt") + R"(","expectedBrowserVersion":")" + version +
           R"(","expectedCookieSHA256":")" + sha +
           R"(","confirm":true,"source":{"format":"halvestra.cookies","version":1,"scope":"selected-txt-file",)"
           R"("sourceFormat":"netscape","partitioned":false,"cookieCount":)" +
           std::to_string(records.size()) + R"(,"duplicateCount":0,"cookies":[)" + cookies + "]}}";
  }

  // The job once it has ended (or after three minutes).
  json::Value waitJob(const std::string& jobId) {
    // When the time runs out the job is returned in whatever state it has. The caller's own check
    // on the state then fails and shows it, and the test does not hang.
    const auto deadline = std::chrono::steady_clock::now() + 3min;
    for (;;) {
      json::Value job = replyData(call("GET", std::string(kJobs) + "/" + jobId));
      const std::string state = memberText(job, "state");
      if ((state != "queued" && state != "running" && state != "cancelling") ||
          std::chrono::steady_clock::now() > deadline) {
        return job;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // Looks directly in the profile's directory, beside user-data and not inside it, for entries
  // that start with .restore-. An empty result is how the tests see that a rehearsal left no copy
  // behind.
  std::vector<std::string> restoreCopies(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(profileDir(id))) {
      if (e.path().filename().string().starts_with(".restore-")) out.push_back(e.path().string());
    }
    return out;
  }

  // Every entry of the tree with its kind, and every file's digest.
  std::string treeListing(const std::string& dir) {
    // The first list shows entries that were added, removed or changed in kind, empty directories
    // included; the second shows changed content. Both are sorted because find gives no fixed
    // order, and the file names travel NUL-separated so that spaces in Chromium's names do no
    // harm. Times and permissions are not part of the listing.
    return shellOutput("cd '" + dir + "' && find . -printf '%y %p\\n' | sort && find . -type f -print0 | sort -z | "
                       "xargs -0 sha256sum");
  }

  // Matches the action exactly, so the rehearsal's own actions and those with task in the name are
  // counted apart.
  int64_t audits(const std::string& action) {
    return count("SELECT count(*) FROM audit WHERE action='" + action + "'");
  }

};

TEST_F(CookieRehearsalsE2E, RoutesRefuseWhatTheyCannotTakeWithTheirTexts) {
  const std::string id = createProfile();
  const int64_t expires = unixNow() + 86400;
  const std::string good = record("rehearse.test", false, "a", kSecret, expires);
  const std::string body = submission(id, lowerHex32('1'), {good});
  // Replaces the first occurrence in a copy of the good body, so each case differs from an
  // acceptable request in one place. The check on the position matters: without it, a pattern that
  // no longer occurs would send the good body unedited.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string b = body;
    const size_t at = b.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? b : b.replace(at, from.size(), to);
  };
  const std::string malformed = "JSON 格式或字段无效";
  const std::string single = "请求体必须为单个 JSON 对象且不超过接口大小限制";
  // Each row breaks one thing. For "changed profile" a 1 is put in front of the timestamp, so the
  // credential no longer equals the stored one. For "count differs" the body announces 2 records
  // and carries 1. The two oversized bodies add 1048576 bytes, one after the complete object and
  // one inside a value, and this route gives both the same text.
  const struct {
    std::string what, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"unknown member", with(R"("confirm":true)", R"("confirm":true,"extra":1)"), 400, "invalid_input", malformed},
      {"unknown record member", with(R"("httpOnly":false)", R"("httpOnly":false,"sameSite":"Lax")"), 400,
       "invalid_input", malformed},
      {"trailing value", body + " {}", 400, "invalid_input", single},
      {"over the limit after the object", body + std::string(1048576, ' '), 400, "invalid_input", single},
      {"over the limit inside a value", with(kSecret, std::string(1048576, 'v')), 400, "invalid_input", single},
      {"not confirmed", with(R"("confirm":true)", R"("confirm":false)"), 400, "invalid_input",
       "环境、请求键、版本凭据或排演确认无效"},
      {"upper-case key", with(lowerHex32('1'), std::string(32, 'A')), 400, "invalid_input",
       "环境、请求键、版本凭据或排演确认无效"},
      {"browser version", with("120.0.6099.0", "latest"), 400, "invalid_input", "浏览器版本凭据无效"},
      {"preview digest", with(R"("expectedCookieSHA256":"")", R"("expectedCookieSHA256":"abc")"), 400,
       "invalid_input", "Cookie 预览凭据无效"},
      {"count differs", with(R"("cookieCount":1)", R"("cookieCount":2)"), 400, "invalid_input",
       "排演仅支持不含重复记录的自有 Cookie JSON v1，记录数为 1–1000"},
      {"session record", with(std::to_string(expires), "0"), 400, "invalid_input",
       "Cookie 字段无效；排演仅支持未过期持久记录，不支持会话或分区 Cookie"},
      {"missing profile", with(id, lowerHex32('9')), 404, "not_found", "记录不存在"},
      {"changed profile", with(R"("expectedUpdatedAt":")", R"("expectedUpdatedAt":"1)"), 409, "conflict",
       "环境已变化或在回收站，请重新预览"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each case, so that a refusal which writes an audit row is pinned to the case
    // that caused it.
    const int64_t auditsBefore = auditCount();
    HttpResponse r = call("POST", kJobs, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, errorBody(c.code, c.message));
    EXPECT_EQ(auditCount(), auditsBefore);
  }
  // Goes to http directly with the full path, since this request needs its own Content-Type. The
  // body is the one accepted further down, so the media type is the sole reason for the refusal.
  HttpResponse wrongType = http->request("POST", std::string("/local/v1") + kJobs, {{"Content-Type", "text/plain"}}, body);
  EXPECT_EQ(wrongType.status, 415);
  EXPECT_EQ(wrongType.body, errorBody("content_type", "请求体必须为 application/json"));
  EXPECT_EQ(wrongType.header("Cache-Control"), "no-store");

  // ABC is too short and the 32 capital letters are the wrong case, so both are malformed and
  // answer 400. The 32 letters e are well formed but name no job, which is a 404.
  expectRefused("GET", std::string(kJobs) + "/ABC", "", 400, "invalid_input", "任务 ID 无效");
  expectRefused("POST", std::string(kJobs) + "/" + std::string(32, 'A') + "/cancel", "", 400, "invalid_input",
                "任务 ID 无效");
  expectRefused("GET", std::string(kJobs) + "/" + lowerHex32('e'), "", 404, "not_found", "记录不存在");
  expectRefused("POST", std::string(kJobs) + "/" + lowerHex32('e') + "/cancel", "", 404, "not_found", "记录不存在");
  expectRefused("GET", std::string(kJobs) + "?profileId=" + std::string(32, 'A'), "", 400, "invalid_input",
                "环境 ID 无效");
  // None of the refusals left a row. The accepted submission below reuses the same key, so a row
  // left behind would have answered in its place.
  EXPECT_EQ(count("SELECT count(*) FROM cookie_rehearsal_jobs"), 0);

  // An accepted submission answers 202 with the job's thirteen members in order.
  HttpResponse accepted = call("POST", kJobs, body);
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(accepted.header("Cache-Control"), "no-store");
  const json::Value job = replyData(accepted);
  std::vector<std::string> names;
  for (const auto& m : job.members()) names.push_back(m.first);
  // Comparing the vectors checks the order as well as the names, so a new, renamed or moved member
  // fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "requestKey", "profileId", "cookieCount", "state", "stage",
                                             "createdAt", "updatedAt", "finishedAt", "beforeSnapshotId", "discarded",
                                             "errorCode", "errorMessage"}));
  EXPECT_EQ(memberText(job, "state"), "queued");
  EXPECT_EQ(memberText(job, "stage"), "queued");
  EXPECT_TRUE(job.find("finishedAt")->isNull());
  // The profile was never started: the engine refuses it before any copy exists.
  const json::Value ended = waitJob(memberText(job, "id"));
  EXPECT_EQ(memberText(ended, "state"), "failed");
  EXPECT_EQ(memberText(ended, "errorMessage"), "环境版本已变化，请重新预览后排演");
  EXPECT_EQ(memberText(ended, "beforeSnapshotId"), "");
  // Two actions are kept apart. This refusal is audited as a failed task, but not as a failed
  // rehearsal; the public suffix case in a later test expects that second row too.
  EXPECT_EQ(audits("cookies_rehearsal_failed"), 0);
  EXPECT_EQ(audits("cookies_rehearsal_task_failed"), 1);
}

TEST_F(CookieRehearsalsE2E, ListTakesItsLimitAndProfileFilter) {
  const std::string a = createProfile();
  const std::string b = createProfile();
  // The rows are written by sqlite3 straight into the database, so the agent is down meanwhile and
  // reads them after its next start.
  stop();
  // 205 ended jobs of one profile, 3 of the other, written as an earlier agent left them.
  std::string sql = "BEGIN;";
  for (int i = 0; i < 208; ++i) {
    char key[33];
    // Numbers the jobs from 1 to 208 as 32 hex digits; the buffer has one more byte for the
    // terminator. The same text serves as ID and request key, and both differ from row to row.
    std::snprintf(key, sizeof key, "%032x", i + 1);
    const std::string profile = i < 205 ? a : b;
    // Seconds run from 10 to 49, so they have two digits without padding; row 45 gets 15 again.
    // Insertion order therefore is not time order, and the list can only pass the check below if
    // it sorts.
    const std::string at = "2026-01-02T03:04:" + std::to_string(10 + i % 40) + "Z";
    sql += "INSERT INTO cookie_rehearsal_jobs(id,request_key,profile_id,cookie_count,state,stage,created_at,updated_at,"
           "finished_at,request_fingerprint) VALUES('" +
           std::string(key) + "','" + std::string(key) + "','" + profile + "',1,'succeeded','succeeded','" + at +
           "','" + at + "','" + at + "',X'00');";
  }
  sql += "COMMIT;";
  // The script stands in double quotes for the shell, so it may hold single quotes but no double
  // quotes, dollar signs or backticks. It is a single argument of roughly 74 kB; Linux caps one
  // argument at 128 KiB, so many more rows would not fit.
  ASSERT_EQ(runShell("sqlite3 '" + databasePath() + "' \"" + sql + "\"").status, 0);
  start();
  // A limit that is missing, empty, not a number, 0 or 201 falls back to 50 and is not clamped to
  // the nearest bound. With 208 rows stored, 200 still cuts the list. The filter on the second
  // profile finds its 3 rows, and an unknown but well-formed profile gives an empty list, not an
  // error.
  const struct {
    std::string query;
    size_t want;
  } cases[] = {{"", 50},          {"?limit=0", 50},        {"?limit=201", 50},
               {"?limit=x", 50},  {"?limit=", 50},         {"?limit=200", 200},
               {"?limit=1", 1},   {"?profileId=" + b, 3},  {"?profileId=" + b + "&limit=2", 2},
               {"?profileId=" + lowerHex32('d'), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    HttpResponse r = call("GET", kJobs + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value list = replyData(r);
    EXPECT_EQ(list.items().size(), c.want);
    // Newest first.
    for (size_t i = 1; i < list.items().size(); ++i) {
      // The timestamps have one fixed width, so comparing them as text compares them in time.
      // Equal neighbours are allowed, since 208 rows share 40 different times.
      EXPECT_GE(memberText(list.items()[i - 1], "createdAt"), memberText(list.items()[i], "createdAt"));
    }
  }
}

TEST_F(CookieRehearsalsE2E, ARehearsalOnAProfileChromiumMadeLeavesItsDataAsItWas) {
  const std::string id = visitedProfile();
  HttpResponse preview = call("GET", "/profiles/" + id + "/cookies/clear-preview");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(textMember(preview.body, "location"), "Default/Cookies");
  // Chromium writes this file into the user-data directory it runs on, so it shows that the
  // profile has really been used and is not just a created entry.
  ASSERT_TRUE(fs::exists(userData(id) + "/Last Version"));
  // The baseline for the rest of the test. It is compared after the successful rehearsal and again
  // after the failed one.
  const std::string before = treeListing(userData(id));

  const std::string key = lowerHex32('2');
  // One host-only cookie and one that covers subdomains, with a near and a far expiry, so both
  // kinds must survive the write and the check in the browser.
  const std::vector<std::string> records = {record("rehearse.test", false, "host", kSecret, unixNow() + 30 * 86400),
                                            record("rehearse.test", true, "far", "x", 253402300799)};
  const std::string body = submission(id, key, records);
  // Built before the job runs: its preview takes the profile's data gate, which the job's worker
  // must find free.
  const std::string otherKey = submission(id, lowerHex32('3'), records);
  HttpResponse submitted = call("POST", kJobs, body);
  ASSERT_EQ(submitted.status, 202) << submitted.body;
  const std::string jobId = textMember(submitted.body, "id");
  // Same key and content: the same job. One byte changed, or another key while it is open: refused.
  HttpResponse again = call("POST", kJobs, body);
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(textMember(again.body, "id"), jobId);
  std::string changed = body;
  // Changes the first r of the value to a capital. Length, key and the other members stay equal,
  // so the content itself must be what the agent compares for a repeated key.
  changed.replace(changed.find(kSecret), 1, "R");
  expectRefused("POST", kJobs, changed, 409, "conflict", "请求键已用于不同的排演输入");
  // Holds only while the first job is open. Once that job has ended, a new key would be accepted,
  // so nothing slow belongs between the submission and this line.
  expectRefused("POST", kJobs, otherKey, 409, "conflict", "此环境已有 Cookie 排演任务");

  const json::Value done = waitJob(jobId);
  EXPECT_EQ(memberText(done, "state"), "succeeded") << memberText(done, "errorMessage");
  EXPECT_EQ(memberText(done, "stage"), "succeeded");
  EXPECT_TRUE(done.find("discarded")->asBool());
  // A snapshot ID of 32 characters, where the profile that was never started left this member
  // empty.
  EXPECT_EQ(memberText(done, "beforeSnapshotId").size(), 32u);
  EXPECT_EQ(memberText(done, "errorCode"), "");
  // The row of the ended job stays, but its payload, which carried the cookie values, is gone. The
  // search for the secret at the end of the test depends on that.
  EXPECT_EQ(count("SELECT count(*) FROM cookie_rehearsal_jobs WHERE payload IS NULL"), 1);
  EXPECT_EQ(treeListing(userData(id)), before);
  EXPECT_TRUE(restoreCopies(id).empty());
  for (const char* action : {"cookies_rehearsal_queued", "cookies_rehearsal_completed",
                             "cookies_rehearsal_task_succeeded"}) {
    EXPECT_EQ(audits(action), 1) << action;
  }
  // The ended job still answers for its key; its cancel changes nothing and is not audited.
  EXPECT_EQ(textMember(call("POST", kJobs, body).body, "state"), "succeeded");
  HttpResponse cancelled = call("POST", std::string(kJobs) + "/" + jobId + "/cancel");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(textMember(cancelled.body, "state"), "succeeded");
  EXPECT_EQ(audits("cookies_rehearsal_cancel_requested"), 0);

  // A domain cookie on a public suffix passes the record rules but Chromium will not store it.
  HttpResponse refused =
      call("POST", kJobs, submission(id, lowerHex32('4'), {record("com", true, "wide", "x", unixNow() + 86400)}));
  // The record passes at submission, so the reply is still 202. The failure comes out only when
  // the browser on the copy does not keep the cookie, and the copy is discarded in that case as
  // well.
  ASSERT_EQ(refused.status, 202) << refused.body;
  const json::Value failed = waitJob(textMember(refused.body, "id"));
  EXPECT_EQ(memberText(failed, "errorCode"), "cookie_rehearsal_failed");
  EXPECT_EQ(memberText(failed, "errorMessage"), "Cookie 排演写入、重启校验或正常关闭未通过，原环境未修改");
  EXPECT_TRUE(failed.find("discarded")->asBool());
  EXPECT_EQ(audits("cookies_rehearsal_failed"), 1);
  EXPECT_TRUE(restoreCopies(id).empty());
  EXPECT_EQ(treeListing(userData(id)), before);

  // While the profile runs, its data gate refuses the rehearsal.
  HttpResponse started = call("POST", "/profiles/" + id + "/start");
  ASSERT_EQ(started.status, 200) << started.body;
  // The preview inside submission is refused as well while the profile runs, so the digest goes
  // out empty. The submission is still accepted, and the job ends with the gate's message and not
  // with one about its credentials.
  HttpResponse running = call("POST", kJobs, submission(id, lowerHex32('5'), records));
  ASSERT_EQ(running.status, 202) << running.body;
  const json::Value gated = waitJob(textMember(running.body, "id"));
  EXPECT_EQ(memberText(gated, "errorCode"), "conflict");
  EXPECT_EQ(memberText(gated, "errorMessage"), "请先关闭环境再备份或恢复浏览数据");
  ASSERT_EQ(call("POST", "/profiles/" + id + "/stop").status, 200);

  // No value in a reply, a log line, the database or any file under the data root.
  stop();
  EXPECT_EQ(replies.find(kSecret), std::string::npos);
  EXPECT_EQ(agent->stdoutText().find(kSecret), std::string::npos);
  EXPECT_EQ(agent->stderrText().find(kSecret), std::string::npos);
  // With -a the database and the browser's binary files are searched as text, and -l prints just
  // the names of files that match. Empty output means that no file matched.
  EXPECT_EQ(shellOutput("grep -r -l -a '" + std::string(kSecret) + "' '" + home.path() + "' 2>/dev/null"), "");
}

TEST_F(CookieRehearsalsE2E, AnAgentKilledDuringTheRehearsalLeavesNoCopyNorBrowser) {
  const std::string id = visitedProfile();
  const std::string before = treeListing(userData(id));
  const std::vector<std::string> records = {record("rehearse.test", false, "host", kSecret, unixNow() + 86400)};
  HttpResponse submitted = call("POST", kJobs, submission(id, lowerHex32('6'), records));
  ASSERT_EQ(submitted.status, 202) << submitted.body;
  const std::string jobId = textMember(submitted.body, "id");

  // The moment a browser runs on the copy.
  std::string copy;
  // Polls until two things hold at once: the stage says that the browser is writing or verifying,
  // and a copy stands in the profile's directory. Killing the agent earlier would test neither the
  // cleanup of the copy nor that of the browser.
  for (const auto deadline = std::chrono::steady_clock::now() + kEventBound; copy.empty();) {
    const std::string stage = memberText(replyData(call("GET", std::string(kJobs) + "/" + jobId)), "stage");
    const auto copies = restoreCopies(id);
    if ((stage == "writing" || stage == "verifying") && !copies.empty()) copy = copies.front();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the rehearsal never reached its browser";
    // Sleeps only while the copy has not been found, so the kill follows the discovery at once.
    // The short interval keeps the two browser stages from passing unseen.
    if (copy.empty()) std::this_thread::sleep_for(20ms);
  }
  // SIGKILL can't be handled, so the agent has no chance to remove its copy or to end its browser
  // by its own shutdown code.
  agent->sendSignal(SIGKILL);
  ASSERT_TRUE(agent->waitExit());
  // Every browser on the copy goes with the agent.
  ASSERT_TRUE(awaitNoProcessNaming(fs::path(copy).filename(), kEventBound)) << "a browser outlived the agent";

  start();
  // Read once, without waiting: by the time the new agent answers requests, it has already settled
  // the job it found open.
  const json::Value job = replyData(call("GET", std::string(kJobs) + "/" + jobId));
  EXPECT_EQ(memberText(job, "state"), "interrupted");
  EXPECT_EQ(memberText(job, "stage"), "interrupted");
  EXPECT_EQ(memberText(job, "errorCode"), "agent_restarted");
  EXPECT_EQ(memberText(job, "errorMessage"), "Agent 在副本排演结束前退出；不会自动重放或导入原环境");
  // The interrupted job lost its payload too, so there is nothing left from which it could be
  // replayed.
  EXPECT_EQ(count("SELECT count(*) FROM cookie_rehearsal_jobs WHERE payload IS NOT NULL"), 0);
  EXPECT_TRUE(restoreCopies(id).empty());
  EXPECT_EQ(treeListing(userData(id)), before);

  // A volume that fills while the staged copy is unpacked: a full disk, not a damaged backup,
  // and nothing of the copy stays.
  restartWithFailingWrite("snapshot_extract_file_write");
  HttpResponse full = call("POST", kJobs, submission(id, lowerHex32('8'), records));
  ASSERT_EQ(full.status, 202) << full.body;
  const json::Value noRoom = waitJob(textMember(full.body, "id"));
  EXPECT_EQ(memberText(noRoom, "state"), "failed");
  EXPECT_EQ(memberText(noRoom, "errorCode"), "insufficient_storage");
  EXPECT_EQ(memberText(noRoom, "errorMessage"), "可用磁盘空间不足，原数据未修改");
  EXPECT_TRUE(restoreCopies(id).empty());
  EXPECT_EQ(treeListing(userData(id)), before);
  // Brings back an agent without the failing write, which the last rehearsal needs in order to
  // unpack its copy.
  stop();
  start();

  // The profile takes a new rehearsal, which is not a replay of the old one.
  HttpResponse next = call("POST", kJobs, submission(id, lowerHex32('7'), records));
  ASSERT_EQ(next.status, 202) << next.body;
  EXPECT_NE(textMember(next.body, "id"), jobId);
  const json::Value done = waitJob(textMember(next.body, "id"));
  EXPECT_EQ(memberText(done, "state"), "succeeded") << memberText(done, "errorMessage");
  // The later success leaves the old job's record as it was; its end state is final.
  EXPECT_EQ(memberText(replyData(call("GET", std::string(kJobs) + "/" + jobId)), "state"), "interrupted");
  EXPECT_EQ(treeListing(userData(id)), before);
}

}  // namespace
}  // namespace halvestra::testing
