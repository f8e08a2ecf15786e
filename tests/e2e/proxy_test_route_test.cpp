#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "internal/base/sync.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/fixtures/sqlite_file.h"
#include "tests/support/loopback_server.h"
#include "tests/support/proxy_servers.h"
#include "tests/support/test_ca.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;
using fixtures::SqliteFile;

const std::string kPassword = "probe-pass-7e21";
const std::string kPassed = "已通过所选代理访问 HTTPS 出口检测服务";
const std::string kExchangeFailed = "代理连接、认证或 TLS 检测失败；未回退直连";

// A failed test: no exitIp member, the exchange failure message.
std::regex failedShape() {
  return std::regex(R"re(\{"data":\{"ok":false,"latencyMs":\d+,"checkedAt":"[^"]+","message":")re" +
                    kExchangeFailed + R"re("\}\}\n)re");
}

bool drained(const LoopbackServer& s, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (s.connectionsOpen() > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// An agent that trusts the test CA and whose address lookup is an HTTPS server of the test.
class ProxyTestRoute : public RestartableAgentTest {
 protected:
  ProxyTestRoute() {
    const TestCA& ca = processTestCA();
    agentEnv = {{"SSL_CERT_FILE", ca.caFile()}};
    lookup = LoopbackServer::startHttp({.tls = ca.issue("lookup", {}, {"127.0.0.1"})},
                                       [this](HttpExchange& ex) {
                                         if (holdLookup) {
                                           // No answer: the exchange ends only when its client's
                                           // stream ends (or the server stops), so the lookup's
                                           // connection, and the tunnel's relay to it, last
                                           // exactly as long as the agent keeps its tunnel.
                                           reached.trigger();
                                           while (!ex.connection->readSome().empty()) {
                                           }
                                           return;
                                         }
                                         ex.respond(200, R"({"ip":"203.0.113.7","city":"-"})");
                                       });
    writeOutsideServices(true);
  }

  void writeOutsideServices(bool withLookup) {
    fs::create_directories(home.join("Halvestra"));
    std::ofstream f(home.join("Halvestra/outside-services.json"), std::ios::trunc);
    if (withLookup) {
      f << R"({"addressLookupURL":"https://127.0.0.1:)" << lookup->port() << "\"}";
    } else {
      f << "{}";
    }
  }

  std::string createProxy(const std::string& scheme, uint16_t port, const std::string& user = "",
                          const std::string& password = "") {
    std::string body = R"({"name":"P)" + std::to_string(port) + R"(","scheme":")" + scheme +
                       R"(","host":"127.0.0.1","port":)" + std::to_string(port);
    if (!user.empty()) body += R"(,"username":")" + user + R"(","password":")" + password + "\"";
    body += "}";
    HttpResponse r = call("POST", "/proxies", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return memberText(replyData(r), "id");
  }

  HttpResponse test(const std::string& id) { return call("POST", "/proxies/" + id + "/test"); }

  // Every stored proxy with its version stamp and sealed credentials.
  std::string proxyRows() {
    return SqliteFile(databasePath(), SqliteFile::Mode::ReadOnly)
        .value(
            "SELECT group_concat(r, ',') FROM (SELECT id||updated_at||hex(credentials) AS r FROM "
            "proxies "
            "ORDER BY id)")
        .value_or("");
  }

  std::unique_ptr<LoopbackServer> lookup;
  std::atomic<bool> holdLookup{false};
  // The held lookup has the request.
  Latch reached;
};

