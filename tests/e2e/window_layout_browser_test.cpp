// The window layout routes of the real agent on a private X display: displays, the routes'
// refusals for a profile that does not run, the arrangement preferences and the remembered
// placements as stored rows; and, with Debian's Chromium started and stopped through the agent,
// placements remembered in one run and applied in the next, and an agent killed in the middle of
// an arrangement.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_helpers.h"
#include "tests/support/shell.h"
#include "tests/support/x_display.h"

namespace halvestra::testing {
namespace {

using namespace std::chrono_literals;

// Member order matters: rectangles are built by position, so Rect{100, 80, 900, 640} is x, y,
// width, height. The defaulted comparison asks for all four to be equal, with no tolerance of a
// pixel.
struct Rect {
  int64_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
  // Compact text with a fixed member order and no spaces. It serves as a request body and also as
  // the expected bytes of a reply, so a changed order or an added space would break the string
  // comparisons in the tests.
  std::string json() const {
    return R"({"x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) + R"(,"width":)" + std::to_string(width) +
           R"(,"height":)" + std::to_string(height) + "}";
  }
};
// Found by gtest through the namespace of Rect, so a failed comparison prints readable JSON
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Rect& r) { return os << r.json(); }

// The text of the data member of a success reply.
std::string dataOf(const HttpResponse& r) {
  // The tail takes the closing brace of the reply object and its newline, which leaves the
  // member's own text untouched for byte comparison.
  const std::string head = "{\"data\":", tail = "}\n";
  EXPECT_TRUE(r.status == 200 && r.body.starts_with(head) && r.body.ends_with(tail)) << r.status << " " << r.body;
  // The EXPECT above records a failure but does not return, so the shape is tested again: without
  // this the subtraction of the two lengths could wrap around on a short body.
  if (!r.body.starts_with(head) || !r.body.ends_with(tail)) return "";
  return r.body.substr(head.size(), r.body.size() - head.size() - tail.size());
}

// Replaces every occurrence and resumes behind the inserted text, so a replacement that contains
// the pattern does not loop: turning "x":100 into "x":1100 happens once. The pattern must not be
// empty, as an empty one is found at every position.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Waits (bounded) until the process is gone.
bool gone(int64_t pid, std::chrono::seconds limit = 15s) {
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so the
  // loop ends only once the process has been reaped as well. The pid must be positive, because 0
  // would address the caller's own process group; the callers assert that first.
  for (const auto until = std::chrono::steady_clock::now() + limit; ::kill(static_cast<pid_t>(pid), 0) == 0;
       std::this_thread::sleep_for(20ms)) {
    if (std::chrono::steady_clock::now() > until) return false;
  }
  return true;
}

// All tests of the suite share one X display, so a window or a suspended window manager left
// behind by one test would be met by the next. The tests compare what the agent's routes answer
// with what X tools and the database show independently.
class WindowLayoutRoutes : public RestartableAgentTest {
 protected:
  static inline std::unique_ptr<XDisplay> x;
  // gtest calls this before it constructs the first fixture object, whose constructor already
  // dereferences the display.
  static void SetUpTestSuite() { x = XDisplay::start({}); }
  static void TearDownTestSuite() { x.reset(); }

  // Done in the constructor because gtest runs it before SetUp, and appended so that entries
  // already in the list stay.
  WindowLayoutRoutes() { agentEnv.push_back({"DISPLAY", x->display()}); }

  // The assignment in front of the command sets DISPLAY for that tool alone, leaving the test
  // process's environment as it is. Error output is dropped so that it cannot mix with the text
  // being parsed.
  std::string onDisplay(const std::string& tool) const { return "DISPLAY=" + x->display() + " " + tool + " 2>/dev/null"; }

