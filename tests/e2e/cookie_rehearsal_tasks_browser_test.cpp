// Cookie JSON v2 and persistent-cookie rehearsal tasks through the agent's routes, on a profile
// whose cookie store a visible run of Debian's Chromium made through the agent: the rehearsal on
// a copy through the trusted browser, its conflicts, the refusals of the routes with their texts,
// a cancel while the browser works, and an agent killed while the copy exists.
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

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The two rehearsal families are two route collections of the same shape. A test posts a request
// to a collection, polls the collection plus "/" and the task id until the task ends, and can post
// to that path plus "/cancel". A task belongs to the collection it was posted to: its id is not
// found under the other one.
const std::string kV2 = "/cookie-json-v2-rehearsal-jobs";
const std::string kPersistent = "/cookie-persistent-rehearsal-jobs";
// A value that must never leave the request: not in a reply, a log or the database.
constexpr const char* kSecret = "persistent-secret-9c41";

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Makes a request key of 32 lowercase hex digits, padded with zeros; the 33rd byte of the buffer
// holds the terminating null. For example key(1) formats 8193 and ends in 2001. Each task or
// refusal uses a number of its own unless it means to meet an earlier key again.
std::string key(int n) {
  char k[33];
  std::snprintf(k, sizeof k, "%032x", n + 8192);
  return k;
}


// One persistent record; partitionKey empty for an unpartitioned cookie.
std::string persistentRecord(const std::string& domain, bool subdomains, const std::string& name, bool secure,
                             const std::string& expires, const std::string& scheme, int port,
                             const std::string& topSite = "", const std::string& value = kSecret) {
  // The record is spliced together as text with no JSON escaping, so domain, name, value and site
  // must not contain quotes or backslashes. The expiry goes in without quotes and so becomes a
  // JSON number exactly as the caller spelled it, fraction included.
  return R"({"domain":")" + domain + R"(","includeSubdomains":)" + (subdomains ? "true" : "false") +
         R"(,"path":"/","secure":)" + (secure ? "true" : "false") + R"(,"httpOnly":false,"expires":)" + expires +
         R"(,"name":")" + name + R"(","value":")" + value + R"(","sameSite":"Lax","priority":"Medium","sourceScheme":")" +
         scheme + R"(","sourcePort":)" + std::to_string(port) + R"(,"partitionKey":{"partitioned":)" +
         (topSite.empty() ? "false" : "true") + R"(,"topLevelSite":")" + topSite +
         R"(","hasCrossSiteAncestor":false}})";
}

// Adds the fraction as text after whole seconds, so no floating-point formatting can alter it:
// inDays(30) is the present second plus 2592000, followed by ".25". The clock is read on each
// call, so a test that needs the identical body twice must keep the string instead of building it
// again.
std::string inDays(int days, const std::string& fraction = ".25") { return std::to_string(unixNow() + days * 86400) + fraction; }

// Fixture for both families. Its helpers build a request from what the agent reports about the
// profile at that moment, follow the task to its end, and then look past the API at the profile
// directory and the audit table to see what the task left behind.
class CookieRehearsalTasksE2E : public VisibleCookieRuns<RestartableAgentTest> {
 protected:
  static void SetUpTestSuite() { startShared(true); }
  // One profile is asked for, and visitedProfile() relies on exactly that number.
  std::optional<VisibleHomeShape> sharedHome() const override { return VisibleHomeShape{.profiles = 1}; }