TEST_F(ProxyTestRoute, ThroughEachKindOfUpstreamTheExitAddressComesBackAsReceived) {
  auto squid = ProxyDaemon::squid({.user = "sq", .password = kPassword});
  auto tiny = ProxyDaemon::tinyproxy({.user = "tp", .password = kPassword});
  auto front = startTlsFront(processTestCA().issue("front", {}, {"127.0.0.1"}), tiny->port());
  auto dante = ProxyDaemon::dante();
  auto socks = startSocks5Server({.user = "so", .password = kPassword});
  struct Case {
    const char* name;
    std::string id;
  } cases[] = {
      {"squid with Basic", createProxy("http", squid->port(), "sq", kPassword)},
      {"HTTPS proxy", createProxy("https", front->port(), "tp", kPassword)},
      {"SOCKS5 without credentials", createProxy("socks5", dante->port())},
      {"SOCKS5 with credentials", createProxy("socks5", socks->port(), "so", kPassword)},
  };
  const int64_t auditBefore = auditCount();
  const std::string proxiesBefore = proxyRows();
  const std::regex shape(
      R"re(\{"data":\{"ok":true,"latencyMs":\d+,"exitIp":"203\.0\.113\.7","checkedAt":"[^"]+",)re"
      R"re("message":"([^"]+)"\}\}\n)re");
  for (const Case& c : cases) {
    HttpResponse r = test(c.id);
    EXPECT_EQ(r.status, 200) << c.name;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.body, m, shape)) << c.name << ": " << r.body;
    EXPECT_EQ(m[1].str(), kPassed) << c.name;
    // Nothing of the test stays open.
    EXPECT_TRUE(drained(*lookup, std::chrono::seconds(10))) << c.name;
  }
  // Tests change nothing: no record, and (below) no audit row.
  EXPECT_EQ(proxyRows(), proxiesBefore);
  // A wrong password through squid: a result, not an error, and the lookup never sees it.
  const int lookups = lookup->connectionsAccepted();
  HttpResponse wrong = test(createProxy("http", squid->port(), "sq", "not-" + kPassword));
  EXPECT_EQ(wrong.status, 200);
  EXPECT_TRUE(std::regex_match(wrong.body, failedShape())) << wrong.body;
  EXPECT_EQ(lookup->connectionsAccepted(), lookups);

  EXPECT_EQ(auditCount(), auditBefore + 1);  // the one proxy created for the wrong password

  // No credential in the clear in a reply, the agent's output or the database files.
  ASSERT_NO_FATAL_FAILURE(stop());
  std::string everything = replies + agent->stdoutText() + agent->stderrText();
  for (const auto& entry : fs::directory_iterator(home.join("Halvestra"))) {
    std::ifstream f(entry.path(), std::ios::binary);
    everything += std::string(std::istreambuf_iterator<char>(f), {});
  }
  EXPECT_EQ(everything.find(kPassword), std::string::npos);
}

TEST_F(ProxyTestRoute, RefusalsDialNothing) {
  auto socks = startSocks5Server({});
  const std::string damaged = createProxy("socks5", socks->port(), "u", kPassword);
  const std::string refused = createProxy("socks5", socks->port());
  {
    SqliteFile db(databasePath(), SqliteFile::Mode::ReadWrite);
    db.exec(
        "UPDATE proxies SET credentials=X'68616c7665737472612d64706170692d763100DEADBEEF' WHERE "
        "id='" +
        damaged + "'");
    db.exec("UPDATE proxies SET host='under_score.example' WHERE id='" + refused + "'");
  }
  const int64_t audits = auditCount();
  expectRefused("POST", "/proxies/" + std::string(32, 'a') + "/test", "", 404, "not_found",
                "记录不存在");
  expectRefused("POST", "/proxies/" + damaged + "/test", "", 422, "credentials_unavailable",
                "无法由当前 Windows 用户解密代理凭据，请重新保存");
  expectRefused("POST", "/proxies/" + refused + "/test", "", 400, "invalid_input", "代理配置无效");
  EXPECT_EQ(auditCount(), audits);
  EXPECT_EQ(socks->connectionsAccepted(), 0);
  EXPECT_EQ(lookup->connectionsAccepted(), 0);
}

TEST_F(ProxyTestRoute, AClientThatGoesAwayEndsTheTunnelAtOnce) {
  auto socks = startSocks5Server({});
  const std::string id = createProxy("socks5", socks->port());
  ASSERT_FALSE(id.empty());
  holdLookup = true;
  {
    HttpConnection c(http->port(), http->token());
    c.send(formatRequest(http->port(), http->token(), "POST", "/local/v1/proxies/" + id + "/test",
                         {}, "", false));
    ASSERT_TRUE(reached.waitFor(std::chrono::seconds(30)))
        << "the request never reached the lookup: " << c.readResponse(std::chrono::seconds(1)).body;
    ASSERT_EQ(lookup->connectionsOpen(), 1);
  }  // the client closes its connection while the lookup has not answered
  // The exchange would wait ten seconds for the reply; the tunnel ends long before.
  EXPECT_TRUE(drained(*socks, std::chrono::seconds(5)));
}

TEST_F(ProxyTestRoute, WithoutALookupServiceNothingIsDialled) {
  auto socks = startSocks5Server({});
  const std::string id = createProxy("socks5", socks->port());
  ASSERT_NO_FATAL_FAILURE(stop());
  writeOutsideServices(false);
  start();
  HttpResponse r = test(id);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(std::regex_match(r.body, failedShape())) << r.body;
  EXPECT_EQ(socks->connectionsAccepted(), 0);
}

}  // namespace
}  // namespace halvestra::testing