  // The window's rectangle as xwininfo reports it.
  Rect xwininfo(const std::string& window) const {
    const std::string out = shellOutput(onDisplay("xwininfo -id " + window));
    // Reads the number behind a label; atoll skips the blanks and stops at the line's end. A
    // missing label gives -1, so a window that has vanished matches no expected rectangle and also
    // fails the width test in windowOf.
    auto field = [&](const std::string& name) -> int64_t {
      const size_t at = out.find(name);
      return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + name.size());
    };
    // The absolute values count from the root window. They stay comparable with the routes' screen
    // coordinates even when the window manager has put the window inside a frame of its own.
    return {field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:")};
  }

  // The browser's main window as an outside program finds it: a client of the window manager
  // whose _NET_WM_PID is the pid and which is at least 640 wide; "" when none shows up in time.
  std::string windowOf(int64_t pid) const {
    // The pause is the loop's step expression, so the continue below also waits 100 ms before the
    // next look.
    for (const auto until = std::chrono::steady_clock::now() + kEventBound; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms)) {
      const std::string list = shellOutput(onDisplay("xprop -root _NET_CLIENT_LIST"));
      // xprop prints the ids behind a '#', separated by commas. Without a '#' the property is not
      // there yet, and the search goes on until the deadline.
      const size_t hash = list.find('#');
      if (hash == std::string::npos) continue;
      std::istringstream ids(replaced(list.substr(hash + 1), ",", " "));
      for (std::string id; ids >> id;) {
        const std::string owner = shellOutput(onDisplay("xprop -id " + id + " _NET_WM_PID"));
        const size_t eq = owner.find("= ");
        // The pid begins two characters after the position of "= ". The width is asked last, so
        // xwininfo runs only for windows of the right process; it passes over small secondary
        // windows of the same browser.
        if (eq != std::string::npos && std::atoll(owner.c_str() + eq + 2) == pid && xwininfo(id).width >= 640) return id;
      }
    }
    return "";
  }

  // Starts the profile's browser through the agent; its pid.
  int64_t startRun(const std::string& id) {
    // ASSERT macros need a void function, so a failure is only recorded here and a missing or
    // non-numeric pid becomes 0. Callers stop on that with ASSERT_GT before using the pid.
    HttpResponse r = call("POST", "/profiles/" + id + "/start");
    EXPECT_EQ(r.status, 200) << r.body;
    const json::Value data = replyData(r);
    const json::Value* pid = data.find("pid");
    return pid && pid->isNumber() ? pid->asInt64().value_or(0) : 0;
  }

  // The default suits the tests that never start a browser; the test that does start one asks for
  // "chrome". Each profile is named "w", so tests tell them apart by id only.
  std::string createProfile(const std::string& browser = "chromium") {
    HttpResponse r = call("POST", "/profiles", R"({"name":"w","browser":")" + browser + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    return memberText(replyData(r), "id");
  }

  // Writes the row behind the agent's back. The PUT route refuses a profile that is not running,
  // and this way the column can also hold text that is no valid placement.
  void writeMemory(const std::string& profileId, const std::string& placement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(databasePath().c_str(), &db), SQLITE_OK);
    // The running agent uses the same database, so wait up to five seconds for its lock instead of
    // failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT OR REPLACE INTO profile_window_memory(profile_id,placement_json,updated_at) "
                                 "VALUES(?,?,'2026-01-01T00:00:00Z')",
                                 -1, &st, nullptr),
              SQLITE_OK);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text, and -1 lets it measure the
    // length up to the terminating zero.
    sqlite3_bind_text(st, 1, profileId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, placement.c_str(), -1, SQLITE_TRANSIENT);
    // EXPECT rather than ASSERT, so that the statement and the connection are still released when
    // the insert fails. The statement goes first, because sqlite3_close refuses a connection with
    // an open statement.
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
};

