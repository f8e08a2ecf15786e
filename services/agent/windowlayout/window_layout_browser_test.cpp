// The window layout against real Chromium windows on a private X display with openbox: two
// monitors (the primary one with a dock along its bottom), three browsers started once and
// registered as running entries of the manager, and the window checked from outside with
// xwininfo.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "browsers/owned_process.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "internal/platform/job.h"
#include "internal/platform/window_manager.h"
#include "runtime/manager.h"
#include "runtime/manager_test_support.h"
#include "tests/support/build_paths.h"
#include "windowlayout/window_layout_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/shell.h"
#include "tests/support/x_display.h"
#include "windowlayout/owned_window.h"
#include "windowlayout/window_records.h"
#include "windowlayout/window_store.h"

// X11 last: its macros would otherwise rename names in the headers above (and Status below).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#undef Status


namespace halvestra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::shellOutput;

// Prefers the text of the API error, which is what the cases compare. Any other error gives its
// own message, so an unexpected failure still shows up readably in the test output.
std::string message(const Error& e) {
  const apiError* a = findApiError(e);
  return a != nullptr ? a->Message : e.message();
}
// An error without an API error inside counts as 500, so it cannot pass for an expected 400 or
// 409.
int status(const Error& e) {
  const apiError* a = findApiError(e);
  return a != nullptr ? a->Status : 500;
}

// The window's rectangle as xwininfo reports it.
WindowRect xwininfo(unsigned long window) {
  std::string out = shellOutput("xwininfo -id " + std::to_string(window));
  // Takes the number after the first occurrence of the label; atoll skips the blanks between them.
  // A missing label gives -1, so a window that is gone yields a rectangle that matches no expected
  // one.
  auto field = [&](const std::string& name) -> int64_t {
    size_t at = out.find(name);
    return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + name.size());
  };
  return {field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:")};
}

// One browser process with the identity it has in the manager. The process stays the same for the
// whole suite, while runId can be replaced to let it pose as a later run.
struct Browser {
  // Started inside a job like a launch starts it; the waiter retires the record.
  std::shared_ptr<ownedProcess> process;
  // Has to be joined before the last reference goes: destroying a thread that is still joinable
  // ends the program.
  std::shared_ptr<std::thread> waiter;
  pid_t pid = -1;
  std::string profileId;
  std::string runId;
  std::string startedAt;
  // Stays 0 until a window has been found, which SetUp reads as a failed start.
  unsigned long window = 0;
};

// The display, store, manager and browsers are static and shared by the tests, because starting
// them is slow. Window positions, audit rows and run ids therefore carry over from test to test,
// so the tests place a window first or compare audit counts with a count taken beforehand.
class WindowLayoutX : public ::testing::Test {
 protected:
  static inline std::unique_ptr<testing::XDisplay> x;
  static inline std::unique_ptr<testing::TempDir> root;
  static inline std::unique_ptr<testing::TempDir> home;
  static inline std::unique_ptr<Store> store;
  static inline std::unique_ptr<Manager> manager;
  static inline Display* dpy = nullptr;
  static inline Window dock = 0;
  static inline std::vector<Browser> browsers;

  static void SetUpTestSuite() {
    platform::setJobHelperPath(testing::jobHelperProgram());
    // Wide enough for both monitors side by side, 1920 + 1280 = 3200, and as high as the taller
    // one.
    x = testing::XDisplay::start({.width = 3200, .height = 1080});
    ::setenv("DISPLAY", x->display().c_str(), 1);
    // Chromium names its window class after this variable; the agent's launch removes it.
    ::unsetenv("CHROME_DESKTOP");
    // Needs DISPLAY to be set already, since xrandr finds the server through it. The monitors come
    // before the dock, which is laid out for the primary one.
    setMonitors(true);
    // The test's own connection, used to build windows and read properties without going through
    // the agent.
    dpy = XOpenDisplay(x->display().c_str());
    ASSERT_NE(dpy, nullptr);
    makeDock();
    platform::startWindowSystem();

    root = std::make_unique<testing::TempDir>();
    home = std::make_unique<testing::TempDir>();
    ::setenv("HOME", home->path().c_str(), 1);
    auto s = openStoreWithHooks(root->path());
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
    manager = std::make_unique<Manager>(*store, root->path());
    // The three are started before any window is awaited, so they load side by side.
    for (int i = 0; i < 3; ++i) browsers.push_back(startBrowser(i));
    // The assignment inside the assertion stores the window id, which the later tests use to check
    // positions from outside.
    for (auto& b : browsers) ASSERT_NE(b.window = waitForWindow(b.pid), 0u) << "no Chromium window";
  }

  // Takes things down against the order of use: running entries, browsers, the agent's window
  // system, the test's connection, the manager, the store it was built on, and the X server last.
  static void TearDownTestSuite() {
    {
      // removeRunLocked expects the caller to hold the manager's mutex. The scope ends the lock
      // before the joins below, which can take a while.
      std::lock_guard lock(manager->mu);
      for (const auto& b : browsers) ManagerTesting::removeRunLocked(*manager, b.profileId);
    }
    for (auto& b : browsers) {
      // Ending the process lets the wait in the waiter thread return; joining first would block
      // for as long as the browser lives. Both pointers are null for a browser that failed to
      // start.
      if (b.process) b.process->terminate();
      if (b.waiter) b.waiter->join();
    }
    browsers.clear();
    platform::stopWindowSystem();
    if (dpy != nullptr) XCloseDisplay(dpy);
    dpy = nullptr;
    manager.reset();
    store.reset();
    x.reset();
  }

