#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "tests/e2e/agent_options.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/fixtures/sqlite_file.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"

namespace halvestra::testing {
namespace {

using fixtures::SqliteFile;

const std::string kUser = "route-user-5c1e";
const std::string kPass = "route-pass-d83f";

// The data member of a success reply.
json::Value data(const HttpResponse& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v) << r.body;
  if (!v || !v->find("data")) return json::Value();
  return *v->find("data");
}

std::string text(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  return m && m->isString() ? m->asString() : std::string("<absent>");
}

class GroupsProxiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent = AgentProcess::start(agentOptions());
    auto ready = agent->waitReady();
    ASSERT_TRUE(ready) << agent->stdoutText() << agent->stderrText();
    http = std::make_unique<HttpClient>(ready->port, ready->token);
  }
  void TearDown() override {
    if (agent->running()) stop();
  }
  void stop() {
    agent->sendSignal(SIGINT);
    auto status = agent->waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{0, 0})) << describe(*status) << agent->stderrText();
  }

  HttpResponse call(const std::string& method, const std::string& path,
                    const std::string& body = "") {
    HttpResponse r =
        http->request(method, "/local/v1" + path, body.empty() ? HttpHeaders{} : jsonType, body);
    replies += r.body;
    return r;
  }
  std::string databasePath() const { return agent->defaultDataRoot() + "/metadata.sqlite"; }
  int64_t audits() {
    return SqliteFile(databasePath(), SqliteFile::Mode::ReadOnly)
        .integer("SELECT COUNT(*) FROM audit");
  }
  // The action, entity type, entity id and detail of every audit row, oldest first.
  std::vector<fixtures::Row> auditRows() {
    return SqliteFile(databasePath(), SqliteFile::Mode::ReadOnly)
        .rows("SELECT action,entity_type,entity_id,detail FROM audit ORDER BY id");
  }
  // A refused change answers exactly this error and writes no audit row.
  void expectRefused(const std::string& method, const std::string& path, const std::string& body,
                     int status, const std::string& code, const std::string& message) {
    SCOPED_TRACE(method + " " + path + " " + body);
    const int64_t before = audits();
    HttpResponse r = call(method, path, body);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, errorBody(code, message));
    EXPECT_EQ(audits(), before);
  }

  std::unique_ptr<AgentProcess> agent;
  std::unique_ptr<HttpClient> http;
  std::string replies;  // every reply body, to look for secrets in
};

TEST_F(GroupsProxiesTest, GroupsAreCreatedChangedReadAndDeleted) {
  HttpResponse created = call("POST", "/groups", R"({"name":" Shop "})");
  ASSERT_EQ(created.status, 201) << created.body;
  json::Value g = data(created);
  const std::string id = text(g, "id");
  EXPECT_EQ(text(g, "name"), "Shop");
  EXPECT_EQ(text(g, "color"), "#4f6bff");
  ASSERT_NE(g.find("sortOrder"), nullptr);
  EXPECT_EQ(g.find("sortOrder")->asInt64(), 10);
  EXPECT_EQ(text(g, "createdAt"), text(g, "updatedAt"));

  expectRefused("POST", "/groups", R"({"name":"SHOP"})", 409, "conflict", "名称已存在");
  expectRefused("POST", "/groups", R"({"name":"x","sortOrder":1000001})", 400, "invalid_input",
                "分组排序须为 -1000000 至 1000000 的整数");
  expectRefused("GET", "/groups/not-an-id", "", 400, "invalid_input", "分组 ID 无效");
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  expectRefused("GET", "/groups/" + upper, "", 400, "invalid_input", "分组 ID 无效");
  expectRefused("GET", "/groups/" + std::string(32, '0'), "", 404, "not_found", "记录不存在");
  expectRefused("PUT", "/groups/" + std::string(32, '0'), R"({"name":"y"})", 404, "not_found",
                "记录不存在");

  HttpResponse detail = call("GET", "/groups/" + id);
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_NE(detail.body.find(R"("activeCount":0,"deletedCount":0,"recent":[])"), std::string::npos)
      << detail.body;

  HttpResponse updated = call("PUT", "/groups/" + id, R"({"name":"shop","color":"#ABCDEF"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  json::Value u = data(updated);
  EXPECT_EQ(text(u, "name"), "shop");
  EXPECT_EQ(u.find("sortOrder")->asInt64(), 10);
  EXPECT_EQ(text(u, "createdAt"), text(g, "createdAt"));

  HttpResponse list = call("GET", "/groups");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(data(list).items().size(), 1u);
  EXPECT_EQ(text(data(list).items()[0], "name"), "shop");

  HttpResponse deleted = call("DELETE", "/groups/" + id);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"data\":{\"ok\":true}}\n");
  expectRefused("DELETE", "/groups/" + id, "", 404, "not_found", "记录不存在");
  EXPECT_EQ(call("GET", "/groups").body, "{\"data\":[]}\n");

  EXPECT_EQ(auditRows(), (std::vector<fixtures::Row>{
                             {"create", "group", id, "分组已保存"},
                             {"update", "group", id, "分组已保存"},
                             {"delete", "group", id, "分组删除，环境移至未分组"},
                         }));
}

