// The start-up resource threshold route, driven like the desktop client drives it.
#include <openssl/sha.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/e2e_helpers.h"

namespace halvestra::testing {
namespace {

const std::string path = "/runtime-resource-preferences";

// Hex form of the SHA-256 digest over the bytes of `text`, in lowercase and 64 characters long.
std::string sha256(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  // Two hex digits plus the NUL that snprintf writes; the zero padding keeps byte 10 as "0a", so
  // no digit is lost.
  char buf[3];
  for (unsigned char b : digest) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

class RuntimeResourceRouteTest : public RestartableAgentTest {
 protected:
  // Reads the settings JSON straight from the database file, past the agent, so the tests can hold
  // the route's replies against what is really stored. Failing to open, to prepare or to find the
  // row gives an empty string.
  std::string storedSettings() {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(databasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT config_json FROM settings WHERE id=1", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        // The text belongs to the statement, so it is copied before the finalize below releases
        // it.
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
      sqlite3_finalize(st);
    }
    // Closed on the failure path too, because SQLite can hand back a handle even when opening
    // fails.
    sqlite3_close(db);
    return out;
  }

  // Replaces the stored JSON without going through the agent's validation, which is how a test
  // plants a value the route would refuse. A failed ASSERT leaves only this function, not the
  // calling test.
  void writeSettings(const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(databasePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE settings SET config_json=? WHERE id=1", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  std::string revision() { return textMember(call("GET", path).body, "revision"); }

  // Builds a complete PUT body: change(1, 2, "ab") gives
  // {"minAvailableMemoryMiB":1,"minAvailableDiskMiB":2,"expectedRevision":"ab"}. The numbers are
  // unsigned and `expected` is inserted unescaped, so null, fractional and negative values have to
  // be spelled out by the cases that need them.
  std::string change(uint64_t memory, uint64_t disk, const std::string& expected) {
    return R"({"minAvailableMemoryMiB":)" + std::to_string(memory) + R"(,"minAvailableDiskMiB":)" +
           std::to_string(disk) + R"(,"expectedRevision":")" + expected + "\"}";
  }

  static void expectOwnHeaders(const HttpResponse& r) {
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Pragma"), "no-cache");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
};

TEST_F(RuntimeResourceRouteTest, ReadingShowsTheThresholdsUnderTheSettingsRevision) {
  HttpResponse r = call("GET", path);
  ASSERT_EQ(r.status, 200) << r.body;
  expectOwnHeaders(r);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  // The time can't be predicted, so it is taken from the reply and put back into the expected
  // text; everything around it is still compared byte for byte.
  const std::string stamp = textMember(r.body, "checkedAt");
  EXPECT_EQ(r.body, R"({"data":{"minAvailableMemoryMiB":0,"minAvailableDiskMiB":0,"revision":")" +
                        sha256(storedSettings()) + R"(","checkedAt":")" + stamp +
                        R"(","scope":"profile-runtime-starts"}})" + "\n");
}

TEST_F(RuntimeResourceRouteTest, AChangeMovesTheRevisionAndIsAudited) {
  const std::string first = revision();
  // The media type is accepted in mixed case and with a charset parameter. 1048576 is the highest
  // memory threshold taken; the refusal cases below send 1048577.
  HttpResponse put = http->request("PUT", "/local/v1" + path, {{"Content-Type", "Application/JSON; charset=utf-8"}},
                                   change(1048576, 2048, first));
  ASSERT_EQ(put.status, 200) << put.body;
  expectOwnHeaders(put);
  json::Value data = replyData(put);
  EXPECT_EQ(data.find("minAvailableMemoryMiB")->numberText(), "1048576");
  EXPECT_EQ(data.find("minAvailableDiskMiB")->numberText(), "2048");
  const std::string second = memberText(data, "revision");
  // The reply already carries the hash of the settings as stored after the change, so a client can
  // make its next change without reading again.
  EXPECT_EQ(second, sha256(storedSettings()));
  EXPECT_NE(second, first);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='update' AND entity_type='runtime_resource_preferences' "
                  "AND entity_id='local' AND detail='启动资源阈值已明确更新'"),
            1);
  // The nonce sits inside the hashed JSON, so renewing it moves the revision even when both
  // thresholds stay the same.
  const std::string nonce = textMember(storedSettings(), "startupResourceRevision");
  EXPECT_EQ(nonce.size(), 32u);

  // The same values again renew the nonce, and need the revision the last change answered.
  expectRefused("PUT", path, change(1048576, 2048, first), 409, "conflict",
                "启动资源策略或本机设置已变化，请明确读取后重新决定");
  // The refused attempt left the stored text alone, so `second` still matches.
  HttpResponse again = call("PUT", path, change(1048576, 2048, second));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_NE(textMember(storedSettings(), "startupResourceRevision"), nonce);