  void SetUp() override {
    // The size is tested first, so browsers[0] is not read from an empty list.
    if (browsers.size() != 3 || browsers[0].window == 0) GTEST_SKIP() << "browsers did not start";
  }

  // The primary monitor "PB" at the origin and "PA" beside it (names sort the other way).
  static void setMonitors(bool withPrimary) {
    // Clears both monitors so that the function can be called repeatedly. The output is dropped
    // because at the first call there is nothing to delete.
    shellOutput("xrandr --delmonitor PA >/dev/null 2>&1; xrandr --delmonitor PB >/dev/null 2>&1");
    // A leading asterisk makes the monitor primary for xrandr; the quotes keep the shell from
    // expanding it as a pattern.
    std::string pb = withPrimary ? "'*PB'" : "PB";
    // The geometry is pixels/millimetres for width and height, then the offset. PB covers 1920 x
    // 1080 at the origin and PA 1280 x 1024 from x = 1920. PA is created only if PB was.
    shellOutput("xrandr --setmonitor " + pb + " 1920/508x1080/286+0+0 screen && xrandr --setmonitor PA 1280/338x1024/270+1920+0 none");
  }

  // A dock along the bottom of the primary monitor: the work area ends 40 pixels higher.
  static void makeDock() {
    dock = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 1040, 1920, 40, 0, 0, 0);
    Atom type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
    Atom dockType = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DOCK", False);
    // The type is set before the window is mapped, so the window manager sees a dock when it first
    // handles it and does not treat it as an ordinary window.
    XChangeProperty(dpy, dock, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&dockType), 1);
    // The fourth value reserves 40 pixels at the bottom edge and the last two limit that to x 0
    // through 1919, so PA keeps its full height. Xlib takes 32-bit format properties as an array
    // of long, which is why the element type is not a 32-bit one.
    long strut[12] = {0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 1919};
    XChangeProperty(dpy, dock, XInternAtom(dpy, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(strut), 12);
    XMapWindow(dpy, dock);
    // Requests are buffered; this sends them and waits until the server has handled them.
    XSync(dpy, False);
  }

  // Saves a profile, starts Chromium for it and registers the run. If the start fails, the
  // returned record has no process or waiter and pid -1, and it is not registered.
  static Browser startBrowser(int i) {
    Browser b;
    ProfileInput in;
    in.name = "w" + std::to_string(i);
    in.browser = "chromium";
    auto p = saveProfile(*store, "", in);
    EXPECT_TRUE(p) << p.error().message();
    b.profileId = p ? p->id : "";
    b.runId = newID();
    // Separate data directories keep the browsers separate processes. With a shared one, a second
    // Chromium would hand its request to the first and exit.
    std::string dir = root->path() + "/ud" + std::to_string(i);
    std::vector<std::string> args = {"--user-data-dir=" + dir, "--no-first-run", "--no-default-browser-check",
                                     "--disable-gpu", "--ozone-platform=x11", "--password-store=basic",
                                     "--window-position=" + std::to_string(60 + 40 * i) + ",80",
                                     "--window-size=800,600", "about:blank"};
    // Chromium refuses to start as root with its sandbox on, as in many containers.
    if (::geteuid() == 0) args.insert(args.begin(), "--no-sandbox");
    auto started = startOwnedWithHandles("/usr/lib/chromium/chromium", args, {});
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return b;
    b.process = *started;
    // Stamped once the process exists, as the runtime stamps its runs: a stamp taken before a
    // slow exec would name a time before the process began.
    b.startedAt = now();
    b.pid = static_cast<pid_t>(b.process->pid());
    // The thread holds its own reference to the process, so the object outlives the wait whatever
    // happens to the Browser record.
    b.waiter = std::make_shared<std::thread>([p = b.process] { p->wait(); });
    register_(b);
    return b;
  }

  // Adds the browser to the manager's running entries under its current runId. Called again after
  // runId changes, it presents the same process as a new run. The mutex is taken here, so a caller
  // must not hold it.
  static void register_(const Browser& b) {
    std::lock_guard lock(manager->mu);
    runningProfile r;
    r.profileID = b.profileId;
    r.startedAt = b.startedAt;
    r.runID = b.runId;
    r.process = b.process;
    ManagerTesting::addRunLocked(*manager, b.profileId, std::move(r));
  }

  // The browser's main window, found from outside the agent by its pid.
  static unsigned long waitForWindow(pid_t pid) {
    Atom list = XInternAtom(dpy, "_NET_CLIENT_LIST", False);
    Atom wmPid = XInternAtom(dpy, "_NET_WM_PID", False);
    for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), list, 0, 1024, False, XA_WINDOW, &type, &format, &count,
                             &after, &data) != Success) {
        // The pause sits in the loop header, so this retry waits 100 ms too.
        continue;
      }
      // Without the property, data is null and count is 0, which gives an empty list and another
      // round.
      std::vector<Window> ws(reinterpret_cast<Window*>(data), reinterpret_cast<Window*>(data) + count);
      if (data != nullptr) XFree(data);
      for (Window w : ws) {
        unsigned char* p = nullptr;
        if (XGetWindowProperty(dpy, w, wmPid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &p) ==
                Success &&
            p != nullptr) {
          // Xlib hands 32-bit format values back as long, so the pid is read through that type.
          long got = *reinterpret_cast<long*>(p);
          XFree(p);
          // The width test passes over small helper windows of the same process; the browsers are
          // started 800 wide. A window that vanished meanwhile reports -1 and is passed over as
          // well.
          if (got == pid && xwininfo(w).Width >= 640) return w;
        }
      }
    }
    return 0;
  }

  int64_t audits(const std::string& action) {
    return store->withConnection([&](Database& db) -> int64_t {
      const SqlValue args[] = {action};
      auto r = db.queryRow("SELECT count(*) FROM audit WHERE action=?", args);
      // A failed query gives -1, which differs from any real count, so it cannot be mistaken for
      // "no rows".
      return r && *r ? intOf((**r)[0]) : -1;
    });
  }
  std::string lastDetail(const std::string& action) {
    return store->withConnection([&](Database& db) -> std::string {
      const SqlValue args[] = {action};
      // The highest id is the latest row, so this must be read before another action of the same
      // kind is audited.
      auto r = db.queryRow("SELECT detail FROM audit WHERE action=? ORDER BY id DESC LIMIT 1", args);
      return r && *r ? textOf((**r)[0]) : "";
    });
  }

  // Puts a browser's window normal at the rectangle.
  void place(const Browser& b, const WindowRect& r) {
    // The rectangle must lie in PB's work area and be at least 640 x 480, or the move is refused.
    // A failed assertion leaves only this helper; the calling test goes on.
    auto moved = WindowLayoutService(*manager).moveCurrentWindow(b.profileId, "PB", r);
    ASSERT_TRUE(moved) << message(moved.error());
  }

  static WindowDisplay display(const std::string& id) {
    auto ds = listWindowDisplays();
    for (const auto& d : ds.value_or(std::vector<WindowDisplay>{})) {
      if (d.ID == id) return d;
    }
    // An unknown display gives an empty record, whose work area then fails the caller's
    // comparison.
    return {};
  }
};

