// Admission of requests as the real agent applies it on its loopback port.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/agent_options.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"

namespace halvestra::testing {
namespace {

// One agent process serves the whole suite, and the tests reach it through the port and token of
// its ready line. A test must therefore leave the agent running and usable for the next one.
class AdmissionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() gives up the smart pointer's ownership, so the static pointer owns the process
    // until TearDownTestSuite deletes it.
    agent_ = AgentProcess::start(agentOptions()).release();
    auto ready = agent_->waitReady();
    // A failed wait returns from here with ready_ still null, which the delete in the teardown
    // accepts.
    ASSERT_TRUE(ready) << agent_->stderrText();
    ready_ = new ReadyLine(*ready);
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete ready_;
    agent_ = nullptr;
    ready_ = nullptr;
  }

  static void expectCommonHeaders(const HttpResponse& r) {
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }

  // The body is compared byte for byte, so member order, spacing and the closing newline are all
  // part of what is checked. Code "unauthorized" gives
  // {"error":{"code":"unauthorized","message":"..."}} and a newline.
  static void expectError(const HttpResponse& r, int status, const std::string& code,
                          const std::string& message) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n");
    expectCommonHeaders(r);
  }

  static AgentProcess* agent_;
  static ReadyLine* ready_;
};

AgentProcess* AdmissionTest::agent_ = nullptr;
ReadyLine* AdmissionTest::ready_ = nullptr;

// Each case changes or drops headers of an otherwise admitted request, so the reply can be traced
// to that change. The second case breaks both Host and token and must get the 403 for the host,
// not the 401, which fixes the order of those two checks.
TEST_F(AdmissionTest, RefusalsComeInAdmissionOrder) {
  HttpClient http(ready_->port, ready_->token);
  const std::string port = std::to_string(ready_->port);
  struct Case {
    const char* name;
    HttpHeaders headers;
    int status;
    const char* code;
    const char* message;
  };
  const char* hostMsg = "禁止访问此 Host";
  const char* originMsg = "此接口仅允许桌面主进程访问";
  const char* authMsg = "本地会话鉴权失败";
  const Case cases[] = {
      {"localhost names the right port", {{"Host", "localhost:" + port}}, 403, "invalid_host", hostMsg},
      {"wrong host wins over a wrong token",
       {{"Host", "127.0.0.1:1"}, {"Authorization", "Bearer x"}}, 403, "invalid_host", hostMsg},
      {"any origin", {{"Origin", "null"}}, 403, "origin_forbidden", originMsg},
      {"fetch metadata", {{"Sec-Fetch-Site", "same-origin"}}, 403, "origin_forbidden", originMsg},
      {"no token", {{"Authorization", std::nullopt}}, 401, "unauthorized", authMsg},
      {"another token", {{"Authorization", "Bearer " + std::string(64, 'a')}}, 401, "unauthorized", authMsg},
      {"lower-case scheme", {{"Authorization", "bearer " + ready_->token}}, 401, "unauthorized", authMsg},
      {"two blanks", {{"Authorization", "Bearer  " + ready_->token}}, 401, "unauthorized", authMsg},
      {"bare token", {{"Authorization", ready_->token}}, 401, "unauthorized", authMsg},
  };
  for (const Case& c : cases) {
    // All the cases share one path and one assertion, so the trace is what tells which one failed.
    SCOPED_TRACE(c.name);
    // A path that no route serves: admission answers before routing.
    expectError(http.request("GET", "/local/v1/no-such-route", c.headers), c.status, c.code, c.message);
  }
}

// The same path as in the refusal cases gives a plain-text 404 once the request is admitted, which
// shows that the JSON refusals did not come from the route table.
TEST_F(AdmissionTest, AdmittedRequestsReachTheRouteTable) {
  HttpClient http(ready_->port, ready_->token);
  HttpResponse missing = http.request("GET", "/local/v1/no-such-route");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.header("Content-Type"), "text/plain; charset=utf-8");
  expectCommonHeaders(missing);

  // An empty Origin value does not count as an origin.
  EXPECT_EQ(http.request("GET", "/local/v1/no-such-route", {{"Origin", ""}}).status, 404);
}

// One connection object carries all three requests, so a refusal must leave it fit for the next
// one.
TEST_F(AdmissionTest, RefusalsKeepTheConnectionAlive) {
  HttpConnection conn(ready_->port);
  for (int i = 0; i < 3; ++i) {
    HttpResponse r = conn.request("GET", "/local/v1/no-such-route", {{"Authorization", std::nullopt}});
    EXPECT_EQ(r.status, 401);
  }
}

// Host and token are valid, and only the 17000-byte filler makes the request unacceptable. Had it
// been admitted, this path would have answered 404, so the absence of that text shows it never
// reached routing.
TEST_F(AdmissionTest, OversizedHeadersEndTheConnectionWithoutAnAnswer) {
  HttpConnection conn(ready_->port, ready_->token);
  std::string request = "GET /local/v1/no-such-route HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(ready_->port) + "\r\nAuthorization: Bearer " + ready_->token +
                        "\r\nX-Filler: " + std::string(17000, 'x') + "\r\n\r\n";
  conn.send(request);
  std::string got = conn.readUntilClosed(10s);
  EXPECT_EQ(got.find("404"), std::string::npos) << got.substr(0, 200);
}

// The blank line that ends the headers is never sent, so the request stays incomplete. The wait of
// 12 seconds leaves seven beyond the limit for the close to be seen.
TEST_F(AdmissionTest, HeadersThatTrickleInPastTheirTimeEndTheConnection) {
  HttpConnection conn(ready_->port, ready_->token);
  conn.send("GET /local/v1/no-such-route HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ready_->port) +
            "\r\n");
  // Headers must be complete within five seconds of the request's start.
  EXPECT_TRUE(conn.waitClosed(12s));
}

}  // namespace
}  // namespace halvestra::testing
