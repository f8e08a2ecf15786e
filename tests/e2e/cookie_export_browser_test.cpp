// Cookie export over HTTP on profiles that a visible run of Debian's Chromium made through the
// agent: the six routes with their headers and refusals in order, the one-time result (also to a
// client that hangs up before reading it), and what a restart, a kill while the staged copy
// exists and an altered receipt leave.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "tests/e2e/e2e_helpers.h"
#include "tests/support/loopback_server.h"
#include "tests/support/shell.h"
#include "tests/support/x_display.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;

// The start page: host-only cookies of every kind an export reads (Max-Age with SameSite Lax,
// Expires on another path, HttpOnly, Secure with SameSite None) and a session cookie. Its image
// asks with all of them, which shows the browser kept them.
class ExportPage {
 public:
  ExportPage() {
    server_ = LoopbackServer::startHttp({}, [this](HttpExchange& ex) { serve(ex); });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/page"; }
  int seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool awaitSeen(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kEventBound, [&] { return seen_ >= n; });
  }

 private:
  void serve(HttpExchange& ex) {
    if (ex.target == "/page") {
      char expires[64];
      const std::time_t in30Days = std::time(nullptr) + 30 * 86400;
      std::tm tm{};
      gmtime_r(&in30Days, &tm);
      std::strftime(expires, sizeof expires, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      ex.respond(200, "<html><body><img src=\"/p/seen.png\"></body></html>",
                 {{"Content-Type", "text/html"},
                  {"Set-Cookie", "maxage=m1; Path=/; SameSite=Lax; Max-Age=86400"},
                  {"Set-Cookie", "expires=e1; Path=/p; Expires=" + std::string(expires)},
                  {"Set-Cookie", "httponly=h1; HttpOnly; Path=/; Max-Age=31536000"},
                  {"Set-Cookie", "none=n1; Secure; SameSite=None; Path=/; Max-Age=31536000"},
                  {"Set-Cookie", "sessiononly=s1; Path=/"}});
      return;
    }
    const std::string cookies = ex.header("Cookie").value_or("");
    bool all = ex.target == "/p/seen.png";
    for (const char* c : {"maxage=m1", "expires=e1", "httponly=h1", "sessiononly=s1"}) {
      all = all && cookies.find(c) != std::string::npos;
    }
    ex.respond(404, "");
    if (!all) return;
    std::lock_guard lock(mu_);
    ++seen_;
    cv_.notify_all();
  }

  std::unique_ptr<LoopbackServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int seen_ = 0;
};

constexpr const char* kJobs = "/cookie-json-v2-export-jobs";

class CookieExportE2E : public RestartableAgentTest {
 protected:
  static void SetUpTestSuite() {
    display = XDisplay::start({}).release();
    page = new ExportPage;
  }
  static void TearDownTestSuite() {
    delete page;
    delete display;
  }
  CookieExportE2E() { agentEnv = {{"DISPLAY", display->display()}}; }

  static XDisplay* display;
  static ExportPage* page;

