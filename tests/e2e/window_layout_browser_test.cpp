// The window layout routes of the real agent on a private X display: displays, the routes'
// refusals for a profile that does not run, the arrangement preferences and the remembered
// placements as stored rows.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/e2e/e2e_helpers.h"
#include "tests/support/x_display.h"

namespace halvestra::testing {
namespace {

class WindowLayoutRoutes : public RestartableAgentTest {
 protected:
  static inline std::unique_ptr<XDisplay> x;
  static void SetUpTestSuite() { x = XDisplay::start({}); }
  static void TearDownTestSuite() { x.reset(); }

  WindowLayoutRoutes() { agentEnv.push_back({"DISPLAY", x->display()}); }

  std::string createProfile() {
    HttpResponse r = call("POST", "/profiles", R"({"name":"w","browser":"chromium"})");
    EXPECT_EQ(r.status, 201) << r.body;
    return memberText(replyData(r), "id");
  }

  void writeMemory(const std::string& profileId, const std::string& placement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(databasePath().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT OR REPLACE INTO profile_window_memory(profile_id,placement_json,updated_at) "
                                 "VALUES(?,?,'2026-01-01T00:00:00Z')",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, profileId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, placement.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
};

TEST_F(WindowLayoutRoutes, DisplaysAndTheWindowSystemMissing) {
  HttpResponse r = call("GET", "/window-layout/displays");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"data":[{"id":"screen","primary":true,"bounds":{"x":0,"y":0,"width":1920,"height":1080},)"
            R"("workArea":{"x":0,"y":0,"width":1920,"height":1080}}]})"
            "\n");

  // Without a display the agent still starts; every window route then refuses.
  stop();
  agentEnv = {{"DISPLAY", std::nullopt}};
  start();
  expectRefused("GET", "/window-layout/displays", "", 409, "conflict", "Windows DPI 接口不可用，无法枚举显示器");
  expectRefused("PUT", "/window-layout/preferences",
              R"({"mode":"grid","displayId":"screen","diagonalStep":48,"order":"list","shortcutsEnabled":false,)"
              R"("autoShortcut":"Control+Alt+J","savedShortcut":"Control+Alt+K","updatedAt":"x"})",
              409, "conflict", "Windows DPI 接口不可用，无法枚举显示器");
}

TEST_F(WindowLayoutRoutes, RefusalsForAProfileThatDoesNotRun) {
  const std::string id = createProfile();
  struct Case {
    std::string method, path, body;
    int status;
    std::string code, message;
  };
  const std::string grid = "/window-layout/grid";
  const Case cases[] = {
      {"GET", "/window-layout/owned/" + id, "", 409, "conflict", "环境不在运行中，请刷新后重试"},
      {"GET", "/window-layout/owned/ABC", "", 400, "invalid_input", "环境 ID 无效"},
      {"POST", "/window-layout/owned/" + id + "/maximize", "", 409, "conflict", "环境不在运行中，请刷新后重试"},
      {"POST", "/window-layout/owned/" + id + "/move",
       R"({"displayId":"screen","bounds":{"x":0,"y":0,"width":639,"height":480}})", 400, "invalid_input",
       "窗口位置参数无效"},
      {"POST", "/window-layout/owned/" + id + "/move",
       R"({"displayId":"screen","bounds":{"x":1281,"y":0,"width":640,"height":480}})", 409, "conflict",
       "目标位置超出显示器可用区域"},
      {"POST", "/window-layout/owned/" + id + "/move",
       R"({"displayId":"screen","bounds":{"x":0,"y":0,"width":640,"height":480}})", 409, "conflict",
       "环境不在运行中，请刷新后重试"},
      {"POST", "/window-layout/owned/" + id + "/move", R"({"displayId":"screen","size":1})", 400, "invalid_input",
       "JSON 格式或字段无效"},
      {"POST", grid, R"({"profileIds":[")" + id + R"("]})", 409, "conflict", "所选环境不在运行中，请刷新后重试"},
      {"POST", grid, R"({"profileIds":[")" + id + R"("],"diagonalStep":null,"order":""})", 409, "conflict",
       "所选环境不在运行中，请刷新后重试"},
      {"POST", grid, R"({"profileIds":[")" + id + R"("],"diagonalStep":10})", 400, "invalid_input",
       "对角错位间距须为 16–96 像素"},
      {"POST", "/window-layout/auto", R"({"profileIds":[")" + id + R"(",")" + id + R"("]})", 400, "invalid_input",
       "环境 ID 无效或重复"},
      {"POST", "/window-layout/diagonal", R"({"profileIds":[")" + id + R"("],"displayId":"gone"})", 409, "conflict",
       "目标显示器已断开或不可用，请重新选择"},
  };
  for (const auto& c : cases) expectRefused(c.method, c.path, c.body, c.status, c.code, c.message);
}

TEST_F(WindowLayoutRoutes, Preferences) {
  HttpResponse r = call("GET", "/window-layout/preferences");
  ASSERT_EQ(r.status, 200);
  json::Value first = replyData(r);
  EXPECT_EQ(memberText(first, "mode"), "grid");
  EXPECT_EQ(memberText(first, "autoShortcut"), "Control+Alt+J");
  std::string stamp = memberText(first, "updatedAt");

  auto body = [](const std::string& members, const std::string& stamp) {
    return R"({"mode":"auto","displayId":"","diagonalStep":48,"order":"list","shortcutsEnabled":true,)"
           R"("autoShortcut":"Control+Alt+J","savedShortcut":"Control+Alt+Shift+J",)" +
           members + R"("updatedAt":")" + stamp + "\"}";
  };
  const std::string valid = body("", stamp);
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = valid;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string invalid[] = {
      replace(R"("mode":"auto")", R"("mode":"row")"),
      replace(R"("diagonalStep":48)", R"("diagonalStep":15)"),
      replace(R"("diagonalStep":48)", R"("diagonalStep":97)"),
      replace(R"("order":"list")", R"("order":"LIST")"),
      replace(R"("savedShortcut":"Control+Alt+Shift+J")", R"("savedShortcut":"Control+Alt+J")"),
      replace(R"("savedShortcut":"Control+Alt+Shift+J")", R"("savedShortcut":"control+alt+k")"),
      replace(R"("savedShortcut":"Control+Alt+Shift+J")", R"("savedShortcut":"Control+Alt+3")"),
      replace(R"("displayId":"")", R"("displayId":")" + std::string(129, 'd') + "\""),
      body("", ""),
  };
  for (const auto& b : invalid) expectRefused("PUT", "/window-layout/preferences", b, 400, "invalid_input", "窗口排列偏好无效");
  expectRefused("PUT", "/window-layout/preferences", replace(R"("displayId":"")", R"("displayId":"gone")"), 409,
              "conflict", "目标显示器已断开或不可用，请重新选择");
  expectRefused("PUT", "/window-layout/preferences", body("", "2020-01-01T00:00:00Z"), 409, "conflict",
              "窗口排列偏好已变化，请重新打开后重试");

