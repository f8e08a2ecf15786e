/*
 * Exercises the agent's group and proxy routes end to end, from creation to deletion, including
 * the exact refusals and the audit trail left behind. The fixture builds on a shared base that
 * supplies the HTTP calls, the database path and the means to stop the agent. Replies are checked
 * first and the SQLite file afterwards, so a test covers both what the agent answers and what it
 * stores. Refused requests are mixed in with successful ones, and the final audit comparison shows
 * that they added no rows.
 */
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

// The proxy test searches replies, process output and stored data for these two as plain
// substrings, so they must be texts that could not turn up there by chance.
const std::string kUser = "route-user-5c1e";
const std::string kPass = "route-pass-d83f";

class GroupsProxiesTest : public RestartableAgentTest {
 protected:
  // The action, entity type, entity id and detail of every audit row, oldest first.
  std::vector<fixtures::Row> auditRows() {
    // Read-only, as the agent may still be running. The temporary lives until the end of the
    // return statement, so the rows are read before it goes away.
    return SqliteFile(databasePath(), SqliteFile::Mode::ReadOnly)
        .rows("SELECT action,entity_type,entity_id,detail FROM audit ORDER BY id");
  }
};

TEST_F(GroupsProxiesTest, GroupsAreCreatedChangedReadAndDeleted) {
  // The spaces around the name are trimmed, and the colour and sort order left out here are filled
  // in: the first group gets 10.
  HttpResponse created = call("POST", "/groups", R"({"name":" Shop "})");
  ASSERT_EQ(created.status, 201) << created.body;
  json::Value g = replyData(created);
  const std::string id = memberText(g, "id");
  EXPECT_EQ(memberText(g, "name"), "Shop");
  EXPECT_EQ(memberText(g, "color"), "#4f6bff");
  ASSERT_NE(g.find("sortOrder"), nullptr);
  EXPECT_EQ(g.find("sortOrder")->asInt64(), 10);
  EXPECT_EQ(memberText(g, "createdAt"), memberText(g, "updatedAt"));

  // Names are compared without regard to case, so SHOP collides with the stored Shop.
  expectRefused("POST", "/groups", R"({"name":"SHOP"})", 409, "conflict", "名称已存在");
  expectRefused("POST", "/groups", R"({"name":"x","sortOrder":1000001})", 400, "invalid_input",
                "分组排序须为 -1000000 至 1000000 的整数");
  expectRefused("GET", "/groups/not-an-id", "", 400, "invalid_input", "分组 ID 无效");
  std::string upper = id;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An upper-cased id is malformed and gets 400, whereas thirty-two zeros are well formed but
  // match nothing and get 404.
  expectRefused("GET", "/groups/" + upper, "", 400, "invalid_input", "分组 ID 无效");
  expectRefused("GET", "/groups/" + std::string(32, '0'), "", 404, "not_found", "记录不存在");
  expectRefused("PUT", "/groups/" + std::string(32, '0'), R"({"name":"y"})", 404, "not_found",
                "记录不存在");

  HttpResponse detail = call("GET", "/groups/" + id);
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_NE(detail.body.find(R"("activeCount":0,"deletedCount":0,"recent":[])"), std::string::npos)
      << detail.body;

  // The new name differs from the old only in case, so the uniqueness check must not count the
  // group's own row.
  HttpResponse updated = call("PUT", "/groups/" + id, R"({"name":"shop","color":"#ABCDEF"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  json::Value u = replyData(updated);
  EXPECT_EQ(memberText(u, "name"), "shop");
  EXPECT_EQ(u.find("sortOrder")->asInt64(), 10);
  EXPECT_EQ(memberText(u, "createdAt"), memberText(g, "createdAt"));

  HttpResponse list = call("GET", "/groups");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(replyData(list).items().size(), 1u);
  EXPECT_EQ(memberText(replyData(list).items()[0], "name"), "shop");

  HttpResponse deleted = call("DELETE", "/groups/" + id);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"data\":{\"ok\":true}}\n");
  // A second delete is an error, not a silent success, and it adds no audit row.
  expectRefused("DELETE", "/groups/" + id, "", 404, "not_found", "记录不存在");
  EXPECT_EQ(call("GET", "/groups").body, "{\"data\":[]}\n");

  EXPECT_EQ(auditRows(), (std::vector<fixtures::Row>{
                             {"create", "group", id, "分组已保存"},
                             {"update", "group", id, "分组已保存"},
                             {"delete", "group", id, "分组删除，环境移至未分组"},
                         }));
}