TEST_F(WindowLayoutX, DisplaysPrimaryFirstWithWorkAreas) {
  auto ds = listWindowDisplays();
  ASSERT_TRUE(ds) << message(ds.error());
  ASSERT_EQ(ds->size(), 2u);
  // PB comes first because it is primary, although PA sorts before it by name.
  EXPECT_EQ((*ds)[0].ID, "PB");
  EXPECT_TRUE((*ds)[0].Primary);
  EXPECT_EQ((*ds)[0].Bounds, (WindowRect{0, 0, 1920, 1080}));
  // The dock takes 40 of the 1080 pixels here; the work area of PA below stays at its full 1024.
  EXPECT_EQ((*ds)[0].WorkArea, (WindowRect{0, 0, 1920, 1040}));
  EXPECT_EQ((*ds)[1].ID, "PA");
  EXPECT_FALSE((*ds)[1].Primary);
  EXPECT_EQ((*ds)[1].WorkArea, (WindowRect{1920, 0, 1280, 1024}));
  EXPECT_EQ(json::write(json::toValue((*ds)[1])),
            R"({"id":"PA","primary":false,"bounds":{"x":1920,"y":0,"width":1280,"height":1024},)"
            R"("workArea":{"x":1920,"y":0,"width":1280,"height":1024}})");

  // Without a primary flag the monitor at the origin is the primary one; a removed monitor is
  // gone at the next call.
  setMonitors(false);
  ds = listWindowDisplays();
  ASSERT_TRUE(ds);
  EXPECT_EQ((*ds)[0].ID, "PB");
  EXPECT_TRUE((*ds)[0].Primary);
  shellOutput("xrandr --delmonitor PA");
  ds = listWindowDisplays();
  ASSERT_TRUE(ds);
  EXPECT_EQ(ds->size(), 1u);
  setMonitors(true);
  // The window manager publishes the work area of the new layout a moment after the monitors
  // change; until then the re-added monitor has no work area and is left out.
  size_t count = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    ds = listWindowDisplays();
    count = ds ? ds->size() : 0;
    if (count == 2) break;
  }
  EXPECT_EQ(count, 2u);
}

