// The relay route against a loopback HTTPS account service.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_helpers.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_ca.h"

namespace halvestra::testing {
namespace {

const std::string unconfirmedMessage =
    "中转线路尚未完全确认，请重新读取线路或明确重新选择；该选择只对新启动的普通 SOCKS5 环境生效，不会自动切换回本地线路";
// The angle brackets in the first name show how the agent escapes text in its own reply. The
// second line's host is the one that withAccountService configures as vipDNSRelayHost.
const std::string catalog =
    R"({"version":2,"scope":"ordinary-socks5-relay","lines":[)"
    R"({"id":"vip-tokyo","name":"东京 <1>","host":"tokyo.relay.example","port":443,"revision":3},)"
    R"({"id":"vip-dns1","name":"DNS","host":"dns.relay.example","port":9988,"revision":1}]})";

class VIPRouteTest : public RestartableAgentTest {
 protected:
  void SetUp() override {
    server = LoopbackServer::startHttp({.tls = ca.issue("account", {}, {"127.0.0.1"})}, [this](HttpExchange& ex) {
      // Counted before the reply is made, so a count of zero means that no request reached the
      // handler.
      requests.fetch_add(1);
      if (reply) reply(ex);
    });
    withAccountService(true);
    startWithTrust();
  }

  void withAccountService(bool configured) {
    std::filesystem::create_directories(home.path() + "/Halvestra");
    // Truncating replaces the settings of an earlier call, and the temporary stream closes at the
    // end of the statement, so the file is complete before the next start. With "{}" no account
    // service is configured.
    std::ofstream(home.path() + "/Halvestra/outside-services.json", std::ios::trunc)
        << (configured ? R"({"accountServiceURL":"https://127.0.0.1:)" + std::to_string(server->port()) +
                             R"(/api","vipDNSRelayHost":"dns.relay.example"})"
                       : std::string("{}"));
  }

  void startWithTrust() {
    AgentOptions o = agentOptions();
    o.appDataDir = home.path();
    // The loopback certificate comes from the test's own authority, so the agent needs this file
    // to accept it.
    o.env.push_back({"SSL_CERT_FILE", ca.caFile()});
    agent = AgentProcess::start(o);
    auto ready = agent->waitReady();
    ASSERT_TRUE(ready) << agent->stdoutText() << agent->stderrText();
    // Port and token belong to one process, so each start needs a new client.
    http = std::make_unique<HttpClient>(ready->port, ready->token);
  }

  void expectUnconfirmed(const HttpResponse& r) {
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, errorBody("vip_route_unconfirmed", unconfirmedMessage));
    EXPECT_EQ(r.header("Pragma"), "no-cache");
  }

  // The texts go in without JSON escaping, so pass only plain ones. The revision is the one the
  // caller takes to be current; an accepted selection raises it by one.
  std::string select(const std::string& mode, const std::string& lineId, int64_t revision) {
    return R"({"mode":")" + mode + R"(","lineId":")" + lineId + R"(","revision":)" + std::to_string(revision) + "}";
  }

  // Members are initialized in the order of declaration, so the directory has to stand before the
  // authority that takes its path.
  TempDir caDir;
  TestCA ca{caDir.path(), "account"};
  std::unique_ptr<LoopbackServer> server;
  std::function<void(HttpExchange&)> reply = [](HttpExchange& ex) { ex.respond(200, catalog); };
  std::atomic<int> requests{0};
};

TEST_F(VIPRouteTest, TheRouteStartsOrdinaryAndMovesOnlyByAnAcceptedSelection) {
  HttpResponse fresh = call("GET", "/vip-route");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, R"({"data":{"mode":"ordinary","lineId":"","revision":0,"sessionOnly":true,)"
                        R"("scope":"new-ordinary-socks5-starts","effect":"next-start"}})" "\n");
  EXPECT_EQ(fresh.header("Cache-Control"), "no-store");
  EXPECT_EQ(fresh.header("Pragma"), "no-cache");
  EXPECT_EQ(fresh.header("X-Content-Type-Options"), "nosniff");

  // Choosing the mode that is already set still counts as a selection: the revision goes from 0 to
  // 1, so the same request sent again is stale and refused.
  HttpResponse ordinary = call("PUT", "/vip-route", select("ordinary", "", 0));
  ASSERT_EQ(ordinary.status, 200) << ordinary.body;
  EXPECT_EQ(textMember(ordinary.body, "mode"), "ordinary");
  EXPECT_NE(ordinary.body.find("\"revision\":1,"), std::string::npos);
  expectUnconfirmed(call("PUT", "/vip-route", select("ordinary", "", 0)));

  HttpResponse listed = call("GET", "/vip-route/lines");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body, R"({"data":{"scope":"session-vip-lines","lines":[{"id":"vip-tokyo","name":"东京 \u003c1\u003e"},)"
                         R"({"id":"vip-dns1","name":"DNS"}]}})" "\n");
  EXPECT_EQ(listed.header("Pragma"), "no-cache");

  HttpResponse vip = call("PUT", "/vip-route", select("vip", "vip-dns1", 1));
  ASSERT_EQ(vip.status, 200) << vip.body;
  EXPECT_EQ(textMember(vip.body, "lineId"), "vip-dns1");
  // Revision 2 is the current one after the selection above, so the refusal is about the line,
  // which the catalog does not have, and it carries a code of its own. The revision stays at 2.
  HttpResponse conflict = call("PUT", "/vip-route", select("vip", "vip-osaka", 2));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, errorBody("vip_route_conflict", "线路目录已变化，请明确读取后再选择。"));
  EXPECT_NE(call("GET", "/vip-route").body.find("\"revision\":2,"), std::string::npos);

  // The route lives only as long as the process.
  stop();
  startWithTrust();
  EXPECT_EQ(textMember(call("GET", "/vip-route").body, "mode"), "ordinary");
  EXPECT_NE(call("GET", "/vip-route").body.find("\"revision\":0,"), std::string::npos);
}