// Follows one proxy through sealing, keeping, clearing and resealing its credentials. Replies may
// show only hasCredentials, and the user name and password must not appear in clear anywhere the
// test looks.
TEST_F(GroupsProxiesTest, ProxyCredentialsAreSealedAndNeverAnswered) {
  const std::string hostMessage = "代理主机须为合法 IP 或域名，不含协议和路径";
  expectRefused(
      "POST", "/proxies",
      R"({"name":"P","scheme":"http","host":"1.2.3.4","port":3128,"username":")" + kUser + "\"}",
      400, "invalid_input", "代理用户名和密码须同时填写");
  // Covers a scheme prefix, a path, a bracketed IPv6 address, an empty label and an empty host.
  // The same IPv6 address without brackets is accepted below.
  for (const char* host : {"http://example.com", "example.com/path", "[::1]", "a..b", ""}) {
    expectRefused(
        "POST", "/proxies",
        R"({"name":"P","scheme":"socks5","host":")" + std::string(host) + R"(","port":1080})", 400,
        "invalid_input", hostMessage);
  }

  // The scheme is sent padded and in upper case, and is expected back as plain http.
  const std::string withCreds =
      R"({"name":"Office","scheme":" HTTP ","host":"::1","port":3128,"username":")" + kUser +
      R"(","password":")" + kPass + "\"}";
  HttpResponse created = call("POST", "/proxies", withCreds);
  ASSERT_EQ(created.status, 201) << created.body;
  json::Value p = replyData(created);
  const std::string id = memberText(p, "id");
  EXPECT_EQ(memberText(p, "scheme"), "http");
  EXPECT_EQ(p.find("hasCredentials")->asBool(), true);

  const std::string plain =
      R"({"name":"Office","scheme":"http","host":"proxy.example","port":3128})";
  // An update that leaves the credentials out keeps the stored ones; dropping them takes an
  // explicit clearCredentials.
  HttpResponse kept = call("PUT", "/proxies/" + id, plain);
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(replyData(kept).find("hasCredentials")->asBool(), true);
  EXPECT_EQ(memberText(replyData(kept), "createdAt"), memberText(p, "createdAt"));

  HttpResponse cleared = call(
      "PUT", "/proxies/" + id,
      R"({"name":"Office","scheme":"http","host":"proxy.example","port":3128,"clearCredentials":true})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(replyData(cleared).find("hasCredentials")->asBool(), false);

  expectRefused("PUT", "/proxies/" + std::string(32, '0'), plain, 404, "not_found", "记录不存在");
  // Puts the credentials back, so that the stored row has a sealed value for the database check at
  // the end.
  HttpResponse resealed = call("PUT", "/proxies/" + id, withCreds);
  ASSERT_EQ(resealed.status, 200) << resealed.body;
  EXPECT_EQ(replyData(resealed).find("hasCredentials")->asBool(), true);

  // Reuses the name Office and is still created: unlike group names, proxy names may repeat.
  HttpResponse other = call("POST", "/proxies", plain);
  ASSERT_EQ(other.status, 201);
  const std::string otherId = memberText(replyData(other), "id");
  HttpResponse list = call("GET", "/proxies");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(replyData(list).items().size(), 2u);
  EXPECT_EQ(memberText(replyData(list).items()[0], "id"), otherId);  // newest first
  EXPECT_EQ(replyData(list).items()[1].find("hasCredentials")->asBool(), true);

  HttpResponse deleted = call("DELETE", "/proxies/" + otherId);
  EXPECT_EQ(deleted.body, "{\"data\":{\"ok\":true}}\n");
  expectRefused("DELETE", "/proxies/" + otherId, "", 404, "not_found", "记录不存在");

  for (const std::string& secret : {kUser, kPass}) {
    EXPECT_EQ(replies.find(secret), std::string::npos);
  }
  // The quoted member names are searched for too, which would reveal a field even if its value
  // were blank or masked. The name hasCredentials does not match either.
  EXPECT_EQ(replies.find("\"username\""), std::string::npos);
  EXPECT_EQ(replies.find("\"password\""), std::string::npos);

  // A fatal failure inside stop() would return only from stop() itself; the macro ends the test as
  // well, before the database is opened.
  ASSERT_NO_FATAL_FAILURE(stop());
  SqliteFile db(databasePath(), SqliteFile::Mode::ReadOnly);
  auto sealed = db.value("SELECT credentials FROM proxies WHERE id=?", {id});
  ASSERT_TRUE(sealed);
  // The marker is 18 characters plus a zero byte, 19 in all, so a longer value means that sealed
  // data follows it.
  ASSERT_GT(sealed->size(), 19u);
  // The explicit length keeps the trailing zero byte, which building from a bare literal would
  // drop.
  EXPECT_EQ(sealed->substr(0, 19), std::string("halvestra-dpapi-v1\0", 19));
  const std::string detail = "代理已保存；认证凭据使用 Windows DPAPI 保护";
  // The three updates are keeping, clearing and resealing, in that order. The refused hosts, the
  // unknown id and the repeated delete have no row.
  EXPECT_EQ(db.rows("SELECT action,entity_type,entity_id,detail FROM audit ORDER BY id"),
            (std::vector<fixtures::Row>{
                {"create", "proxy", id, detail},
                {"update", "proxy", id, detail},
                {"update", "proxy", id, detail},
                {"update", "proxy", id, detail},
                {"create", "proxy", otherId, detail},
                {"delete", "proxy", otherId, "代理已删除"},
            }));
  // Joins process output, audit text, proxy names and hosts, and the sealed value into one string
  // for a single search. group_concat gives NULL over no rows, hence the empty fallbacks; zero
  // bytes in the sealed part do not stop std::string::find.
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