TEST_F(WindowLayoutX, CaptureReadsTheRunsOwnWindowOnly) {
  const Browser& b = browsers[0];
  place(b, {100, 100, 900, 700});
  // A larger window of another process with the browser's class and the browser's pid written
  // into it is never taken for the browser's.
  Window forged = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 20, 20, 1800, 1000, 0, 0, 0);
  // The casts are needed because XClassHint has non-const members.
  XClassHint hint{const_cast<char*>("chromium-browser"), const_cast<char*>("Chromium-browser")};
  XSetClassHint(dpy, forged, &hint);
  long pid = b.pid;
  XChangeProperty(dpy, forged, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapWindow(dpy, forged);
  XSync(dpy, False);
  // Gives the window manager time to take up the forged window, so that the capture really has two
  // candidates.
  std::this_thread::sleep_for(300ms);

  // Capturing only reads, so the sum of both kinds of rows has to be the same afterwards.
  const int64_t before = audits("move") + audits("remember_position");
  auto p = WindowLayoutService(*manager).captureWindowPlacement(b.profileId);
  ASSERT_TRUE(p) << message(p.error());
  EXPECT_EQ(p->RunID, b.runId);
  EXPECT_EQ(p->State, "normal");
  EXPECT_EQ(p->DisplayID, "PB");
  EXPECT_EQ(p->Bounds, (WindowRect{100, 100, 900, 700}));
  // Compares the agent's answer with an independent reading from outside.
  EXPECT_EQ(p->Bounds, xwininfo(b.window));
  EXPECT_EQ(audits("move") + audits("remember_position"), before);
  // Removed here, so that later tests do not meet a second window with this pid.
  XDestroyWindow(dpy, forged);
  XSync(dpy, False);

  // Straddling both monitors (the window manager moves it; the agent would refuse to).
  shellOutput("wmctrl -i -r " + std::to_string(b.window) + " -e 0,1500,100,900,700");
  // The window manager acts on the request later, so the test waits for the new position. With x =
  // 1500 and a width of 900 the window ends at 2400, past the monitor border at 1920.
  for (auto until = Clock::now() + 5s; Clock::now() < until && xwininfo(b.window).X != 1500;) {
    std::this_thread::sleep_for(50ms);
  }
  auto straddling = WindowLayoutService(*manager).captureWindowPlacement(b.profileId);
  ASSERT_FALSE(straddling);
  EXPECT_EQ(message(straddling.error()), "窗口不在单个显示器可用区域内，暂不能保留原位置");

  // A malformed id is refused as a bad request, while a well-formed id without a run, below, gets
  // the message about the environment not running.
  auto bad = WindowLayoutService(*manager).captureWindowPlacement("NOTANID");
  ASSERT_FALSE(bad);
  EXPECT_EQ(status(bad.error()), 400);
  auto stopped = WindowLayoutService(*manager).captureWindowPlacement(newID());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(message(stopped.error()), "环境不在运行中，请刷新后重试");
}

TEST_F(WindowLayoutX, MoveIsExactAuditedAndRefusedInOrder) {
  const Browser& b = browsers[1];
  const WindowRect target{300, 200, 1000, 640};
  const int64_t before = audits("move");
  auto moved = WindowLayoutService(*manager).moveCurrentWindow(b.profileId, "PB", target);
  ASSERT_TRUE(moved) << message(moved.error());
  EXPECT_EQ(*moved, target);
  EXPECT_EQ(xwininfo(b.window), target);
  EXPECT_EQ(audits("move"), before + 1);
  EXPECT_EQ(lastDetail("move"), R"({"bounds":{"x":300,"y":200,"width":1000,"height":640},"displayId":"PB","runId":")" +
                                    b.runId + R"("})");
  // The window is already at the target: the call succeeds but adds no audit row.
  ASSERT_TRUE(WindowLayoutService(*manager).moveCurrentWindow(b.profileId, "PB", target));
  EXPECT_EQ(audits("move"), before + 1);

  struct Case {
    std::string id, display;
    WindowRect r;
    int status;
    std::string message;
  };
  // A valid id with no running entry. It shows the order of the checks: the display and work area
  // refusals arrive although the run is missing too.
  const std::string stoppedId = newID();
  // The first four rows break the parameters. Then 561 + 480 = 1041 passes the work area of PB by
  // one pixel, and 2561 + 640 = 3201 does the same for PA. The last row fits exactly, 1280 + 640 =
  // 1920 and 560 + 480 = 1040, so the missing run is what remains to refuse it.
  const Case cases[] = {
      {b.profileId, "PB", {0, 0, 639, 480}, 400, "窗口位置参数无效"},
      {b.profileId, "PB", {0, 0, 640, 479}, 400, "窗口位置参数无效"},
      {"x", "PB", {0, 0, 640, 480}, 400, "窗口位置参数无效"},
      {b.profileId, "", {0, 0, 640, 480}, 400, "窗口位置参数无效"},
      {stoppedId, "PC", {0, 0, 640, 480}, 409, "目标显示器已断开或不可用，请重新选择"},
      // Inside the monitor but one pixel below its work area.
      {stoppedId, "PB", {0, 561, 640, 480}, 409, "目标位置超出显示器可用区域"},
      {stoppedId, "PA", {2561, 0, 640, 480}, 409, "目标位置超出显示器可用区域"},
      {stoppedId, "PB", {1280, 560, 640, 480}, 409, "环境不在运行中，请刷新后重试"},
  };
  for (const auto& c : cases) {
    auto r = WindowLayoutService(*manager).moveCurrentWindow(c.id, c.display, c.r);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(status(r.error()), c.status) << c.message;
    EXPECT_EQ(message(r.error()), c.message);
  }
  // None of the refusals has written a row.
  EXPECT_EQ(audits("move"), before + 1);
  // The bottom right corner of PA: 2560 + 640 = 3200 and 544 + 480 = 1024.
  auto onSecond = WindowLayoutService(*manager).moveCurrentWindow(b.profileId, "PA", {2560, 544, 640, 480});
  ASSERT_TRUE(onSecond) << message(onSecond.error());
  EXPECT_EQ(xwininfo(b.window), (WindowRect{2560, 544, 640, 480}));
}