  // Any other settings change makes a revision stale too.
  const std::string current = revision();
  // This body names no thresholds, and they must survive it: the read after the restart still
  // expects 2048.
  ASSERT_EQ(call("PUT", "/settings",
                 R"({"defaultBrowser":"chrome","defaultLocale":"zh-CN","defaultWindowWidth":1280,"defaultWindowHeight":900})")
                .status,
            200);
  expectRefused("PUT", path, change(1, 1, current), 409, "conflict",
                "启动资源策略或本机设置已变化，请明确读取后重新决定");

  // The thresholds outlive a restart.
  stop();
  start();
  EXPECT_EQ(replyData(call("GET", path)).find("minAvailableDiskMiB")->numberText(), "2048");
}

TEST_F(RuntimeResourceRouteTest, RefusalsOfTheFrameChangeNothing) {
  // A current revision keeps the cases from failing as stale, so each one is refused for its own
  // defect.
  const std::string rev = revision();
  const std::string settings = storedSettings();
  const int64_t audits = auditCount();
  const std::string invalidRequest = "资源策略请求无效";
  const std::string inexact = "资源策略完整输入无效";
  struct Case {
    std::string method, target, contentType, body, message;
  };
  // Even a bare "?" or a percent-encoded hyphen (%2D) spoils the target. The case with the extra
  // member cuts the closing brace off a good body and appends its own ending. The 4097 trailing
  // spaces leave the JSON valid, so only the size is at fault.
  const std::vector<Case> cases = {
      {"GET", path + "?x", "", "", invalidRequest},
      {"GET", path + "?", "", "", invalidRequest},
      {"POST", path, "application/json", change(1, 1, rev), invalidRequest},
      {"DELETE", path, "", "", invalidRequest},
      {"PATCH", path, "application/json", change(1, 1, rev), invalidRequest},
      {"OPTIONS", path, "", "", invalidRequest},
      {"PUT", path + "?", "application/json", change(1, 1, rev), invalidRequest},
      {"PUT", "/runtime%2Dresource-preferences", "application/json", change(1, 1, rev), invalidRequest},
      {"GET", path, "", "x", "只读资源策略不接受请求体"},
      {"PUT", path, "text/plain", change(1, 1, rev), inexact},
      {"PUT", path, "application/json;", change(1, 1, rev), inexact},
      {"PUT", path, "application/json", R"({"minAvailableMemoryMiB":1,"minAvailableDiskMiB":1})", inexact},
      {"PUT", path, "application/json", change(1, 1, rev).substr(0, change(1, 1, rev).size() - 1) + R"(,"x":1})",
       inexact},
      {"PUT", path, "application/json",
       R"({"minAvailableMemoryMiB":null,"minAvailableDiskMiB":1,"expectedRevision":")" + rev + "\"}", inexact},
      {"PUT", path, "application/json",
       R"({"minAvailableMemoryMiB":1.5,"minAvailableDiskMiB":1,"expectedRevision":")" + rev + "\"}", inexact},
      {"PUT", path, "application/json",
       R"({"minAvailableMemoryMiB":-1,"minAvailableDiskMiB":1,"expectedRevision":")" + rev + "\"}", inexact},
      {"PUT", path, "application/json", change(1, 1, rev) + "{}", inexact},
      {"PUT", path, "application/json", change(1, 1, rev) + std::string(4097, ' '), "资源策略请求超限"},
      {"PUT", path, "application/json", change(1048577, 0, rev), "资源阈值或预期版本无效"},
      {"PUT", path, "application/json", change(0, 0, "abc"), "资源阈值或预期版本无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.contentType + " " + c.body.substr(0, 80));
    HttpHeaders headers;
    // An empty contentType in a case means that no such header is passed.
    if (!c.contentType.empty()) headers.push_back({"Content-Type", c.contentType});
    HttpResponse r = http->request(c.method, "/local/v1" + c.target, headers, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("invalid_input", c.message));
    expectOwnHeaders(r);
  }
  // HEAD is sent apart from the table because its reply has no body to compare with the error
  // envelope.
  HttpConnection raw(http->port(), http->token());
  HttpResponse head = raw.request("HEAD", "/local/v1" + path);
  EXPECT_EQ(head.status, 400);
  EXPECT_EQ(storedSettings(), settings);
  EXPECT_EQ(auditCount(), audits);
}

TEST_F(RuntimeResourceRouteTest, ADamagedStoredPolicyStopsStartUp) {
  stop();
  // The threshold is one above the accepted maximum, while the revision has the 32 characters of a
  // real nonce.
  writeSettings(R"({"startupMinAvailableMemoryMiB":1048577,"startupResourceRevision":")" + std::string(32, 'a') +
                "\"}");
  AgentOptions o = agentOptions();
  o.appDataDir = home.path();
  // Started by hand on the same data folder, since this agent is expected to exit with code 1
  // instead of becoming ready.
  agent = AgentProcess::start(o);
  EXPECT_FALSE(agent->waitReady());
  auto status = agent->waitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_NE(agent->stdoutText().find("\"code\":\"database_integrity_failed\""), std::string::npos)
      << agent->stdoutText();
}

}  // namespace
}  // namespace halvestra::testing
