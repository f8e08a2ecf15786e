/*
 * Drives the profile favourite, sort, random-sort and export routes of a running agent over HTTP,
 * comparing most replies with exact text. Every test gets its own agent process, and the port and
 * token it reports when ready are what the HTTP client is built from. The updatedAt stamp acts as
 * a version: a test takes it from one reply and sends it back as expectedUpdatedAt, so the order
 * of calls matters. Audit rows are counted straight from the agent's database, to show that
 * refused requests left none.
 */
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <regex>
#include <string>

#include "tests/e2e/agent_options.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"

namespace halvestra::testing {
namespace {

// Builds one element of a "rows" array by plain concatenation, so id and stamp must hold nothing
// that needs JSON escaping. A non-empty extra has to start with its own comma: ,"patch":null lands
// between the stamp's closing quote and the brace.
std::string row(const std::string& id, const std::string& stamp, const std::string& extra = "") {
  return R"({"profileId":")" + id + R"(","expectedUpdatedAt":")" + stamp + "\"" + extra + "}";
}

class FavoritesExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent = AgentProcess::start(agentOptions());
    auto ready = agent->waitReady();
    // A fatal failure here skips the test body but not TearDown, which is why agent is assigned
    // before the first assertion.
    ASSERT_TRUE(ready) << agent->stdoutText() << agent->stderrText();
    http = std::make_unique<HttpClient>(ready->port, ready->token);
  }
  void TearDown() override {
    agent->sendSignal(SIGINT);
    auto status = agent->waitExit();
    ASSERT_TRUE(status);
    // An interrupt must end in an ordinary exit with both status fields zero, so each test also
    // checks shutdown.
    EXPECT_EQ(*status, (ExitStatus{0, 0})) << describe(*status) << agent->stderrText();
  }

  HttpResponse call(const std::string& method, const std::string& path, const std::string& body) {
    return http->request(method, "/local/v1" + path, jsonType, body);
  }

  // A new profile: its id and updatedAt.
  std::pair<std::string, std::string> create(const std::string& body) {
    // Only EXPECT can be used here, since ASSERT needs a void function; after a failed creation
    // the test goes on with whatever textMember finds in the error body.
    HttpResponse r = call("POST", "/profiles", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return {textMember(r.body, "id"), textMember(r.body, "updatedAt")};
  }

  // Counts audit rows through a separate read-only connection while the agent runs. The result is
  // -1 if opening, preparing or stepping fails, which keeps failure apart from an empty table's 0.
  int64_t audits() {
    sqlite3* db = nullptr;
    const std::string path = agent->defaultDataRoot() + "/metadata.sqlite";
    int64_t n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM audit", -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW) {
        n = sqlite3_column_int64(stmt, 0);
      }
      // Finalizing must come before closing, because sqlite3_close refuses a connection with live
      // statements. A null stmt is harmless.
      sqlite3_finalize(stmt);
    }
    // Stands outside the if because SQLite usually hands out a handle even when opening fails.
    sqlite3_close(db);
    return n;
  }

  std::unique_ptr<AgentProcess> agent;
  std::unique_ptr<HttpClient> http;
};

TEST_F(FavoritesExportsTest, FavouriteAndSortRoutes) {
  auto [id, v0] = create(R"({"name":"shop"})");
  const std::string path = "/profiles/" + id;

  HttpResponse marked = call("PUT", path + "/favorite", R"({"favorite":true,"expectedUpdatedAt":")" + v0 + "\"}");
  ASSERT_EQ(marked.status, 200) << marked.body;
  EXPECT_NE(marked.body.find(R"("favorite":true)"), std::string::npos) << marked.body;
  EXPECT_NE(marked.body.find(R"("status":"stopped","pid":0)"), std::string::npos) << marked.body;
  const std::string v1 = textMember(marked.body, "updatedAt");
  EXPECT_NE(v1, v0);

  // Marking an existing favourite answers the profile unchanged and leaves no audit row.
  const int64_t before = audits();
  HttpResponse again = call("PUT", path + "/favorite", R"({"favorite":true,"expectedUpdatedAt":")" + v1 + "\"}");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(textMember(again.body, "updatedAt"), v1);
  EXPECT_EQ(audits(), before);

  // Expected for requests that still send v0 after the first marking moved the profile on to v1.
  const std::string stale = errorBody("conflict", "环境已删除或已变化，请刷新后重试");
  struct Case {
    std::string route, body, reply;
  } refused[] = {
      {"/favorite", R"({"favorite":false,"expectedUpdatedAt":")" + v0 + "\"}", stale},
      {"/sort", R"({"sortOrder":5,"expectedUpdatedAt":")" + v0 + "\"}", stale},
      {"/favorite", R"({"expectedUpdatedAt":")" + v1 + "\"}", errorBody("invalid_input", "缺少收藏状态")},
      {"/favorite", R"({"favorite":null,"expectedUpdatedAt":")" + v1 + "\"}", errorBody("invalid_input", "缺少收藏状态")},
      {"/sort", R"({"sortOrder":1000000001,"expectedUpdatedAt":")" + v1 + "\"}",
       errorBody("invalid_input", "环境排序请求无效")},
  };
  // The first two cases are well formed but outdated. The others send the current v1, so only the
  // remaining field can be at fault: a missing and a null favorite get the same answer, and
  // 1000000001 is refused as a sort order.
  for (const Case& c : refused) {
    HttpResponse r = call("PUT", path + c.route, c.body);
    EXPECT_EQ(r.body, c.reply) << c.route << " " << c.body;
  }
  HttpResponse extra = call("PUT", path + "/favorite", R"({"favorite":true,"expectedUpdatedAt":"x","pinned":1})");
  EXPECT_EQ(extra.status, 400) << extra.body;
  // The baseline was taken after the first marking, so this covers the repeated marking and all
  // the refusals since.
  EXPECT_EQ(audits(), before);

  // v1 is still current here, because neither the repeated marking nor a refusal changed the
  // stamp. The value sent as sortOrder comes back as customSort.
  HttpResponse sorted = call("PUT", path + "/sort", R"({"sortOrder":-1000000000,"expectedUpdatedAt":")" + v1 + "\"}");
  ASSERT_EQ(sorted.status, 200) << sorted.body;
  EXPECT_NE(sorted.body.find(R"("customSort":-1000000000)"), std::string::npos) << sorted.body;
  const std::string v2 = textMember(sorted.body, "updatedAt");

  // A row may carry sourceLine and a patch object on this route, whereas the export route refuses
  // a patch object.
  HttpResponse shuffled = call("POST", "/profiles/random-sort", R"({"rows":[)" + row(id, v2, R"(,"sourceLine":3,"patch":{"x":1})") + "]}");
  EXPECT_EQ(shuffled.status, 200);
  EXPECT_EQ(shuffled.body, "{\"data\":{\"updated\":1}}\n");
  // Listing a profile twice makes the whole request invalid; it is not counted once.
  HttpResponse twice = call("POST", "/profiles/random-sort", R"({"rows":[)" + row(id, v2) + "," + row(id, v2) + "]}");
  EXPECT_EQ(twice.body, errorBody("invalid_input", "环境 ID 或版本无效，或包含重复环境"));
}