TEST_F(WindowLayoutX, MaximizeMinimizeShowNormalizeOnBothMonitors) {
  const Browser& b = browsers[2];
  struct Case {
    std::string display;
    WindowRect normal;
  };
  // Walks the same window through its states on both monitors, since the restore rectangle and the
  // maximized size depend on the display.
  for (const Case& c : {Case{"PB", {200, 150, 1000, 700}}, Case{"PA", {2000, 100, 900, 640}}}) {
    SCOPED_TRACE(c.display);
    auto moved = WindowLayoutService(*manager).moveCurrentWindow(b.profileId, c.display, c.normal);
    ASSERT_TRUE(moved) << message(moved.error());
    const WindowDisplay d = display(c.display);

    auto maxed = WindowLayoutService(*manager).maximizeCurrentWindow(b.profileId);
    ASSERT_TRUE(maxed) << message(maxed.error());
    auto p = WindowLayoutService(*manager).captureWindowPlacement(b.profileId);
    ASSERT_TRUE(p) << message(p.error());
    EXPECT_EQ(p->State, "maximized");
    EXPECT_EQ(p->DisplayID, c.display);
    // While maximized, the placement still carries the rectangle the window will return to.
    EXPECT_EQ(p->NormalPosition, c.normal);
    EXPECT_EQ(xwininfo(b.window), d.WorkArea);
    int64_t rows = audits("maximize");
    ASSERT_TRUE(WindowLayoutService(*manager).maximizeCurrentWindow(b.profileId));
    // Maximizing a maximized window succeeds without another row; minimizing and restoring below
    // behave alike.
    EXPECT_EQ(audits("maximize"), rows);

    // Minimized from maximized: comes back maximized, with the same restore rectangle.
    auto mini = WindowLayoutService(*manager).minimizeCurrentWindow(b.profileId);
    ASSERT_TRUE(mini) << message(mini.error());
    // The result is the restore rectangle, not the work area the window filled just before.
    EXPECT_EQ(*mini, c.normal);
    p = WindowLayoutService(*manager).captureWindowPlacement(b.profileId);
    ASSERT_TRUE(p) << message(p.error());
    EXPECT_EQ(p->State, "minimized");
    EXPECT_TRUE(p->RestoreToMaximized);
    EXPECT_EQ(p->Bounds, c.normal);
    rows = audits("minimize");
    ASSERT_TRUE(WindowLayoutService(*manager).minimizeCurrentWindow(b.profileId));
    EXPECT_EQ(audits("minimize"), rows);
    // From minimized, only showing the window is accepted. Maximizing and normalizing are both
    // refused, with different messages.
    auto maxFromMin = WindowLayoutService(*manager).maximizeCurrentWindow(b.profileId);
    ASSERT_FALSE(maxFromMin);
    EXPECT_EQ(message(maxFromMin.error()), "最小化窗口暂不能直接最大化，请先还原");
    auto normFromMin = WindowLayoutService(*manager).restoreMaximizedCurrentWindow(b.profileId);
    ASSERT_FALSE(normFromMin);
    EXPECT_EQ(message(normFromMin.error()), "最小化窗口请先还原显示");

    auto shown = WindowLayoutService(*manager).restoreMinimizedCurrentWindow(b.profileId);
    ASSERT_TRUE(shown) << message(shown.error());
    p = WindowLayoutService(*manager).captureWindowPlacement(b.profileId);
    ASSERT_TRUE(p);
    // Showing brings back the state from before the minimize, so a second call is needed to reach
    // the normal rectangle.
    EXPECT_EQ(p->State, "maximized");

    auto normal = WindowLayoutService(*manager).restoreMaximizedCurrentWindow(b.profileId);
    ASSERT_TRUE(normal) << message(normal.error());
    EXPECT_EQ(*normal, c.normal);
    EXPECT_EQ(xwininfo(b.window), c.normal);
    rows = audits("restore_maximized");
    ASSERT_TRUE(WindowLayoutService(*manager).restoreMaximizedCurrentWindow(b.profileId));
    EXPECT_EQ(audits("restore_maximized"), rows);

    // Minimized from normal: shown at the same rectangle.
    mini = WindowLayoutService(*manager).minimizeCurrentWindow(b.profileId);
    ASSERT_TRUE(mini) << message(mini.error());
    shown = WindowLayoutService(*manager).restoreMinimizedCurrentWindow(b.profileId);
    ASSERT_TRUE(shown) << message(shown.error());
    EXPECT_EQ(*shown, c.normal);
    EXPECT_EQ(xwininfo(b.window), c.normal);
  }
}

