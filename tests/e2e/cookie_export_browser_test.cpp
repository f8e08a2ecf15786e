// Cookie export over HTTP on profiles whose cookie stores Debian's Chromium wrote: the six
// routes with their headers and refusals in order, the one-time result, and what a restart, a
// kill while the staged copy exists and an altered receipt leave.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/e2e/e2e_helpers.h"
#include "tests/support/chromium_cookie_store.h"
#include "tests/support/shell.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;

const std::string& exportStore() {
  static TempDir dir;
  static std::once_flag once;
  std::call_once(once, [] {
    writeChromiumCookieStore(dir.path() + "/user-data", {.kinds = false, .exportKinds = true, .hosts = 0});
  });
  static const std::string path = dir.path() + "/user-data";
  return path;
}

constexpr const char* kJobs = "/cookie-json-v2-export-jobs";

class CookieExportE2E : public RestartableAgentTest {
 protected:
  std::string userData(const std::string& id) const { return home.path() + "/Halvestra/profiles/" + id + "/user-data"; }
  void sql(const std::string& statement) {
    auto r = runShell("sqlite3 '" + databasePath() + "' \"" + statement + "\" 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // A closed profile with the store and the runtime record of the installed Chromium.
  std::string profile() {
    HttpResponse r = call("POST", "/profiles", R"({"name":"p","browser":"chrome","proxyId":""})");
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string id = textMember(r.body, "id");
    std::string version;
    const json::Value browsers = replyData(call("GET", "/browsers"));
    for (const json::Value& b : browsers.items()) {
      if (memberText(b, "id") == "chrome") version = memberText(b, "version");
    }
    EXPECT_FALSE(version.empty());
    fs::create_directories(fs::path(userData(id)).parent_path());
    fs::copy(exportStore(), userData(id), fs::copy_options::recursive);
    stop();
    sql("INSERT INTO profile_runtime_versions(profile_id,browser_product,browser_version,data_format_version,"
        "last_used_at) VALUES('" + id + "','chrome','" + version + "',1,'2026-01-02T03:04:05Z')");
    start();
    return id;
  }
  std::string confirmation(const std::string& id, const std::string& key) {
    HttpResponse p = call("GET", "/profiles/" + id + "/cookies/json-v2-export-preview");
    EXPECT_EQ(p.status, 200) << p.body;
    const json::Value preview = replyData(p);
    return R"({"profileId":")" + id + R"(","requestKey":")" + key + R"(","expectedUpdatedAt":")" +
           memberText(preview, "updatedAt") + R"(","expectedBrowserVersion":")" +
           memberText(preview, "browserVersion") + R"(","expectedCookieSHA256":")" +
           memberText(preview, "cookieSHA256") + R"(","confirm":true,"confirmPlaintext":true})";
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
  bool restoreLeft(const std::string& id) {
    for (const auto& e : fs::directory_iterator(fs::path(userData(id)).parent_path())) {
      if (e.path().filename().string().starts_with(".restore-")) return true;
    }
    return false;
  }
};

TEST_F(CookieExportE2E, RoutesPreviewExportAndReleaseTheResultOnce) {
  const std::string id = profile();
  HttpResponse preview = call("GET", "/profiles/" + id + "/cookies/json-v2-export-preview");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.header("Cache-Control"), "no-store");
  EXPECT_EQ(preview.header("Pragma"), "no-cache");
  EXPECT_NE(preview.body.find(R"("cookieCount":5,"inputVersion":2,"maxCookies":1000,"maxNormalizedBytes":786432,)"
                              R"("resultTTLSeconds":300})"),
            std::string::npos)
      << preview.body;

  const std::string key(32, 'a');
  const std::string body = confirmation(id, key);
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
}

TEST_F(CookieExportE2E, ARestartEndsEveryJobAndAnAlteredReceiptStopsTheStart) {
  const std::string id = profile();
  HttpResponse created = call("POST", kJobs, confirmation(id, std::string(32, 'd')));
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
  HttpResponse killed = call("POST", kJobs, confirmation(id, std::string(32, 'e')));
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