// The two profiles differ in browser, and that choice decides the format version of an export and
// whether the edit export accepts the selection at all.
TEST_F(FavoritesExportsTest, ExportRoutes) {
  auto [edge, edgeV] = create(R"({"name":"a","browser":"edge"})");
  auto [paired, pairedV] = create(R"({"name":"b","browser":"chromium"})");

  // A null patch is accepted like an absent one, while the empty object among the refused cases
  // below is not.
  HttpResponse plain = call("POST", "/profile-exports", R"({"rows":[)" + row(edge, edgeV, R"(,"patch":null)") + "]}");
  ASSERT_EQ(plain.status, 200) << plain.body;
  // rfind with position 0 can match only at the start, so this is a prefix test. The prefix stops
  // at the opening quote of exportedAt, whose value changes from run to run.
  EXPECT_EQ(plain.body.rfind(R"({"data":{"format":"halvestra.profile-config","version":2,"exportedAt":")", 0), 0u)
      << plain.body;
  EXPECT_NE(plain.body.find(R"("scope":"configuration-only","profiles":[{"name":"a","platform":)"), std::string::npos)
      << plain.body;
  EXPECT_NE(plain.body.find(R"("tags":[],"startUrls":[)"), std::string::npos) << plain.body;

  HttpResponse both = call("POST", "/profile-exports", R"({"rows":[)" + row(edge, edgeV) + "," + row(paired, pairedV) + "]}");
  ASSERT_EQ(both.status, 200) << both.body;
  // Adding the chromium profile raises the version from the 2 seen for edge alone to 5.
  EXPECT_NE(both.body.find(R"("version":5)"), std::string::npos) << both.body;

  HttpResponse edit = call("POST", "/profile-edit-exports", R"({"rows":[)" + row(edge, edgeV) + "]}");
  ASSERT_EQ(edit.status, 200) << edit.body;
  EXPECT_EQ(edit.body.rfind(R"({"data":{"format":"halvestra.profile-edit","version":6,"rows":[{"id":")" + edge +
                                R"(","updatedAt":")" + edgeV + "\"",
                            0),
            0u)
      << edit.body;

  // Taken after the successful exports, so any rows they wrote do not affect the comparison at the
  // end.
  const int64_t before = audits();
  const std::string selection = errorBody("invalid_input", "环境 ID 或版本无效，或选择了重复环境");
  struct Case {
    std::string path, rows, reply;
  } refused[] = {
      {"/profile-exports", row(edge, edgeV, R"(,"patch":{})"), selection},
      {"/profile-edit-exports", row(edge, edgeV) + "," + row(edge, edgeV), selection},
      {"/profile-exports", "", errorBody("invalid_input", "每次须选择 1–1000 个环境")},
      {"/profile-exports", row(edge, edgeV + "0"), errorBody("conflict", "所选环境已被修改，请刷新列表后重试")},
      {"/profile-edit-exports", row(edge, edgeV) + "," + row(paired, pairedV),
       errorBody("invalid_input", "所选环境使用配套 Chromium 内核；请使用配置 JSON，旧 CSV/Excel v6 不能表示该选择")},
  };
  // Empty rows text yields "rows":[] and the 1 to 1000 size message. Appending "0" to a real stamp
  // gives one that no longer matches, answered as a conflict and not as a malformed version.
  for (const Case& c : refused) {
    HttpResponse r = call("POST", c.path, R"({"rows":[)" + c.rows + "]}");
    EXPECT_EQ(r.body, c.reply) << c.path << " " << c.rows;
  }
  HttpResponse unknown = call("POST", "/profile-exports", R"({"rows":[)" + row(edge, edgeV, R"(,"extra":1)") + "]}");
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(audits(), before);
}

}  // namespace
}  // namespace halvestra::testing
