/*
 * Drives the agent's settings, batch-open, cache-cleanup and audit routes over HTTP and compares
 * statuses and reply bodies, mostly byte for byte. Each test starts an agent of its own and talks
 * to it through a client built from the port and token that agent reported. Refusals go through
 * one helper, which also counts audit rows before and after the request. Several tests build on
 * preferences stored by their earlier requests, so the order of requests inside a test matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/e2e/agent_options.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"

namespace halvestra::testing {
namespace {

// Overlapping matches count too, since the search resumes one character after each hit: "aa" is
// found twice in "aaa".
size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The whole reply of an agent whose settings are untouched, with field order and final newline, so
// an added or reordered field fails the comparison.
const std::string defaultSettings =
    R"({"data":{"defaultBrowser":"edge","defaultLocale":"zh-CN","defaultWindowWidth":1280,)"
    R"("defaultWindowHeight":900,"batchOpenIntervalMs":0,"cacheCleanupMode":"disabled",)"
    R"("cacheCleanupHttpCache":false,"cacheCleanupCodeCache":false,"cacheCleanupMediaCache":false}})"
    "\n";

class SettingsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = AgentProcess::start(agentOptions());
    auto ready = agent_->waitReady();
    // Must stop the test here, because `ready` is dereferenced next; the agent's output is printed
    // to show why it did not start.
    ASSERT_TRUE(ready) << agent_->stdoutText() << agent_->stderrText();
    http_ = std::make_unique<HttpClient>(ready->port, ready->token);
  }

  HttpResponse put(const std::string& path, const std::string& body, const HttpHeaders& h = jsonType) {
    return http_->request("PUT", "/local/v1" + path, h, body);
  }
  HttpResponse get(const std::string& path) { return http_->request("GET", "/local/v1" + path); }

  // 500 is the largest limit the route honours (AuditLimits shows 501 falling back to 100), so row
  // counts are complete only while the log holds no more than that.
  std::string auditLog() { return get("/audit?limit=500").body; }
  size_t auditRows() { return countOf(auditLog(), "\"action\":"); }

  // Answers with the given status and error envelope, and writes no audit row.
  void expectRefused(const std::string& path, const std::string& body, int status, const std::string& code,
                     const std::string& message, const HttpHeaders& h = jsonType) {
    SCOPED_TRACE(path + " " + body.substr(0, 200));
    // Comparing the counts works only because reading the audit log adds no row itself.
    const size_t before = auditRows();
    HttpResponse r = put(path, body, h);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, errorBody(code, message));
    EXPECT_EQ(auditRows(), before);
  }

  // Declared before the client, so the client is destroyed first and the agent outlives it.
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<HttpClient> http_;
};

TEST_F(SettingsRoutesTest, SettingsChangeIsValidatedStoredAndAudited) {
  EXPECT_EQ(get("/settings").body, defaultSettings);
  const std::string audit0 = auditLog();

  expectRefused("/settings",
                R"({"defaultBrowser":"chromium","defaultLocale":"zh-CN","defaultWindowWidth":1280,"defaultWindowHeight":900})",
                400, "invalid_input", "默认浏览器须为 Chrome 或 Edge；本地原型内核须在环境或模板中明确选择");
  // The interval appears in the reply of this route but is not accepted in its body; it is changed
  // through /batch-open-preferences.
  expectRefused("/settings",
                R"({"defaultBrowser":"edge","defaultLocale":"zh-CN","defaultWindowWidth":1280,"defaultWindowHeight":900,"batchOpenIntervalMs":100})",
                400, "invalid_input", "JSON 格式或字段无效");
  expectRefused("/settings", R"({"defaultBrowser":"edge","defaultLocale":"zh-CN","defaultWindowHeight":900})", 400,
                "invalid_input", "默认浏览器、语言和窗口尺寸不可为空");
  EXPECT_EQ(get("/settings").body, defaultSettings);

  // Stored first so that the next change can show that replacing the four default fields leaves
  // the interval at 500.
  ASSERT_EQ(put("/batch-open-preferences", R"({"intervalMs":500})").status, 200);
  HttpResponse r = put("/settings",
                       R"({"defaultBrowser":"chrome","defaultLocale":"en-US","defaultWindowWidth":1600,"defaultWindowHeight":1000})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"data":{"defaultBrowser":"chrome","defaultLocale":"en-US","defaultWindowWidth":1600,)"
            R"("defaultWindowHeight":1000,"batchOpenIntervalMs":500,"cacheCleanupMode":"disabled",)"
            R"("cacheCleanupHttpCache":false,"cacheCleanupCodeCache":false,"cacheCleanupMediaCache":false}})"
            "\n");

  const std::string log = auditLog();
  // One row for the interval and one for the settings; the three refusals added none.
  EXPECT_EQ(countOf(log, "\"action\":"), countOf(audit0, "\"action\":") + 2);
  // The settings change came second, so in a newest-first log its row must stand at the smaller
  // offset.
  const size_t settingsRow = log.find(R"("action":"update","entityType":"settings","entityId":"local",)");
  const size_t batchRow = log.find(R"("action":"update","entityType":"batch_open_preferences","entityId":"local",)");
  ASSERT_NE(settingsRow, std::string::npos) << log;
  ASSERT_NE(batchRow, std::string::npos) << log;
  EXPECT_LT(settingsRow, batchRow) << "newest first";
  EXPECT_NE(log.find(R"("detail":"默认设置已更新"})"), std::string::npos);

  // The reset restores browser, locale and window size but keeps the interval of 500, which
  // belongs to the other route.
  HttpResponse reset = http_->request("POST", "/local/v1/settings/reset-defaults");
  EXPECT_EQ(reset.status, 200);
  EXPECT_NE(reset.body.find(R"("defaultBrowser":"edge","defaultLocale":"zh-CN","defaultWindowWidth":1280,)"
                            R"("defaultWindowHeight":900,"batchOpenIntervalMs":500,)"),
            std::string::npos)
      << reset.body;
  EXPECT_NE(get("/audit?limit=1").body.find(R"("action":"reset","entityType":"settings")"), std::string::npos);
}

TEST_F(SettingsRoutesTest, BatchOpenIntervalBounds) {
  const std::string unspecified = "请指定批量打开间隔";
  const std::string bounds = "批量打开间隔须为 0–10000 毫秒且为 100 毫秒的整数倍";
  expectRefused("/batch-open-preferences", "{}", 400, "invalid_input", unspecified);
  expectRefused("/batch-open-preferences", R"({"intervalMs":null})", 400, "invalid_input", unspecified);
  // 150 is in range but off the 100 step, 10100 is on the step but too high, -100 is on the step
  // but negative, and 50 is less than one step.
  for (const char* bad : {"150", "10100", "-100", "50"}) {
    expectRefused("/batch-open-preferences", std::string(R"({"intervalMs":)") + bad + "}", 400, "invalid_input", bounds);
  }
  for (const char* ok : {"0", "10000"}) {
    HttpResponse r = put("/batch-open-preferences", std::string(R"({"intervalMs":)") + ok + "}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(R"({"data":{"intervalMs":)") + ok + "}}\n");
  }
}

TEST_F(SettingsRoutesTest, CacheCleanupPolicy) {
  const std::string invalidPolicy = "自动缓存清理策略无效";
  const std::string mediaAlone = "Media Cache 必须单独选择，不能与 HTTP Cache 或 Code Cache 合并";
  const std::string path = "/cache-cleanup-preferences";
  EXPECT_EQ(get(path).body, R"({"data":{"mode":"disabled","httpCache":false,"codeCache":false,"mediaCache":false}})"
                            "\n");

  // This stores mediaCache as true for the rest of the test; the refusal that omits the field and
  // the final replies depend on it.
  HttpResponse media = put(path, R"({"mode":"daily_before_launch","httpCache":false,"codeCache":false,"mediaCache":true})");
  EXPECT_EQ(media.status, 200) << media.body;
  EXPECT_NE(get("/audit?limit=1").body.find(
                R"("action":"update","entityType":"cache_cleanup_preferences","entityId":"local",)"),
            std::string::npos);

  // Stored media flag true, body without mediaCache enabling the HTTP cache: refused.
  expectRefused(path, R"({"mode":"before_each_launch","httpCache":true,"codeCache":false})", 400, "invalid_input",
                mediaAlone);
  // The media rule holds even while the mode is disabled.
  expectRefused(path, R"({"mode":"disabled","httpCache":false,"codeCache":true,"mediaCache":true})", 400,
                "invalid_input", mediaAlone);
  expectRefused(path, R"({"mode":"before_each_launch","httpCache":false,"codeCache":false,"mediaCache":false})", 400,
                "invalid_input", "启用自动清理时至少选择一种支持的缓存类别");
  // The stored media flag would also clash with httpCache here, so the answer shows that the mode
  // is judged first.
  expectRefused(path, R"({"mode":"hourly","httpCache":true,"codeCache":false})", 400, "invalid_input",
                "自动缓存清理模式无效");
  // An unknown field, a repeated key and a null mode all get the same general message.
  for (const char* body : {R"({"mode":"disabled","httpCache":false,"codeCache":false,"extra":1})",
                           R"({"mode":"disabled","mode":"disabled","httpCache":false,"codeCache":false})",
                           R"({"mode":null,"httpCache":false,"codeCache":false})"}) {
    expectRefused(path, body, 400, "invalid_input", invalidPolicy);
  }
  expectRefused(path, R"({"mode":"disabled","httpCache":false,"codeCache":false})", 415, "content_type",
                "请求体必须为 application/json", {{"Content-Type", "text/plain"}});

  // Exactly 4096 bytes are read; 4097 are refused for size.
  auto padded = [](size_t total) {
    std::string head = R"({"mode":"","httpCache":false,"codeCache":false)";
    // The last byte is kept for the closing brace: the head is 46 bytes, so a total of 4096 takes
    // 4049 spaces. A total below 47 would wrap the unsigned subtraction.
    return head + std::string(total - head.size() - 1, ' ') + "}";
  };
  expectRefused(path, padded(4097), 400, "invalid_input", "自动缓存清理策略请求超过大小限制");
  // mediaCache is left out, so the stored true is kept; that is allowed because both other caches
  // are off.
  HttpResponse kept = put(path, padded(4096));
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, R"({"data":{"mode":"disabled","httpCache":false,"codeCache":false,"mediaCache":true}})"
                       "\n");
  EXPECT_EQ(get(path).body, R"({"data":{"mode":"disabled","httpCache":false,"codeCache":false,"mediaCache":true}})"
                            "\n");
}

TEST_F(SettingsRoutesTest, BodiesOverTheLimitAndOfOtherTypes) {
  // The object is complete and valid; the trailing spaces alone push it over the limit, so
  // whitespace counts towards the size.
  const std::string over = R"({"defaultBrowser":"edge","defaultLocale":"zh-CN","defaultWindowWidth":1280,)"
                           R"("defaultWindowHeight":900})" + std::string(65536, ' ');
  expectRefused("/settings", over, 400, "invalid_input", "请求体必须为单个 JSON 对象且不超过接口大小限制");
  // The body lacks required fields as well, yet the answer is 415: the content type is judged
  // before the fields.
  expectRefused("/settings", R"({"defaultBrowser":"edge"})", 415, "content_type", "请求体必须为 application/json",
                {{"Content-Type", "text/plain"}});
  expectRefused("/batch-open-preferences", R"({"intervalMs":100})", 415, "content_type",
                "请求体必须为 application/json", {{"Content-Type", std::nullopt}});
}

TEST_F(SettingsRoutesTest, AuditLimits) {
  // Writing the same value again still adds an audit row each time. 105 rows are more than the
  // default page of 100, so a cut-off page can be told from the full log.
  for (int i = 0; i < 105; ++i) ASSERT_EQ(put("/batch-open-preferences", R"({"intervalMs":100})").status, 200);
  const size_t total = auditRows();
  ASSERT_GE(total, 105u);
  // A missing, zero, too large, non-numeric or negative limit is not refused but gives the default
  // 100 rows.
  for (const char* q : {"", "?limit=0", "?limit=501", "?limit=abc", "?limit=-5"}) {
    EXPECT_EQ(countOf(get(std::string("/audit") + q).body, "\"action\":"), 100u) << q;
  }
  EXPECT_EQ(countOf(get("/audit?limit=3").body, "\"action\":"), 3u);
  EXPECT_EQ(countOf(get("/audit?limit=500").body, "\"action\":"), total);
}

}  // namespace
}  // namespace halvestra::testing