TEST_F(VIPRouteTest, RefusalsOfTheFrameAndTheCatalogAreAllUnconfirmed) {
  struct Case {
    std::string method, target, contentType, body;
  };
  const std::string ok = select("ordinary", "", 0);
  // Each entry breaks one rule of the request. The padded body is valid JSON followed by spaces:
  // the 44 bytes of "ok" plus 981 spaces make 1025, so only its length can be the reason. The last
  // target would decode to the right path, but is refused in its encoded form.
  const std::vector<Case> cases = {
      {"GET", "/vip-route?x", "", ""},
      {"GET", "/vip-route?", "", ""},
      {"GET", "/vip-route/lines?", "", ""},
      {"GET", "/vip-route", "", "x"},
      {"PUT", "/vip-route?", "application/json", ok},
      {"PUT", "/vip-route", "text/plain", ok},
      {"PUT", "/vip-route", "application/json", ok + std::string(1025 - ok.size(), ' ')},
      {"PUT", "/vip-route", "application/json", R"({"mode":"ordinary","lineId":"","revision":0,"x":1})"},
      {"PUT", "/vip-route", "application/json", R"({"mode":"ordinary","revision":0})"},
      {"PUT", "/vip-route", "application/json", R"({"mode":"ordinary","lineId":null,"revision":0})"},
      {"PUT", "/vip-route", "application/json", select("ordinary", "vip-tokyo", 0)},
      {"PUT", "/vip-route", "application/json", select("vip", "vip-", 0)},
      {"PUT", "/vip-route", "application/json", select("vip", "vip-tokyo-", 0)},
      {"PUT", "/vip-route", "application/json", select("ordinary", "", -1)},
      {"PUT", "/vip-route", "application/json", select("ordinary", "", 2147483647)},
      {"PUT", "/vip%2Droute", "application/json", ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 60));
    HttpHeaders headers;
    if (!c.contentType.empty()) headers.push_back({"Content-Type", c.contentType});
    // Sent through the client directly and not through call, so that the test decides whether
    // there is a Content-Type and what it says.
    expectUnconfirmed(http->request(c.method, "/local/v1" + c.target, headers, c.body));
  }
  // None of the refused selections may have moved the revision, and none may have led to a request
  // to the account service, not even those that name a line.
  EXPECT_NE(call("GET", "/vip-route").body.find("\"revision\":0,"), std::string::npos);
  EXPECT_EQ(requests.load(), 0);

  // The 503 and the padded answer both carry the valid catalog, so the status alone, or the 16384
  // extra bytes alone, has to be enough for a refusal. In the last one the host has a capital
  // letter.
  const std::vector<std::function<void(HttpExchange&)>> faults = {
      [](HttpExchange& ex) { ex.respond(302, "", {{"Location", "https://127.0.0.1/"}}); },
      [](HttpExchange& ex) { ex.respond(503, catalog); },
      [](HttpExchange& ex) { ex.respond(200, catalog + std::string(16384, ' ')); },
      [](HttpExchange& ex) {
        ex.respond(200, R"({"version":2,"scope":"ordinary-socks5-relay","lines":[)"
                        R"({"id":"vip-x","name":"x","host":"X.relay.example","port":443,"revision":1}]})");
      },
  };
  for (size_t i = 0; i < faults.size(); ++i) {
    SCOPED_TRACE(i);
    reply = faults[i];
    expectUnconfirmed(call("GET", "/vip-route/lines"));
    // Revision 0 is still current and the line is in the usual catalog, so the selection fails
    // because of the service's answer.
    expectUnconfirmed(call("PUT", "/vip-route", select("vip", "vip-tokyo", 0)));
  }
}

TEST_F(VIPRouteTest, WithoutAnAccountServiceNoLineIsEverConfirmed) {
  stop();
  // The settings are changed between stop and start, so that the new process begins with them.
  withAccountService(false);
  startWithTrust();
  expectUnconfirmed(call("GET", "/vip-route/lines"));
  expectUnconfirmed(call("PUT", "/vip-route", select("vip", "vip-tokyo", 0)));
  // Going back to the ordinary route needs no catalog, so it works without a service. The loopback
  // server is still running, which gives the zero count below its meaning.
  EXPECT_EQ(call("PUT", "/vip-route", select("ordinary", "", 0)).status, 200);
  EXPECT_EQ(requests.load(), 0);
}

}  // namespace
}  // namespace halvestra::testing