  std::string userData(const std::string& id) const { return home.path() + "/Halvestra/profiles/" + id + "/user-data"; }
  void sql(const std::string& statement) {
    auto r = runShell("sqlite3 '" + databasePath() + "' \"" + statement + "\" 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  std::string cookieSql(const std::string& id, const std::string& statement) {
    auto r = runShell("sqlite3 '" + userData(id) + "/Default/Cookies' \"" + statement + "\" 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  // A profile of "chrome" whose store a visible run wrote: started on the page, which it takes
  // in with every cookie, and stopped.
  std::string profile() {
    HttpResponse r = call("POST", "/profiles",
                          R"({"name":"p","browser":"chrome","proxyId":"","startUrls":[")" + page->url() + "\"]}");
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string id = textMember(r.body, "id");
    const int seen = page->seen();
    r = call("POST", "/profiles/" + id + "/start");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(page->awaitSeen(seen + 1)) << "the page never came back with its cookies";
    r = call("POST", "/profiles/" + id + "/stop");
    EXPECT_EQ(r.status, 200) << r.body;
    // Whether the browser leaves the session cookie's row on disk when it closes depends on its
    // commit timing; the export must meet such a row, so one is written when it is missing.
    if (cookieSql(id, "SELECT count(*) FROM cookies WHERE is_persistent=0") == "0") {
      cookieSql(id,
                "CREATE TEMP TABLE s AS SELECT * FROM cookies WHERE name='httponly';"
                "UPDATE s SET name='sessiononly', is_persistent=0, has_expires=0, expires_utc=0;"
                "INSERT INTO cookies SELECT * FROM s;");
    }
    return id;
  }
  // The job once it left "queued" and "running".
  json::Value settled(const std::string& jobId) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (;;) {
      HttpResponse r = call("GET", std::string(kJobs) + "/" + jobId);
      const json::Value job = replyData(r);
      const std::string state = memberText(job, "state");
      if (r.status != 200 || (state != "queued" && state != "running") ||
          std::chrono::steady_clock::now() > deadline) {
        return job;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The job once it reads `state` (or after three minutes).
  json::Value awaitState(const std::string& jobId, const std::string& state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (;;) {
      const json::Value job = replyData(call("GET", std::string(kJobs) + "/" + jobId));
      if (memberText(job, "state") == state || std::chrono::steady_clock::now() > deadline) return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool restoreLeft(const std::string& id) {
    for (const auto& e : fs::directory_iterator(fs::path(userData(id)).parent_path())) {
      if (e.path().filename().string().starts_with(".restore-")) return true;
    }
    return false;
  }
};

XDisplay* CookieExportE2E::display = nullptr;
ExportPage* CookieExportE2E::page = nullptr;

TEST_F(CookieExportE2E, RoutesPreviewExportAndReleaseTheResultOnce) {
  const std::string id = profile();
  HttpResponse preview = call("GET", "/profiles/" + id + "/cookies/json-v2-export-preview");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.header("Cache-Control"), "no-store");
  EXPECT_EQ(preview.header("Pragma"), "no-cache");
  EXPECT_NE(preview.body.find(R"("cookieCount":)" + cookieSql(id, "SELECT count(*) FROM cookies") +
                              R"(,"inputVersion":2,"maxCookies":1000,"maxNormalizedBytes":786432,)"
                              R"("resultTTLSeconds":300})"),
            std::string::npos)
      << preview.body;

  const std::string key(32, 'a');
  const std::string body = jsonV2ExportBody(id, key);
  std::string padded = body;
  padded.insert(padded.size() - 1, std::string(4097 - padded.size(), ' '));
  std::string eighth = body;
  eighth.insert(eighth.size() - 1, R"(,"more":1)");
  std::string textConfirm = body;
  textConfirm.replace(textConfirm.find(R"("confirm":true)"), 14, R"("confirm":"true")");
  std::string plaintextFalse = body;
  plaintextFalse.replace(plaintextFalse.find(R"("confirmPlaintext":true)"), 23, R"("confirmPlaintext":false)");
  struct Case {
    std::string method, path, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"POST", kJobs, padded, 400, "invalid_input", "导出确认需要4KiB以内无重复字段的JSON对象"},
      {"POST", kJobs, eighth, 400, "invalid_input", "导出确认字段不完整或包含未知字段"},
      {"POST", kJobs, textConfirm, 400, "invalid_input", "导出确认字段类型无效"},
      {"POST", kJobs, plaintextFalse, 400, "invalid_input", "需要确认来源和明文风险；导出请求键或版本无效"},
      {"POST", std::string(kJobs) + "/ABC/result", "{", 400, "invalid_input", "任务ID无效"},
      {"GET", "/profiles/" + id + "/cookies/json-v2-export-preview?", "", 400, "invalid_input",
       "此Cookie导出接口不接受查询参数"},
      {"GET", std::string(kJobs) + "?", "", 400, "invalid_input", "导出查询参数无效"},
      {"GET", std::string(kJobs) + "/" + std::string(32, 'b'), "", 404, "not_found", "记录不存在"},
  };
  for (const Case& c : cases) {
    HttpResponse r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(r.body, errorBody(c.code, c.message)) << c.path;
    EXPECT_EQ(r.header("Pragma"), "no-cache") << c.path;
  }

  HttpResponse created = call("POST", kJobs, body);
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string jobId = textMember(created.body, "id");
  HttpResponse again = call("POST", kJobs, body);
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(textMember(again.body, "id"), jobId);
  const json::Value done = settled(jobId);
  ASSERT_EQ(memberText(done, "state"), "succeeded") << json::write(done);
  EXPECT_TRUE(done.find("resultAvailable")->asBool());

  // Another request key in the body: refused, and the result stays.
  std::string otherKey = body;
  otherKey.replace(otherKey.find(key), 32, std::string(32, 'c'));
  HttpResponse wrong = call("POST", std::string(kJobs) + "/" + jobId + "/result", otherKey);
  EXPECT_EQ(wrong.status, 422) << wrong.body;
  HttpResponse result = call("POST", std::string(kJobs) + "/" + jobId + "/result", body);
  ASSERT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(result.header("Pragma"), "no-cache");
  EXPECT_EQ(result.body.substr(0, 38), R"({"data":{"format":"halvestra.cookies",)");
  EXPECT_NE(result.body.find(R"("name":"maxage","value":"m1","sameSite":"Lax")"), std::string::npos) << result.body;
  EXPECT_NE(result.body.find(R"("cookieCount":)" + cookieSql(id, "SELECT count(*) FROM cookies WHERE is_persistent=1") +
                             R"(,"duplicateCount":0,)"),
            std::string::npos)
      << result.body;
  for (const char* value : {"\"e1\"", "\"h1\"", "\"n1\""}) EXPECT_NE(result.body.find(value), std::string::npos) << value;
  EXPECT_EQ(result.body.find("sessiononly"), std::string::npos);
  HttpResponse second = call("POST", std::string(kJobs) + "/" + jobId + "/result", body);
  EXPECT_EQ(second.status, 422);
  EXPECT_EQ(second.body, errorBody("cookie_export_task_invalid", "Cookie 导出任务凭据无效；请保留原数据"));
  const json::Value consumed = replyData(call("GET", std::string(kJobs) + "/" + jobId));
  EXPECT_EQ(memberText(consumed, "state"), "consumed");
  EXPECT_EQ(memberText(consumed, "expiresAt"), "");
  // The values went out once, in the result, and nowhere else.
  const size_t first = replies.find("\"m1\"");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(replies.find("\"m1\"", first + 1), std::string::npos);
  EXPECT_EQ(agent->stdoutText().find("\"m1\""), std::string::npos);
  EXPECT_FALSE(restoreLeft(id));

  const json::Value list = replyData(call("GET", std::string(kJobs) + "?limit=1&profileId=" + id));
  ASSERT_EQ(list.items().size(), 1u);
  EXPECT_EQ(memberText(list.items()[0], "id"), jobId);

  // A client that hangs up before it reads the result: the result is released all the same
  // (never sent again) and the undelivered reply is audited. The read above recorded nothing.
  const std::string cutBody = jsonV2ExportBody(id, std::string(32, 'f'));
  HttpResponse cut = call("POST", kJobs, cutBody);
  ASSERT_EQ(cut.status, 202) << cut.body;
  const std::string cutId = textMember(cut.body, "id");
  ASSERT_EQ(memberText(settled(cutId), "state"), "succeeded");
  {
    HttpConnection hangsUp(http->port(), http->token());
    hangsUp.send(formatRequest(http->port(), http->token(), "POST", "/local/v1" + std::string(kJobs) + "/" + cutId + "/result",
                               jsonType, cutBody, true));
  }
  EXPECT_EQ(memberText(awaitState(cutId, "consumed"), "state"), "consumed");
  stop();
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='cookies_export_result_write_failed'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='cookies_export_result_write_failed' AND "
                  "entity_type='profile' AND entity_id='" + id + "' AND "
                  "detail='Cookie导出结果已领取但回复未送达；不会重发，不记录Cookie内容'"),
            1);
}

TEST_F(CookieExportE2E, ARestartEndsEveryJobAndAnAlteredReceiptStopsTheStart) {
  const std::string id = profile();
  HttpResponse created = call("POST", kJobs, jsonV2ExportBody(id, std::string(32, 'd')));
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string finishedId = textMember(created.body, "id");
  ASSERT_EQ(memberText(settled(finishedId), "state"), "succeeded");
  stop();
  start();
  const json::Value discarded = replyData(call("GET", std::string(kJobs) + "/" + finishedId));
  EXPECT_EQ(memberText(discarded, "state"), "discarded");
  EXPECT_EQ(memberText(discarded, "errorCode"), "export_result_discarded");

  // Killed while the browser reads the staged copy: the next start removes the copy and ends
  // the job without a result.
  agentEnv = {{"HALVESTRA_FAULT_POINT", "cookie_export_staged_copy_read"}};
  stop();
  start();
  HttpResponse killed = call("POST", kJobs, jsonV2ExportBody(id, std::string(32, 'e')));
  ASSERT_EQ(killed.status, 202) << killed.body;
  const std::string killedId = textMember(killed.body, "id");
  auto status = agent->waitExit(std::chrono::minutes(2));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(restoreLeft(id));
  agentEnv.clear();
  start();
  const json::Value interrupted = replyData(call("GET", std::string(kJobs) + "/" + killedId));
  EXPECT_EQ(memberText(interrupted, "state"), "failed");
  EXPECT_EQ(memberText(interrupted, "errorCode"), "export_interrupted");
  EXPECT_FALSE(restoreLeft(id));

  // A receipt changed outside the agent: the start stops.
  stop();
  sql("UPDATE cookie_export_jobs SET receipt=x'00' WHERE id='" + killedId + "'");
  AgentOptions o = agentOptions();
  o.appDataDir = home.path();
  agent = AgentProcess::start(o);
  EXPECT_FALSE(agent->waitReady());
  auto exited = agent->waitExit();
  ASSERT_TRUE(exited);
  EXPECT_EQ(*exited, (ExitStatus{1, 0}));
  EXPECT_NE(agent->stdoutText().find("operation_recovery_failed"), std::string::npos) << agent->stdoutText();
}

}  // namespace
}  // namespace halvestra::testing