TEST_F(WindowLayoutX, UserMaximizeKeepsTheRestoreRectangle) {
  const Browser& b = browsers[0];
  place(b, {150, 120, 820, 610});
  // The user maximizes it with the window manager, not through the agent.
  shellOutput("wmctrl -i -r " + std::to_string(b.window) + " -b add,maximized_vert,maximized_horz");
  std::optional<WindowPlacement> p;
  // wmctrl only asks the window manager, so the state is polled for up to 5 seconds. A capture
  // that fails during the change is ignored and tried again.
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    auto got = WindowLayoutService(*manager).captureWindowPlacement(b.profileId);
    if (got && got->State == "maximized") {
      p = *got;
      break;
    }
  }
  ASSERT_TRUE(p);
  // The agent reports the rectangle from before the maximize although it did not do the
  // maximizing.
  EXPECT_EQ(p->NormalPosition, (WindowRect{150, 120, 820, 610}));
  auto normal = WindowLayoutService(*manager).restoreMaximizedCurrentWindow(b.profileId);
  ASSERT_TRUE(normal) << message(normal.error());
  EXPECT_EQ(xwininfo(b.window), (WindowRect{150, 120, 820, 610}));
}

TEST_F(WindowLayoutX, RestoreAppliesARememberedPlacementToTheNextRun) {
  // Not const: the run id is replaced further down.
  Browser& b = browsers[1];
  place(b, {400, 300, 900, 600});
  auto normal = WindowLayoutService(*manager).rememberCurrentWindow(b.profileId);
  ASSERT_TRUE(normal) << message(normal.error());
  auto stored = windowMemory(*store, b.profileId);
  ASSERT_TRUE(stored && *stored);
  // Compared as JSON, which covers the fields that are written out in one step.
  EXPECT_EQ(json::write(json::toValue(**stored)), json::write(json::toValue(*normal)));
  ASSERT_TRUE(WindowLayoutService(*manager).maximizeCurrentWindow(b.profileId));
  // Three placements of this run are collected, normal, maximized and minimized from maximized,
  // and applied to the next run below.
  auto maximized = WindowLayoutService(*manager).captureWindowPlacement(b.profileId);
  ASSERT_TRUE(maximized);
  ASSERT_TRUE(WindowLayoutService(*manager).minimizeCurrentWindow(b.profileId));
  auto minimized = WindowLayoutService(*manager).captureWindowPlacement(b.profileId);
  ASSERT_TRUE(minimized);
  ASSERT_TRUE(minimized->RestoreToMaximized);

  struct Bad {
    std::string id;
    std::function<void(WindowPlacement&)> change;
  };
  // Each change spoils one thing in a valid placement. Two are contradictions rather than bad
  // values: a normal window that claims to restore to maximized, and a normal window whose
  // NormalPosition differs from its Bounds. The last row keeps the placement and passes a bad id.
  const Bad bads[] = {
      {b.profileId, [](WindowPlacement& p) { p.ProfileID = newID(); }},
      {b.profileId, [](WindowPlacement& p) { p.RunID = "ABC"; }},
      {b.profileId, [](WindowPlacement& p) { p.DisplayID = ""; }},
      {b.profileId, [](WindowPlacement& p) { p.DisplayID = std::string(129, 'a'); }},
      {b.profileId, [](WindowPlacement& p) { p.State = "hidden"; }},
      {b.profileId, [](WindowPlacement& p) { p.RestoreToMaximized = true; }},
      {b.profileId, [](WindowPlacement& p) { p.NormalPosition = WindowRect{0, 0, 800, 600}; }},
      {"bad", [](WindowPlacement&) {}},
  };
  for (const auto& c : bads) {
    WindowPlacement p = *normal;
    c.change(p);
    auto r = WindowLayoutService(*manager).restoreWindowPlacement(c.id, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(status(r.error()), 400);
    EXPECT_EQ(message(r.error()), "窗口位置参数无效");
  }
  // State checks come before the run checks.
  WindowPlacement outside = *normal;
  // 1500 + 900 = 2400 lies beyond the 1920 pixels of PB.
  outside.Bounds = {1500, 0, 900, 600};
  auto r = WindowLayoutService(*manager).restoreWindowPlacement(b.profileId, outside);
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "原窗口位置已超出目标显示器可用区域");
  WindowPlacement moved = *maximized;
  // The rectangle was captured on PB, so it does not belong to the display now named.
  moved.DisplayID = "PA";
  r = WindowLayoutService(*manager).restoreWindowPlacement(b.profileId, moved);
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "原最大化窗口不再属于目标显示器");
  // The placement comes from the run that is still registered; restoring is meant for a later run
  // of the profile.
  r = WindowLayoutService(*manager).restoreWindowPlacement(b.profileId, *normal);
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "环境尚未完成新一轮启动，请刷新后重试");

  // The next run of the profile (the same browser stands in for it): the earlier run must have
  // ended in the run history.
  const std::string oldRun = b.runId;
  b.runId = newID();
  register_(b);
  r = WindowLayoutService(*manager).restoreWindowPlacement(b.profileId, *normal);
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "原浏览器运行记录尚未正常结束，请核对状态");
  // Records the old run as ended, with a stop time. Without this row the restore is refused, as
  // just checked.
  ASSERT_TRUE(store->withConnection([&](Database& db) {
    const SqlValue args[] = {oldRun, b.profileId, int64_t{b.pid}, b.startedAt, now()};
    return db.execute("INSERT INTO run_history(run_id,profile_id,pid,started_at,stopped_at) VALUES(?,?,?,?,?)", args);
  }));

  const int64_t rows = audits("restore_position");
  auto applied = WindowLayoutService(*manager).restoreWindowPlacement(b.profileId, *normal);
  ASSERT_TRUE(applied) << message(applied.error());
  EXPECT_EQ(xwininfo(b.window), normal->Bounds);
  EXPECT_EQ(lastDetail("restore_position"), json::write(json::toValue(*normal)));
  // The window is normal here and maximized at the next step, so the placements are also applied
  // over one another. The normal rectangle has to survive both changes.
  applied = WindowLayoutService(*manager).restoreWindowPlacement(b.profileId, *maximized);
  ASSERT_TRUE(applied) << message(applied.error());
  auto now1 = WindowLayoutService(*manager).captureWindowPlacement(b.profileId);
  ASSERT_TRUE(now1);
  EXPECT_EQ(now1->State, "maximized");
  EXPECT_EQ(now1->NormalPosition, normal->Bounds);
  applied = WindowLayoutService(*manager).restoreWindowPlacement(b.profileId, *minimized);
  ASSERT_TRUE(applied) << message(applied.error());
  auto now2 = WindowLayoutService(*manager).captureWindowPlacement(b.profileId);
  ASSERT_TRUE(now2);
  EXPECT_EQ(now2->State, "minimized");
  EXPECT_TRUE(now2->RestoreToMaximized);
  EXPECT_EQ(now2->Bounds, normal->Bounds);
  // One row for each of the three placements applied; the refusals added none.
  EXPECT_EQ(audits("restore_position"), rows + 3);
  // Returns the window to normal for the tests that follow. The order matters, because normalizing
  // a minimized window is refused.
  ASSERT_TRUE(WindowLayoutService(*manager).restoreMinimizedCurrentWindow(b.profileId));
  ASSERT_TRUE(WindowLayoutService(*manager).restoreMaximizedCurrentWindow(b.profileId));
}