TEST_F(WindowLayoutRoutes, DisplaysAndTheWindowSystemMissing) {
  HttpResponse r = call("GET", "/window-layout/displays");
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole body is compared, including member order and the final newline. The work area equals
  // the bounds because nothing on this display reserves an edge.
  EXPECT_EQ(r.body,
            R"({"data":[{"id":"screen","primary":true,"bounds":{"x":0,"y":0,"width":1920,"height":1080},)"
            R"("workArea":{"x":0,"y":0,"width":1920,"height":1080}}]})"
            "\n");

  // Without a display the agent still starts; every window route then refuses.
  stop();
  // Assigned rather than appended, so the constructor's DISPLAY entry is gone. A running process
  // keeps the environment it was given, hence the stop before and the start after.
  agentEnv = {{"DISPLAY", std::nullopt}};
  start();
  expectRefused("GET", "/window-layout/displays", "", 409, "conflict", "Windows DPI 接口不可用，无法枚举显示器");
  // The stamp "x" matches no stored one, yet the refusal is about the window system, so that check
  // comes before the stamp comparison.
  expectRefused("PUT", "/window-layout/preferences",
              R"({"mode":"grid","displayId":"screen","diagonalStep":48,"order":"list","shortcutsEnabled":false,)"
              R"("autoShortcut":"Control+Alt+J","savedShortcut":"Control+Alt+K","updatedAt":"x"})",
              409, "conflict", "Windows DPI 接口不可用，无法枚举显示器");
}

TEST_F(WindowLayoutRoutes, RefusalsForAProfileThatDoesNotRun) {
  const std::string id = createProfile();
  // The profile is never started, so a case that gets any other answer than "not running" shows
  // which check comes earlier: field names, value ranges, repeated ids and the target display are
  // all judged before the run is looked up.
  struct Case {
    std::string method, path, body;
    int status;
    std::string code, message;
  };
  const std::string grid = "/window-layout/grid";
  // The move cases sit on the limits: width 639 is too small, while 640 passes. At x 1281 the
  // right edge is 1281 + 640 = 1921, one pixel beyond 1920; at x 0 the same size gets as far as
  // the run check. For the grid, a null diagonalStep and an empty order count as not given, but 10
  // lies below the range 16–96.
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
  // Nothing has been saved yet, so these are the defaults. They already carry a stamp, which the
  // first write has to name.
  EXPECT_EQ(memberText(first, "mode"), "grid");
  EXPECT_EQ(memberText(first, "autoShortcut"), "Control+Alt+J");
  std::string stamp = memberText(first, "updatedAt");

  auto body = [](const std::string& members, const std::string& stamp) {
    return R"({"mode":"auto","displayId":"","diagonalStep":48,"order":"list","shortcutsEnabled":true,)"
           R"("autoShortcut":"Control+Alt+J","savedShortcut":"Control+Alt+Shift+J",)" +
           members + R"("updatedAt":")" + stamp + "\"}";
  };
  const std::string valid = body("", stamp);
  // Changes the first match only. A pattern that does not occur makes std::string::replace throw,
  // so a mistyped one fails the test instead of quietly sending the valid body.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = valid;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Each entry spoils one value of an otherwise acceptable body. 15 and 97 lie just outside 16–96,
  // and one shortcut repeats autoShortcut. The 129-character display id names no display either,
  // but gets 400 and not the 409 of an unknown one, so the form is checked first; likewise an
  // empty stamp is invalid, not outdated.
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
  // The stamp is the current one here, so only the unknown display can be the reason for the
  // refusal.
  expectRefused("PUT", "/window-layout/preferences", replace(R"("displayId":"")", R"("displayId":"gone")"), 409,
              "conflict", "目标显示器已断开或不可用，请重新选择");
  expectRefused("PUT", "/window-layout/preferences", body("", "2020-01-01T00:00:00Z"), 409, "conflict",
              "窗口排列偏好已变化，请重新打开后重试");

  // Two writes in a row, each naming the stamp the one before returned.
  r = call("PUT", "/window-layout/preferences", replace(R"("displayId":"")", R"("displayId":"screen")"));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string second = memberText(replyData(r), "updatedAt");
  // Stamps are compared as text. Even two writes close together must give a strictly greater one,
  // or a client holding the older stamp could overwrite the newer preferences unnoticed.
  EXPECT_GT(second, stamp);
  r = call("PUT", "/window-layout/preferences", body("", second));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_GT(memberText(replyData(r), "updatedAt"), second);
  // This body still names the very first stamp, now two writes old.
  expectRefused("PUT", "/window-layout/preferences", valid, 409, "conflict", "窗口排列偏好已变化，请重新打开后重试");
  // The detail holds the preferences without updatedAt. Exactly one row matches: the write before
  // it had displayId "screen", and the refused ones must not have left a row.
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
  // A known profile with nothing remembered answers null with 200, whereas a well-formed id of no
  // profile gives 404 and a malformed one 400. DELETE differs: with nothing to forget it answers
  // 404.
  HttpResponse r = call("GET", "/window-layout/memory/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"data\":null}\n");
  expectRefused("GET", "/window-layout/memory/" + std::string(32, 'f'), "", 404, "not_found", "记录不存在");
  expectRefused("GET", "/window-layout/memory/bad", "", 400, "invalid_input", "环境 ID 无效");
  expectRefused("DELETE", "/window-layout/memory/" + id, "", 404, "not_found", "记录不存在");
  expectRefused("DELETE", "/window-layout/memory/bad", "", 400, "invalid_input", "环境 ID 无效");
  expectRefused("PUT", "/window-layout/memory/" + id, "", 409, "conflict", "环境不在运行中，请刷新后重试");

  const std::string run(32, 'a');
  // The member "extra" is unknown to the agent. The reply expected below lacks it, so the stored
  // text is parsed and written anew, not passed through.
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

  // All are stored under this profile's own key: one names the other profile inside, one has a
  // malformed run id and one is not JSON. Each must be reported as an error and not pass for
  // "nothing remembered".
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
  // The row still holds "not json" from the last round of the loop, so forgetting has to work
  // without reading the placement.
  r = call("DELETE", "/window-layout/memory/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"data\":{\"deleted\":true}}\n");
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='forget_position' AND detail='{}' AND entity_id='" + id + "'"),
            before + 1);
  r = call("GET", "/window-layout/memory/" + id);
  EXPECT_EQ(r.body, "{\"data\":null}\n");
}