  std::string userData(const std::string& id) const { return profileDir(id) + "/user-data"; }
  // A profile whose runtime record, Last Version and Default/Cookies one visible run made: the
  // shared home's.
  std::string visitedProfile() {
    // A fatal assertion cannot be used in a function that returns a value, so a wrong count is
    // recorded here and an empty id returned, which keeps made[0] from being read when the list is
    // empty.
    EXPECT_EQ(made.size(), 1u);
    return made.empty() ? std::string() : made[0].id;
  }
  // The request as a preview of the profile sees it now.
  std::string request(const std::string& id, const std::string& k, const std::string& source,
                      const std::string& sha = "") {
    // The profile is fetched on every call, so expectedUpdatedAt is current only for a request
    // built after the last change to the profile.
    const json::Value profile = replyData(call("GET", "/profiles/" + id));
    std::string version = "140.0.7339.185";
    // The version set above stays in place when the profile has no runtimeVersion object, so the
    // request still carries a version in that case.
    if (const json::Value* rt = profile.find("runtimeVersion"); rt && rt->isObject()) {
      version = memberText(*rt, "browserVersion");
    }
    std::string digest = sha;
    // A digest given by the caller wins, which is how the tests send a stale one. Otherwise it
    // comes from the clear preview, and if that does not answer 200 a filler of 64 letters keeps
    // the member at the length of a SHA-256 in hex.
    if (digest.empty()) {
      HttpResponse preview = call("GET", "/profiles/" + id + "/cookies/clear-preview");
      digest = preview.status == 200 ? textMember(preview.body, "sha256") : std::string(64, 'a');
    }
    // The source is spliced in raw and must itself be a JSON value; passing "{}" gives a
    // well-formed request around an empty document.
    return R"({"profileId":")" + id + R"(","requestKey":")" + k + R"(","expectedUpdatedAt":")" +
           memberText(profile, "updatedAt") + R"(","expectedBrowserVersion":")" + version +
           R"(","expectedCookieSHA256":")" + digest + R"(","confirm":true,"source":)" + source + "}";
  }
  // The count follows the records given, while duplicateCount is fixed at 0 and the partitioned
  // flag is taken on trust. The caller must pass distinct cookies and set the flag when one of
  // them has a top-level site.
  static std::string persistentDocument(const std::vector<std::string>& records, bool partitioned) {
    std::string cookies;
    for (const auto& r : records) cookies += (cookies.empty() ? "" : ",") + r;
    return R"({"format":"halvestra.persistent-cookies","version":1,"scope":"selected-json-file",)"
           R"("sourceFormat":"halvestra-persistent-json","partitioned":)" +
           std::string(partitioned ? "true" : "false") + R"(,"cookieCount":)" + std::to_string(records.size()) +
           R"(,"duplicateCount":0,"cookies":[)" + cookies + "]}";
  }
  // One unpartitioned cookie expiring a day from now. Unlike the persistent format, the expiry
  // here is a whole number of seconds under expiresUnix. The clock is read on each call, so two
  // calls can give different documents.
  static std::string v2Document(const std::string& name, const std::string& domain = "v2.test") {
    return R"({"format":"halvestra.cookies","version":2,"scope":"selected-json-file","sourceFormat":"halvestra-json",)"
           R"("partitioned":false,"cookieCount":1,"duplicateCount":0,"cookies":[{"domain":")" +
           domain + R"(","includeSubdomains":false,"path":"/","secure":false,"httpOnly":false,"expiresUnix":)" +
           std::to_string(unixNow() + 86400) + R"(,"name":")" + name + R"(","value":")" + kSecret +
           R"(","sameSite":"Lax"}]})";
  }
  // Polls until the task leaves its three pending states, or for three minutes. On a timeout it
  // returns the last view instead of failing, so the caller has to check the state it gets.
  json::Value waitTask(const std::string& base, const std::string& taskId) {
    const auto deadline = std::chrono::steady_clock::now() + 3min;
    for (;;) {
      json::Value task = replyData(call("GET", base + "/" + taskId));
      const std::string state = memberText(task, "state");
      if ((state != "queued" && state != "running" && state != "cancelling") ||
          std::chrono::steady_clock::now() > deadline) {
        return task;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  // Looks only at the direct children of the profile directory, where a copy lies next to
  // user-data. An empty result therefore means that no copy is left there.
  std::vector<std::string> restoreCopies(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(profileDir(id))) {
      if (e.path().filename().string().starts_with(".restore-")) out.push_back(e.path().string());
    }
    return out;
  }
  // Two listings in one string: type and path of every entry, which catches an added or removed
  // directory, and the SHA-256 of every regular file, which catches changed content. Both are
  // sorted because find promises no order. Timestamps are not part of it, so a file rewritten with
  // the same bytes compares equal.
  std::string treeListing(const std::string& dir) {
    return shellOutput("cd '" + dir + "' && find . -printf '%y %p\\n' | sort && find . -type f -print0 | sort -z | "
                       "xargs -0 sha256sum");
  }
  int64_t audits(const std::string& action) { return count("SELECT count(*) FROM audit WHERE action='" + action + "'"); }
  // Checks a finished view, so it belongs after waitTask(). The error code is printed when the
  // state is wrong, and a missing copyDiscarded member counts as a failure instead of being
  // dereferenced.
  void expectSucceeded(const json::Value& task) {
    EXPECT_EQ(memberText(task, "state"), "succeeded") << memberText(task, "errorCode");
    EXPECT_EQ(memberText(task, "beforeSnapshotId").size(), 32u);
    EXPECT_EQ(memberText(task, "copyId").size(), 32u);
    const json::Value* discarded = task.find("copyDiscarded");
    EXPECT_TRUE(discarded && discarded->asBool());
  }
};

// Runs four tasks on one profile, one success and one identity clash in each family, and compares
// user-data with the listing taken before the first. The steps build on each other: later ones
// reuse the first body, its task id and its final view.
TEST_F(CookieRehearsalTasksE2E, BothFamiliesRehearseOnACopyAndNeverTouchUserData) {
  const std::string id = visitedProfile();
  const std::string before = treeListing(userData(id));

  // Fractional expiry, a domain cookie, a partitioned one and one 800 days out.
  const std::vector<std::string> records = {
      persistentRecord("127.0.0.1", false, "fraction", false, inDays(30), "NonSecure", 80),
      persistentRecord("Persistent.Test", true, "domain", true, inDays(30, ".5"), "Secure", 443),
      persistentRecord("p.test", false, "partitioned", true, inDays(30, ".75"), "Secure", 443, "https://top.test"),
      persistentRecord("far.test", false, "far", true, inDays(800), "Secure", 443),
  };
  // Kept in a variable because the same bytes are posted again below, and a rebuilt body could
  // differ in its expiry times.
  const std::string body = request(id, key(1), persistentDocument(records, true));
  HttpResponse created = call("POST", kPersistent, body);
  ASSERT_EQ(created.status, 202) << created.body;
  EXPECT_EQ(created.header("Pragma"), "no-cache");
  EXPECT_EQ(created.header("Cache-Control"), "no-store");
  EXPECT_EQ(created.header("X-Content-Type-Options"), "nosniff");
  const json::Value queued = replyData(created);
  std::vector<std::string> members;
  for (const auto& [name, value] : queued.members()) members.push_back(name);
  // An ordered comparison, so adding, renaming or moving a member of the task view fails here.
  EXPECT_EQ(members, (std::vector<std::string>{"id", "requestKey", "profileId", "state", "createdAt", "updatedAt",
                                               "finishedAt", "expiresAt", "beforeSnapshotId", "copyId",
                                               "copyDiscarded", "cleanupPending", "errorCode", "inputVersion"}));
  EXPECT_NE(created.body.find("\"inputVersion\":1"), std::string::npos);
  EXPECT_EQ(memberText(queued, "state"), "queued");
  const std::string taskId = memberText(queued, "id");
  const json::Value done = waitTask(kPersistent, taskId);
  expectSucceeded(done);
  EXPECT_TRUE(restoreCopies(id).empty());
  EXPECT_EQ(treeListing(userData(id)), before);
  // Exact counts over the whole audit table, valid only at this point: the first task has ended
  // and the later persistent tasks have not yet added their own rows.
  EXPECT_EQ(audits("cookies_persistent_rehearsal_task_queued"), 1);
  EXPECT_EQ(audits("cookies_persistent_rehearsal_task_running"), 1);
  EXPECT_EQ(audits("cookies_persistent_rehearsal_task_copy"), 2);
  EXPECT_EQ(audits("cookies_persistent_rehearsal_completed"), 1);
  EXPECT_EQ(audits("cookies_persistent_rehearsal_task_finished"), 1);

  // The same body again: the same task, nothing new.
  const int64_t auditRows = count("SELECT count(*) FROM audit");
  HttpResponse again = call("POST", kPersistent, body);
  ASSERT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(textMember(again.body, "id"), taskId);
  EXPECT_EQ(count("SELECT count(*) FROM audit"), auditRows);
  // The same key with another value.
  std::vector<std::string> changed = records;
  // The empty argument before "other" is the top-level site, passed only to reach the value
  // parameter. The key is that of the first task, so the refusal must come from the changed
  // content.
  changed[0] = persistentRecord("127.0.0.1", false, "fraction", false, inDays(30), "NonSecure", 80, "", "other");
  expectRefused("POST", kPersistent, request(id, key(1), persistentDocument(changed, true)), 409, "conflict",
                "请求键已绑定其他排演来源或权限");

  // A persistent record whose identity the copy holds fails in the browser, on the copy.
  HttpResponse clash = call("POST", kPersistent,
                            request(id, key(2), persistentDocument({persistentRecord("127.0.0.1", false, "run", false,
                                                                                     inDays(30), "NonSecure", 80)},
                                                                   false)));
  ASSERT_EQ(clash.status, 202) << clash.body;
  const json::Value clashed = waitTask(kPersistent, textMember(clash.body, "id"));
  EXPECT_EQ(memberText(clashed, "state"), "failed");
  EXPECT_EQ(memberText(clashed, "errorCode"), "persistent_cookie_rehearsal_failed");
  EXPECT_TRUE(clashed.find("copyDiscarded")->asBool());
  EXPECT_EQ(audits("cookies_persistent_rehearsal_failed"), 1);

  // JSON v2: a new cookie rehearses; one already in the profile fails before any snapshot.
  HttpResponse v2 = call("POST", kV2, request(id, key(3), v2Document("fresh")));
  ASSERT_EQ(v2.status, 202) << v2.body;
  EXPECT_NE(v2.body.find("\"inputVersion\":2"), std::string::npos);
  expectSucceeded(waitTask(kV2, textMember(v2.body, "id")));
  EXPECT_EQ(audits("cookies_json_v2_rehearsal_completed"), 1);
  HttpResponse present = call("POST", kV2, request(id, key(4), v2Document("run", "127.0.0.1")));
  ASSERT_EQ(present.status, 202) << present.body;
  const json::Value refused = waitTask(kV2, textMember(present.body, "id"));
  EXPECT_EQ(memberText(refused, "state"), "failed");
  EXPECT_EQ(memberText(refused, "errorCode"), "cookie_json_v2_rehearsal_failed");
  EXPECT_EQ(memberText(refused, "beforeSnapshotId"), "");
  EXPECT_TRUE(restoreCopies(id).empty());
  // This second comparison covers all four tasks, including the two that failed.
  EXPECT_EQ(treeListing(userData(id)), before);

  // Final tasks: a cancel answers the same view and writes nothing.
  const int64_t beforeCancel = count("SELECT count(*) FROM audit");
  HttpResponse cancelled = call("POST", kPersistent + "/" + taskId + "/cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(memberText(replyData(cancelled), "updatedAt"), memberText(done, "updatedAt"));
  EXPECT_EQ(count("SELECT count(*) FROM audit"), beforeCancel);

  // The agent is stopped first, so its output and database are searched after its last write.
  stop();
  EXPECT_EQ(replies.find(kSecret), std::string::npos);
  EXPECT_EQ(agent->stdoutText().find(kSecret), std::string::npos);
  EXPECT_EQ(agent->stderrText().find(kSecret), std::string::npos);
  // The -a option makes grep treat the binary database as text. With -c it prints 0 when nothing
  // matches but no count when the file cannot be read, so a wrong path fails the comparison
  // instead of passing it.
  EXPECT_EQ(shellOutput("grep -c -a '" + std::string(kSecret) + "' '" + databasePath() + "' 2>/dev/null"), "0\n");
}

// Sends malformed, stale and mistimed submissions to both families and expects an exact status,
// code and text for each. One accepted task in the middle separates refusals caused by the request
// from those caused by the profile's state.
TEST_F(CookieRehearsalTasksE2E, RoutesAndSubmissionsRefuseWithTheirTexts) {
  const std::string fresh = createProfile(false);
  const std::string id = visitedProfile();
  const std::string doc = persistentDocument({persistentRecord("r.test", false, "n", true, inDays(3), "Secure", 443)}, false);
  // Sent five times: refused once for its query and three times for its headers, then accepted
  // unchanged. The acceptance shows that the body was not what the earlier answers objected to.
  const std::string good = request(id, key(20), doc);
  const std::string expired = persistentDocument(
      {persistentRecord("r.test", false, "n", true, std::to_string(unixNow() - 10) + ".5", "Secure", 443)}, false);
  // All bodies are built before the first case is sent, so no case may change the profile. For the
  // limit, 0 and 201 are refused, as are an encoded plus sign, an empty value and a repeated
  // parameter. The two bodies of 1048577 spaces are one byte over 1 MiB, and the families answer
  // them differently: 422 for v2 and 400 for persistent.
  const struct {
    std::string method, path, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"POST", kPersistent + "?x=1", good, 400, "invalid_input", "排演接口查询参数无效"},
      {"GET", kPersistent + "?", "", 400, "invalid_input", "排演接口查询参数无效"},
      {"GET", kV2 + "/" + key(1) + "?a=b", "", 400, "invalid_input", "排演接口查询参数无效"},
      {"GET", kPersistent + "?limit=0", "", 400, "invalid_input", "排演查询环境或数量无效"},
      {"GET", kPersistent + "?limit=201", "", 400, "invalid_input", "排演查询环境或数量无效"},
      {"GET", kPersistent + "?limit=%2B1", "", 400, "invalid_input", "排演查询环境或数量无效"},
      {"GET", kPersistent + "?limit=", "", 400, "invalid_input", "排演查询环境或数量无效"},
      {"GET", kPersistent + "?limit=1&limit=2", "", 400, "invalid_input", "排演查询环境或数量无效"},
      {"GET", kV2 + "?profileId=XYZ", "", 400, "invalid_input", "排演查询环境或数量无效"},
      {"GET", kPersistent, "{}", 400, "invalid_input", "排演查询或取消不能包含请求体"},
      {"POST", kV2 + "/" + key(1) + "/cancel", "x", 400, "invalid_input", "排演查询或取消不能包含请求体"},
      {"GET", kPersistent + "/xyz", "", 400, "invalid_input", "排演任务ID无效"},
      {"POST", kPersistent, request(fresh, key(21), doc), 409, "conflict", "排演环境来源已变化，请重新预览并确认"},
      {"POST", kPersistent, request(id, key(22), doc, std::string(64, 'b')), 409, "conflict",
       "排演Cookie来源已变化，请重新预览并确认"},
      {"POST", kV2, request(id, key(23), v2Document("n"), std::string(64, 'b')), 409, "conflict",
       "排演Cookie来源已变化，请重新预览并确认"},
      {"POST", kPersistent, request(id, key(24), expired), 422, "persistent_cookie_rehearsal_task_invalid",
       "独立持久扩展 Cookie 排演任务凭据无效；请保留原数据"},
      {"POST", kPersistent, request(id, key(25), "{}"), 422, "persistent_cookie_json_invalid",
       "独立持久 Cookie JSON 来源或只排演确认无效；不支持会话、未知属性或身份冲突，原环境未导入"},
      {"POST", kV2, request(id, "NOTAKEY", v2Document("n")), 422, "cookie_json_v2_rehearsal_invalid",
       "独立 Cookie v2 排演输入或凭据无效；原环境未导入"},
      {"POST", kV2, [&] {
         // Changes only the case of one member name. The search includes the quotes, hence the
         // length of 8, and relies on the member being present, since replace() throws when find()
         // returns npos.
         std::string b = request(id, key(27), v2Document("n"));
         b.replace(b.find("\"domain\""), 8, "\"Domain\"");
         return b;
       }(),
       422, "cookie_json_v2_rehearsal_invalid", "独立 Cookie v2 排演输入或凭据无效；原环境未导入"},
      {"POST", kV2, std::string(1048577, ' '), 422, "cookie_json_v2_rehearsal_invalid",
       "独立 Cookie v2 排演输入或凭据无效；原环境未导入"},
      {"POST", kPersistent, std::string(1048577, ' '), 400, "invalid_input", "排演请求无法读取"},
  };
  for (const auto& c : cases) expectRefused(c.method, c.path, c.body, c.status, c.code, c.message);
  // Three refusals: another media type, no Content-Type at all, and JSON in another charset. They
  // go through the HTTP client directly because the header is what is being tested, so the
  // /local/v1 prefix is written out.
  for (const HttpHeaders& headers : {HttpHeaders{{"Content-Type", "text/json"}}, HttpHeaders{},
                                     HttpHeaders{{"Content-Type", "application/json; charset=latin1"}}}) {
    HttpResponse r = http->request("POST", "/local/v1" + kPersistent, headers, good);
    EXPECT_EQ(r.status, 415);
    EXPECT_EQ(r.body, errorBody("unsupported_media_type", "排演请求需要UTF-8 application/json"));
  }
  // The charset name is accepted in capitals as well.
  HttpResponse upper =
      http->request("POST", "/local/v1" + kPersistent, {{"Content-Type", "application/json; charset=UTF-8"}}, good);
  ASSERT_EQ(upper.status, 202) << upper.body;
  const std::string taskId = textMember(upper.body, "id");
  // The result does not matter here. The wait makes sure no rehearsal is still at work when the
  // profile is listed and then started.
  waitTask(kPersistent, taskId);
  expectRefused("GET", kV2 + "/" + taskId, "", 404, "not_found", "记录不存在");
  HttpResponse listed = call("GET", kPersistent + "?limit=007&profileId=" + id);
  ASSERT_EQ(listed.status, 200) << listed.body;
  // A limit with leading zeros is accepted, and the single entry shows that none of the refused
  // submissions for this profile left a task behind.
  EXPECT_EQ(replyData(listed).items().size(), 1u);
  // Every v2 submission of this test was refused, so the list is empty. This holds only if the
  // test begins on a database without v2 tasks from another test.
  EXPECT_EQ(call("GET", kV2).body, "{\"data\":[]}\n");
  // A running profile is refused by the data gate.
  HttpResponse started = call("POST", "/profiles/" + id + "/start");
  ASSERT_EQ(started.status, 200) << started.body;
  // Built after the start, so its expectedUpdatedAt is that of the running profile. Several
  // refusals share 409 and the code conflict, and only the text shows which check answered.
  expectRefused("POST", kPersistent, request(id, key(26), doc), 409, "conflict", "请先关闭环境再备份或恢复浏览数据");
  ASSERT_EQ(call("POST", "/profiles/" + id + "/stop").status, 200);
  // A profile whose cookie store is gone has nothing to rehearse against.
  const std::string sha = textMember(call("GET", "/profiles/" + id + "/cookies/clear-preview").body, "sha256");
  // The digest was read while the store still existed and is passed in below, because request()
  // would otherwise ask for a preview of a store that is gone. Removing a file that does not exist
  // returns false without throwing, so the journal may be absent.
  std::filesystem::remove(userData(id) + "/Default/Cookies");
  std::filesystem::remove(userData(id) + "/Default/Cookies-journal");
  for (const std::string& family : {kPersistent, kV2}) {
    const std::string body = family == kV2 ? v2Document("n") : doc;
    expectRefused("POST", family, request(id, key(family == kV2 ? 29 : 28), body, sha), 404, "cookies_missing",
                  "此环境尚无浏览器 Cookie 文件");
  }
}

// A persistent-cookie rehearsal long enough for the test to act while the browser works on its
// copy: each case a test of its own.
class CookieRehearsalWhileTheBrowserWorksE2E : public CookieRehearsalTasksE2E {
 protected:
  void SetUp() override {
    CookieRehearsalTasksE2E::SetUp();
    // A fatal failure inside the base SetUp() returns only from that function, so it has to be
    // checked here before the profile is used.
    if (HasFatalFailure()) return;
    id = visitedProfile();
    before = treeListing(userData(id));
  }
  // Submits the rehearsal and answers its task id once its copy lies beside user-data.
  std::string submitUntilCopy(int k) {
    // 600 values of 900 bytes make 540000 bytes before the JSON around them, which stays below the
    // body size refused in the test above; larger numbers here must respect that. The names c0 to
    // c599 keep the records distinct, as the document's duplicateCount of 0 says.
    std::vector<std::string> many;
    for (int i = 0; i < 600; ++i) {
      many.push_back(persistentRecord("bulk.test", false, "c" + std::to_string(i), true, inDays(10), "Secure", 443, "",
                                      std::string(900, 'v')));
    }
    HttpResponse r = call("POST", kPersistent, request(id, key(k), persistentDocument(many, false)));
    EXPECT_EQ(r.status, 202) << r.body;
    const std::string taskId = textMember(r.body, "id");
    for (const auto deadline = std::chrono::steady_clock::now() + kEventBound;;) {
      const json::Value t = replyData(call("GET", kPersistent + "/" + taskId));
      // Both signs are required, the directory on disk and the id in the task's view, so a caller
      // can rely on either one afterwards.
      if (!restoreCopies(id).empty() && memberText(t, "copyId").size() == 32) return taskId;
      // Any other state means the task ended before its copy was seen, so waiting longer is
      // pointless. This exit and the timeout both lead to the recorded failure and an empty id,
      // which callers must check before going on.
      if (memberText(t, "state") != "running" && memberText(t, "state") != "queued") break;
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the rehearsal never made its copy";
    return "";
  }

  std::string id, before;
};

// Cancelling takes two steps: the reply already says cancelling while the work is being wound up,
// and waitTask() counts that as pending and goes on to the final state. The bulk document is what
// keeps the task unfinished until the cancel arrives.
TEST_F(CookieRehearsalWhileTheBrowserWorksE2E, ACancelLeavesNoCopy) {
  const std::string firstId = submitUntilCopy(40);
  ASSERT_FALSE(firstId.empty());
  HttpResponse cancel = call("POST", kPersistent + "/" + firstId + "/cancel");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(memberText(replyData(cancel), "state"), "cancelling");
  const json::Value ended = waitTask(kPersistent, firstId);
  EXPECT_EQ(memberText(ended, "state"), "cancelled");
  EXPECT_EQ(memberText(ended, "errorCode"), "request_cancelled");
  EXPECT_TRUE(restoreCopies(id).empty());
}

TEST_F(CookieRehearsalWhileTheBrowserWorksE2E, AKilledAgentLeavesNoCopyAndAnEditedRowStopsTheStart) {
  const std::string secondId = submitUntilCopy(41);
  ASSERT_FALSE(secondId.empty());
  // The name must be read before the kill, while the copy is known to exist; front() relies on
  // submitUntilCopy() having just seen it. It then identifies any process still working on that
  // copy.
  const std::string copy = fs::path(restoreCopies(id).front()).filename().string();
  // SIGKILL cannot be caught, so the agent gets no chance to tidy up, and what it leaves has to be
  // dealt with by the next start.
  agent->sendSignal(SIGKILL);
  ASSERT_TRUE(agent->waitExit());
  ASSERT_TRUE(awaitNoProcessNaming(copy, kEventBound)) << "a browser outlived the agent";
  start();
  // Read once, without polling: the interrupted task must already be closed when start() returns.
  const json::Value closed = replyData(call("GET", kPersistent + "/" + secondId));
  EXPECT_EQ(memberText(closed, "state"), "failed");
  EXPECT_EQ(memberText(closed, "errorCode"), "rehearsal_interrupted");
  EXPECT_TRUE(closed.find("copyDiscarded")->asBool());
  EXPECT_TRUE(restoreCopies(id).empty());
  EXPECT_EQ(treeListing(userData(id)), before);

  // A row whose state column no longer repeats its receipt stops the start.
  stop();
  // The agent is stopped before the edit, so sqlite3 does not write beside it. The task was closed
  // as failed, so running contradicts what was recorded for it. Errors from sqlite3 are merged
  // into the output to appear in the assertion message.
  auto edited = runShell("sqlite3 '" + databasePath() +
                         "' \"UPDATE cookie_persistent_rehearsal_jobs SET state='running' WHERE id='" + secondId +
                         "'\" 2>&1");
  ASSERT_EQ(edited.status, 0) << edited.out;
  // This start is done by hand because it is expected not to become ready. It uses the same data
  // directory and environment, so the agent opens the edited database.
  AgentOptions o = agentOptions();
  o.appDataDir = home.path();
  o.env = agentEnv;
  agent = AgentProcess::start(o);
  // Never becoming ready is not enough: the process must also exit by itself, with the recovery
  // error on its standard output.
  EXPECT_FALSE(agent->waitReady());
  auto exited = agent->waitExit();
  ASSERT_TRUE(exited);
  EXPECT_EQ(*exited, (ExitStatus{1, 0}));
  EXPECT_NE(agent->stdoutText().find("\"code\":\"operation_recovery_failed\""), std::string::npos)
      << agent->stdoutText();
}

// An orderly stop while the browser works: the task is closed by the time the agent is back.
TEST_F(CookieRehearsalWhileTheBrowserWorksE2E, AnOrderlyStopClosesTheTaskAndLeavesNoCopy) {
  const std::string thirdId = submitUntilCopy(42);
  ASSERT_FALSE(thirdId.empty());
  stop();
  start();
  // A single read with no waiting, so a task still running or cancelling after the restart fails
  // the test. Which of the two final states it reached is left open.
  const std::string afterStop = memberText(replyData(call("GET", kPersistent + "/" + thirdId)), "state");
  EXPECT_TRUE(afterStop == "cancelled" || afterStop == "failed") << afterStop;
  EXPECT_TRUE(restoreCopies(id).empty());
  EXPECT_EQ(treeListing(userData(id)), before);
}

}  // namespace
}  // namespace halvestra::testing