TEST_F(WindowLayoutX, ArrangementsOnBothMonitors) {
  std::vector<std::string> ids;
  for (const auto& b : browsers) ids.push_back(b.profileId);
  const int64_t rows = audits("arrange");

  auto grid = WindowLayoutService(*manager).arrangeWindows(ids, "", "grid", 48, "list");
  ASSERT_TRUE(grid) << message(grid.error());
  EXPECT_EQ(grid->Moved, 3);
  EXPECT_EQ(grid->DisplayID, "PB");
  EXPECT_TRUE(grid->Primary);
  // Three windows use a grid of 2 x 2 cells of 960 x 520, with the fourth cell left empty.
  const std::vector<WindowRect> cells = {{0, 0, 960, 520}, {960, 0, 960, 520}, {0, 520, 960, 520}};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(xwininfo(browsers[i].window), cells[i]) << i;
  EXPECT_EQ(lastDetail("arrange"), R"({"mode":"grid","appliedMode":"grid","displayId":"PB","diagonalStep":48,)"
                                   R"("order":"list","profileIds":[")" +
                                       ids[0] + R"(",")" + ids[1] + R"(",")" + ids[2] + R"("]})");

  auto reverse = WindowLayoutService(*manager).arrangeWindows(ids, "PB", "diagonal", 48, "reverse");
  ASSERT_TRUE(reverse) << message(reverse.error());
  EXPECT_EQ(reverse->Moved, 3);
  // The reversed order changes which window gets which cell, not the order of the results. The
  // first id takes the third cell, at 2 x 48 = 96.
  EXPECT_EQ(reverse->Items[0].ProfileID, ids[0]);
  EXPECT_EQ(xwininfo(browsers[0].window), (WindowRect{96, 96, 1200, 800}));
  EXPECT_EQ(xwininfo(browsers[2].window), (WindowRect{0, 0, 1200, 800}));

  auto second = WindowLayoutService(*manager).arrangeWindows({ids[0], ids[1]}, "PA", "auto", 48, "list");
  ASSERT_TRUE(second) << message(second.error());
  EXPECT_EQ(second->AppliedMode, "grid");
  EXPECT_EQ(second->WorkArea, (WindowRect{1920, 0, 1280, 1024}));
  // One column of 1280 x 512 scores above two of 640 x 1024 (heights count up to 900).
  EXPECT_EQ(xwininfo(browsers[0].window), (WindowRect{1920, 0, 1280, 512}));
  EXPECT_EQ(xwininfo(browsers[1].window), (WindowRect{1920, 512, 1280, 512}));
  // One row per arrangement, not one per window.
  EXPECT_EQ(audits("arrange"), rows + 3);

  // Refusals in order; the cells are checked before the running entries, and neither writes.
  struct Case {
    std::vector<std::string> ids;
    std::string display, mode;
    int64_t step;
    std::string order, message;
  };
  const std::string stopped = newID();
  std::vector<std::string> many(21);
  for (auto& id : many) id = newID();
  // Several rows contain more than one fault, and the expected message shows which check comes
  // first. 21 ids with an unknown display are refused for their number. Seven ids that are not
  // running are refused for lack of space, as 3 columns leave rows of about 346 pixels and 4
  // columns are 480 wide.
  const Case cases[] = {
      {ids, "", "grid", 10, "list", "对角错位间距须为 16–96 像素"},
      {ids, "", "grid", 48, "up", "窗口排列顺序无效"},
      {many, "nowhere", "grid", 48, "list", "每次须选择 1–20 个运行中的环境"},
      {{ids[0], ids[0]}, "nowhere", "grid", 48, "list", "环境 ID 无效或重复"},
      {ids, "nowhere", "grid", 48, "list", "目标显示器已断开或不可用，请重新选择"},
      {ids, "PB", "row", 48, "list", "窗口排列模式无效"},
      {std::vector<std::string>(many.begin(), many.begin() + 7), "PB", "grid", 48, "list",
       "目标显示器可用空间不足；请减少窗口数量"},
      {{ids[0], stopped}, "PB", "grid", 48, "list", "所选环境不在运行中，请刷新后重试"},
  };
  for (const auto& c : cases) {
    auto r = WindowLayoutService(*manager).arrangeWindows(c.ids, c.display, c.mode, c.step, c.order);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(message(r.error()), c.message);
  }
  EXPECT_EQ(audits("arrange"), rows + 3);
}