  // Two writes in a row, each naming the stamp the one before returned.
  r = call("PUT", "/window-layout/preferences", replace(R"("displayId":"")", R"("displayId":"screen")"));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string second = memberText(replyData(r), "updatedAt");
  EXPECT_GT(second, stamp);
  r = call("PUT", "/window-layout/preferences", body("", second));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_GT(memberText(replyData(r), "updatedAt"), second);
  expectRefused("PUT", "/window-layout/preferences", valid, 409, "conflict", "窗口排列偏好已变化，请重新打开后重试");
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='update' AND entity_type='window_layout_preferences' AND "
                  "entity_id='local' AND detail='{\"mode\":\"auto\",\"displayId\":\"\",\"diagonalStep\":48,"
                  "\"order\":\"list\",\"shortcutsEnabled\":true,\"autoShortcut\":\"Control+Alt+J\","
                  "\"savedShortcut\":\"Control+Alt+Shift+J\"}'"),
            1);
  r = call("GET", "/window-layout/preferences");
  EXPECT_EQ(memberText(replyData(r), "mode"), "auto");
}

TEST_F(WindowLayoutRoutes, RememberedPlacementsAsStored) {
  const std::string id = createProfile();
  const std::string other = createProfile();
  HttpResponse r = call("GET", "/window-layout/memory/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"data\":null}\n");
  expectRefused("GET", "/window-layout/memory/" + std::string(32, 'f'), "", 404, "not_found", "记录不存在");
  expectRefused("GET", "/window-layout/memory/bad", "", 400, "invalid_input", "环境 ID 无效");
  expectRefused("DELETE", "/window-layout/memory/" + id, "", 404, "not_found", "记录不存在");
  expectRefused("DELETE", "/window-layout/memory/bad", "", 400, "invalid_input", "环境 ID 无效");
  expectRefused("PUT", "/window-layout/memory/" + id, "", 409, "conflict", "环境不在运行中，请刷新后重试");

  const std::string run(32, 'a');
  const std::string stored = R"({"profileId":")" + id + R"(","runId":")" + run +
                             R"(","displayId":"screen","state":"maximized","bounds":{"x":0,"y":0,"width":1920,"height":1080},)"
                             R"("normalPosition":{"x":10,"y":10,"width":800,"height":600},"extra":{"a":1}})";
  writeMemory(id, stored);
  r = call("GET", "/window-layout/memory/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":{"profileId":")" + id + R"(","runId":")" + run +
                        R"(","displayId":"screen","state":"maximized","bounds":{"x":0,"y":0,"width":1920,"height":1080},)"
                        R"("normalPosition":{"x":10,"y":10,"width":800,"height":600}}})"
                        "\n");

  const std::string unreadable[] = {
      R"({"profileId":")" + other + R"(","runId":")" + run + R"(","state":"normal"})",
      R"({"profileId":")" + id + R"(","runId":"AAAA","state":"normal"})",
      "not json",
  };
  for (const auto& text : unreadable) {
    writeMemory(id, text);
    expectRefused("GET", "/window-layout/memory/" + id, "", 500, "internal_error",
                "本地服务处理失败，请检查可用磁盘和本地数据目录");
  }

  const int64_t before = count("SELECT count(*) FROM audit WHERE action='forget_position'");
  r = call("DELETE", "/window-layout/memory/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"data\":{\"deleted\":true}}\n");
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='forget_position' AND detail='{}' AND entity_id='" + id + "'"),
            before + 1);
  r = call("GET", "/window-layout/memory/" + id);
  EXPECT_EQ(r.body, "{\"data\":null}\n");
}

}  // namespace
}  // namespace halvestra::testing