TEST_F(GroupsProxiesTest, ProxyCredentialsAreSealedAndNeverAnswered) {
  const std::string hostMessage = "代理主机须为合法 IP 或域名，不含协议和路径";
  expectRefused(
      "POST", "/proxies",
      R"({"name":"P","scheme":"http","host":"1.2.3.4","port":3128,"username":")" + kUser + "\"}",
      400, "invalid_input", "代理用户名和密码须同时填写");
  for (const char* host : {"http://example.com", "example.com/path", "[::1]", "a..b", ""}) {
    expectRefused(
        "POST", "/proxies",
        R"({"name":"P","scheme":"socks5","host":")" + std::string(host) + R"(","port":1080})", 400,
        "invalid_input", hostMessage);
  }

  const std::string withCreds =
      R"({"name":"Office","scheme":" HTTP ","host":"::1","port":3128,"username":")" + kUser +
      R"(","password":")" + kPass + "\"}";
  HttpResponse created = call("POST", "/proxies", withCreds);
  ASSERT_EQ(created.status, 201) << created.body;
  json::Value p = data(created);
  const std::string id = text(p, "id");
  EXPECT_EQ(text(p, "scheme"), "http");
  EXPECT_EQ(p.find("hasCredentials")->asBool(), true);

  const std::string plain =
      R"({"name":"Office","scheme":"http","host":"proxy.example","port":3128})";
  HttpResponse kept = call("PUT", "/proxies/" + id, plain);
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(data(kept).find("hasCredentials")->asBool(), true);
  EXPECT_EQ(text(data(kept), "createdAt"), text(p, "createdAt"));

  HttpResponse cleared = call(
      "PUT", "/proxies/" + id,
      R"({"name":"Office","scheme":"http","host":"proxy.example","port":3128,"clearCredentials":true})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(data(cleared).find("hasCredentials")->asBool(), false);

  expectRefused("PUT", "/proxies/" + std::string(32, '0'), plain, 404, "not_found", "记录不存在");
  HttpResponse resealed = call("PUT", "/proxies/" + id, withCreds);
  ASSERT_EQ(resealed.status, 200) << resealed.body;
  EXPECT_EQ(data(resealed).find("hasCredentials")->asBool(), true);

  HttpResponse other = call("POST", "/proxies", plain);
  ASSERT_EQ(other.status, 201);
  const std::string otherId = text(data(other), "id");
  HttpResponse list = call("GET", "/proxies");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(data(list).items().size(), 2u);
  EXPECT_EQ(text(data(list).items()[0], "id"), otherId);  // newest first
  EXPECT_EQ(data(list).items()[1].find("hasCredentials")->asBool(), true);

  HttpResponse deleted = call("DELETE", "/proxies/" + otherId);
  EXPECT_EQ(deleted.body, "{\"data\":{\"ok\":true}}\n");
  expectRefused("DELETE", "/proxies/" + otherId, "", 404, "not_found", "记录不存在");

  for (const std::string& secret : {kUser, kPass}) {
    EXPECT_EQ(replies.find(secret), std::string::npos);
  }
  EXPECT_EQ(replies.find("\"username\""), std::string::npos);
  EXPECT_EQ(replies.find("\"password\""), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(stop());
  SqliteFile db(databasePath(), SqliteFile::Mode::ReadOnly);
  auto sealed = db.value("SELECT credentials FROM proxies WHERE id=?", {id});
  ASSERT_TRUE(sealed);
  ASSERT_GT(sealed->size(), 19u);
  EXPECT_EQ(sealed->substr(0, 19), std::string("halvestra-dpapi-v1\0", 19));
  const std::string detail = "代理已保存；认证凭据使用 Windows DPAPI 保护";
  EXPECT_EQ(db.rows("SELECT action,entity_type,entity_id,detail FROM audit ORDER BY id"),
            (std::vector<fixtures::Row>{
                {"create", "proxy", id, detail},
                {"update", "proxy", id, detail},
                {"update", "proxy", id, detail},
                {"update", "proxy", id, detail},
                {"create", "proxy", otherId, detail},
                {"delete", "proxy", otherId, "代理已删除"},
            }));
  const std::string everything =
      agent->stdoutText() + agent->stderrText() +
      db.value("SELECT group_concat(action||entity_id||detail) FROM audit").value_or("") +
      db.value("SELECT group_concat(name||host) FROM proxies").value_or("") + *sealed;
  for (const std::string& secret : {kUser, kPass}) {
    EXPECT_EQ(everything.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace halvestra::testing