// Last: it stops the window manager and kills a browser.
TEST_F(WindowLayoutX, StoppedWindowManagerTimesOutWithoutHoldingTheManager) {
  std::vector<std::string> ids;
  for (const auto& b : browsers) ids.push_back(b.profileId);
  // Puts the windows at known places while the window manager still answers, so the later targets
  // differ from where they are.
  ASSERT_TRUE(WindowLayoutService(*manager).arrangeWindows(ids, "PB", "grid", 48, "list"));
  ::kill(x->windowManagerPid(), SIGSTOP);
  // Wakes the window manager on any way out of the test, including a failed assertion, so that the
  // teardown does not meet a stopped one. The futures are declared later and so destroyed first,
  // which waits for their calls to finish.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{x->windowManagerPid()};

  // A profile read answers while a move polls.
  auto move = std::async(std::launch::async,
                         [&] { return WindowLayoutService(*manager).moveCurrentWindow(ids[0], "PB", {500, 300, 700, 500}); });
  // Lets the move get as far as its poll before the profile is read.
  std::this_thread::sleep_for(200ms);
  auto t0 = Clock::now();
  (void)manager->getProfile(ids[1]);
  // The read would be stuck until the move times out if the poll held the manager's mutex.
  EXPECT_LT(Clock::now() - t0, 1s);
  auto moved = move.get();
  ASSERT_FALSE(moved);
  EXPECT_EQ(message(moved.error()), "浏览器窗口未在限定时间内到达目标位置");

  auto arrange = std::async(std::launch::async, [&] { return WindowLayoutService(*manager).arrangeWindows(ids, "PB", "diagonal", 48, "list"); });
  std::this_thread::sleep_for(200ms);
  t0 = Clock::now();
  (void)manager->getProfile(ids[1]);
  EXPECT_LT(Clock::now() - t0, 1s);
  auto arranged = arrange.get();
  ASSERT_TRUE(arranged) << message(arranged.error());
  // The arrangement as a whole succeeds; the time-out is reported per window in its item.
  EXPECT_EQ(arranged->Failed, 3);
  for (const auto& item : arranged->Items) EXPECT_EQ(item.Error, "浏览器窗口未在限定时间内到达目标位置");

  // A browser that dies during the poll ends it at once.
  Browser& victim = browsers[2];
  // Counted before the move starts, so the wait below can recognize its row.
  const int64_t moves = audits("move");
  auto closing = std::async(std::launch::async,
                            [&] { return WindowLayoutService(*manager).moveCurrentWindow(victim.profileId, "PB", {600, 300, 700, 500}); });
  // The move's row comes right before its poll; on a busy disk the row alone can take longer
  // than any fixed pause, so the kill waits for it, then gives the poll a moment to begin.
  for (auto until = Clock::now() + 10s; audits("move") == moves && Clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  // The loop also ends after 10 seconds, so this tells a found row from a move that never got that
  // far.
  ASSERT_EQ(audits("move"), moves + 1);
  std::this_thread::sleep_for(200ms);
  ::kill(victim.pid, SIGKILL);
  // Taken after the kill: what is measured is how soon the poll notices the death.
  t0 = Clock::now();
  auto closed = closing.get();
  EXPECT_LT(Clock::now() - t0, 1s);
  ASSERT_FALSE(closed);
  // The message names the closed window and differs from the time-out above, although the window
  // manager is still stopped.
  EXPECT_EQ(message(closed.error()), "浏览器窗口在排列期间已关闭");
}

}  // namespace
}  // namespace halvestra