// Placements remembered in one run of a real browser are applied in its next run; two browsers
// are arranged side by side; an agent killed while an arrangement waits on a stopped window
// manager leaves its one audit row, no browser, and the remembered placement and the preferences
// as they were.
TEST_F(WindowLayoutRoutes, PlacementsAcrossRunsAndAnAgentKilledDuringAnArrangement) {
  const std::string a = createProfile("chrome");
  int64_t pid = startRun(a);
  ASSERT_GT(pid, 0);
  std::string window = windowOf(pid);
  ASSERT_FALSE(window.empty()) << "no browser window";
  const std::string owned = "/window-layout/owned/" + a;
  // Lies well inside the work area, with edges at 100 + 900 = 1000 and 80 + 640 = 720. It differs
  // from the maximized rectangle and from the grid cells used later, so the states cannot be
  // mistaken for each other.
  const Rect normal{100, 80, 900, 640};
  const Rect workArea{0, 0, 1920, 1080};
  HttpResponse r = call("POST", owned + "/move", R"({"displayId":"screen","bounds":)" + normal.json() + "}");
  EXPECT_EQ(dataOf(r), normal.json());
  // The reply is only the agent's word; xwininfo asks the X server itself.
  EXPECT_EQ(xwininfo(window), normal);

  // The first run's window normal (remembered), maximized and minimized.
  const std::string asNormal = dataOf(call("PUT", "/window-layout/memory/" + a));
  const std::string firstRun = textMember(asNormal, "runId");
  EXPECT_EQ(count("SELECT count(*) FROM runs WHERE profile_id='" + a + "' AND run_id='" + firstRun + "'"), 1);
  const std::string head = R"({"profileId":")" + a + R"(","runId":")" + firstRun + R"(","displayId":"screen","state":)";
  EXPECT_EQ(asNormal, head + R"("normal","bounds":)" + normal.json() + "}");
  EXPECT_EQ(dataOf(call("POST", owned + "/maximize")), workArea.json());
  const std::string asMaximized = dataOf(call("GET", owned));
  EXPECT_EQ(asMaximized, head + R"("maximized","bounds":)" + workArea.json() + R"(,"normalPosition":)" + normal.json() + "}");
  // The window was maximized just before, yet the reply gives its normal rectangle. That it should
  // come back maximized is kept apart, as restoreToMaximized in the placement read next.
  EXPECT_EQ(dataOf(call("POST", owned + "/minimize")), normal.json());
  const std::string asMinimized = dataOf(call("GET", owned));
  EXPECT_EQ(asMinimized, head + R"("minimized","bounds":)" + normal.json() + R"(,"restoreToMaximized":true})");

  // In the same run the placement's own checks come first, then the run must be a later one.
  expectRefused("POST", owned + "/restore", replaced(asNormal, R"("x":100)", R"("x":1100)"), 409, "conflict",
                "原窗口位置已超出目标显示器可用区域");
  // The unchanged placement passes the position check but carries the id of the run still in
  // progress.
  expectRefused("POST", owned + "/restore", asNormal, 409, "conflict", "环境尚未完成新一轮启动，请刷新后重试");

  ASSERT_EQ(call("POST", "/profiles/" + a + "/stop").status, 200);
  // The old browser must have exited before the same profile starts again, so that the window
  // found next belongs to the new run.
  ASSERT_TRUE(gone(pid));
  pid = startRun(a);
  ASSERT_GT(pid, 0);
  window = windowOf(pid);
  ASSERT_FALSE(window.empty()) << "no browser window in the second run";
  const std::string secondRun = textMember(dataOf(call("GET", owned)), "runId");
  ASSERT_NE(secondRun, firstRun);
  // Thirty-two b's form a valid run id that belongs to no recorded run, so there is no properly
  // ended run to restore from.
  expectRefused("POST", owned + "/restore", replaced(asNormal, firstRun, std::string(32, 'b')), 409, "conflict",
                "原浏览器运行记录尚未正常结束，请核对状态");

  // Each placement of the ended run applies to the new one: the window reads back as it was.
  struct Applied {
    std::string placement;
    std::optional<Rect> seen;  // what xwininfo reports, for a window that is not iconic
  };
  // The order leaves the window minimized at the end, which the grid arrangement further down
  // relies on.
  const Applied applied[] = {{asNormal, normal}, {asMaximized, workArea}, {asMinimized, std::nullopt}};
  const int64_t rows = count("SELECT count(*) FROM audit WHERE action='restore_position'");
  for (const auto& c : applied) {
    SCOPED_TRACE(c.placement);
    r = call("POST", owned + "/restore", c.placement);
    EXPECT_EQ(r.status, 200) << r.body;
    // Only the run id may differ: the window now belongs to the second run, everything else must
    // read back as it was sent.
    EXPECT_EQ(dataOf(call("GET", owned)), replaced(c.placement, firstRun, secondRun));
    if (c.seen) {
      EXPECT_EQ(xwininfo(window), *c.seen);
    }
    // The audit detail is the placement as sent, still with the first run's id. The three texts
    // differ, so each finds only its own row.
    EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='restore_position' AND entity_id='" + a + "' AND detail='" +
                    c.placement + "'"),
              1);
  }
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='restore_position'"), rows + 3);

  // Preferences and a remembered placement, then a second browser and an arrangement of both that
  // the stopped window manager holds up.
  const std::string stamp = textMember(call("GET", "/window-layout/preferences").body, "updatedAt");
  // The mode differs from the default "grid", so defaults coming back after the kill would be
  // noticed.
  r = call("PUT", "/window-layout/preferences",
           R"({"mode":"diagonal","displayId":"screen","diagonalStep":32,"order":"reverse","shortcutsEnabled":true,)"
           R"("autoShortcut":"Control+Alt+1","savedShortcut":"Control+Alt+2","updatedAt":")" +
               stamp + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  // Whole replies are kept, stamp included, to be compared byte for byte after the restart.
  const std::string preferences = r.body;
  const std::string remembered = call("GET", "/window-layout/memory/" + a).body;
  EXPECT_EQ(remembered, "{\"data\":" + asNormal + "}\n");
  const std::string b = createProfile("chrome");
  const int64_t other = startRun(b);
  ASSERT_GT(other, 0);
  const std::string otherWindow = windowOf(other);
  ASSERT_FALSE(otherWindow.empty());
  // Both side by side, the minimized one brought back first.
  const std::string both = R"({"profileIds":[")" + a + R"(",")" + b + R"("]})";
  r = call("POST", "/window-layout/grid", both);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("moved":2,"failed":0)"), std::string::npos) << r.body;
  // Two windows share the width, 1920 / 2 = 960 each at full height, in the order of the ids sent.
  EXPECT_EQ(xwininfo(window), (Rect{0, 0, 960, 1080}));
  EXPECT_EQ(xwininfo(otherWindow), (Rect{960, 0, 960, 1080}));

  const pid_t wm = x->windowManagerPid();
  // A stopped window manager keeps its connection but answers nothing, so a move that needs it
  // stays pending for as long as the test wants.
  ASSERT_EQ(::kill(wm, SIGSTOP), 0);
  // Resumes the window manager on every way out, also when an ASSERT returns early. The display
  // belongs to the whole suite, and it would otherwise stay frozen for the tests that follow.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{wm};
  const int64_t arranged = count("SELECT count(*) FROM audit WHERE action='arrange'");
  // Reversed, so that every window has to move (a window already in its cell needs no window manager).
  const std::string swapped = R"({"profileIds":[")" + a + R"(",")" + b + R"("],"order":"reverse"})";
  // The request blocks until the agent answers or dies, so it runs on its own thread with its own
  // copy of the client, while this thread goes on using the shared one. A broken connection
  // arrives as an exception and becomes -1, which no HTTP status can be.
  auto arranging = std::async(std::launch::async, [client = *http, swapped] {
    try {
      return client.request("POST", "/local/v1/window-layout/grid", jsonType, swapped).status;
    } catch (const std::exception&) {
      return -1;
    }
  });
  // The row is written before the first move, which then waits on the window manager.
  for (const auto until = std::chrono::steady_clock::now() + kEventBound;
       count("SELECT count(*) FROM audit WHERE action='arrange'") == arranged && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms)) {
  }
  // The loop above also ends silently at its time limit, so this is what proves that the
  // arrangement has begun before the agent is killed.
  ASSERT_EQ(count("SELECT count(*) FROM audit WHERE action='arrange'"), arranged + 1);
  // Reads are answered meanwhile.
  EXPECT_EQ(http->request("GET", "/local/v1/profiles/" + b, {}, {}, 1s).status, 200);
  // SIGKILL cannot be caught, so the agent gets no chance to tidy up: what is found after the
  // restart had been written before this moment.
  agent->sendSignal(SIGKILL);
  ASSERT_TRUE(agent->waitExit());
  // A real status here would mean that the arrangement had ended before the kill, and the checks
  // below would prove nothing about an interrupted one.
  EXPECT_EQ(arranging.get(), -1) << "the arrangement was answered before the agent was killed";
  EXPECT_TRUE(gone(pid)) << "the job ends the browser with the agent";
  EXPECT_TRUE(gone(other));

  start();
  // The new agent must neither drop the interrupted arrangement's row nor carry the arrangement
  // out again.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='arrange'"), arranged + 1);
  EXPECT_EQ(call("GET", "/window-layout/memory/" + a).body, remembered);
  EXPECT_EQ(call("GET", "/window-layout/preferences").body, preferences);
  // No stop request was sent for either run, so the restarted agent itself has to recognise that
  // they ended with the old one.
  for (const auto& id : {a, b}) EXPECT_EQ(textMember(call("GET", "/profiles/" + id).body, "status"), "stopped");
  expectRefused("GET", owned, "", 409, "conflict", "环境不在运行中，请刷新后重试");
}

}  // namespace
}  // namespace halvestra::testing
