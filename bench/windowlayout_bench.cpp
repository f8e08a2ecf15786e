// Window moves and arrangements on a 3840 x 2160 display with openbox and ten Chromium windows,
// beside wmctrl making the same moves and xwininfo confirming each one. The window layout runs
// in this process on its own store and manager, each browser registered as a running entry.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "browsers/owned_process.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "internal/platform/job.h"
#include "internal/platform/window_manager.h"
#include "runtime/manager.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"
#include "windowlayout/window_records.h"

namespace {

using namespace halvestra;
using namespace halvestra::bench;

double ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

WindowRect xwininfo(const std::string& window) {
  std::string out = capture("xwininfo -id " + window);
  auto field = [&](const std::string& name) -> int64_t {
    size_t at = out.find(name);
    return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + name.size());
  };
  return {field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:")};
}

// The anchor: wmctrl asks for the move, xwininfo is polled until the window stands exactly there.
void wmctrlMove(const std::string& window, const WindowRect& r) {
  capture("wmctrl -i -r " + window + " -e 0," + std::to_string(r.X) + "," + std::to_string(r.Y) + "," +
          std::to_string(r.Width) + "," + std::to_string(r.Height));
  for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;) {
    if (xwininfo(window) == r) return;
  }
  throw std::runtime_error("wmctrl move not confirmed");
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The main window of a pid, through wmctrl's list (pid column).
std::string windowOf(pid_t pid) {
  for (auto until = Clock::now() + std::chrono::seconds(90); Clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
    std::string list = capture("wmctrl -lp");
    size_t at = 0;
    while (at < list.size()) {
      size_t end = list.find('\n', at);
      std::string line = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? list.size() : end + 1;
      char id[32] = {0};
      int desk = 0;
      long p = 0;
      if (std::sscanf(line.c_str(), "%31s %d %ld", id, &desk, &p) == 3 && p == pid && xwininfo(id).Width >= 640) {
        return id;
      }
    }
  }
  throw std::runtime_error("no Chromium window");
}

}  // namespace

int main() {
  try {
    platform::setJobHelperPath(HALVESTRA_JOB_HELPER);
    auto x = testing::XDisplay::start({.width = 3840, .height = 2160});
    ::setenv("DISPLAY", x->display().c_str(), 1);
    ::unsetenv("CHROME_DESKTOP");
    platform::startWindowSystem();
    testing::TempDir root, home;
    ::setenv("HOME", home.path().c_str(), 1);
    auto opened = openStoreWithHooks(root.path());
    if (!opened) throw std::runtime_error(opened.error().message());
    std::unique_ptr<Store> store = std::move(*opened);
    auto manager = std::make_unique<Manager>(*store, root.path());

    constexpr int count = 10;
    // Every browser started is ended and its record retired on every way out.
    struct Browsers {
      std::vector<std::shared_ptr<ownedProcess>> processes;
      std::vector<std::thread> waiters;
      ~Browsers() {
        for (auto& p : processes) p->terminate();
        for (auto& w : waiters) w.join();
      }
    } browsers;
    std::vector<pid_t> pids;
    std::vector<std::string> ids, windows;
    for (int i = 0; i < count; ++i) {
      ProfileInput in;
      in.name = "b" + std::to_string(i);
      in.browser = "chromium";
      auto p = saveProfile(*store, "", in);
      if (!p) throw std::runtime_error(p.error().message());
      std::vector<std::string> args = {"--user-data-dir=" + root.path() + "/ud" + std::to_string(i),
                                       "--no-first-run", "--no-default-browser-check", "--disable-gpu",
                                       "--ozone-platform=x11", "--password-store=basic",
                                       "--window-position=" + std::to_string(40 * i) + ",40", "--window-size=800,600",
                                       "about:blank"};
      if (::geteuid() == 0) args.insert(args.begin(), "--no-sandbox");
      const std::string started = now();
      auto process = startOwnedWithHandles("/usr/lib/chromium/chromium", args, {});
      if (!process) throw std::runtime_error(process.error().message());
      browsers.processes.push_back(*process);
      browsers.waiters.emplace_back([p = *process] { p->wait(); });
      const pid_t pid = static_cast<pid_t>((*process)->pid());
      pids.push_back(pid);
      ids.push_back(p->id);
      runningProfile r;
      r.profileID = p->id;
      r.startedAt = started;
      r.runID = newID();
      r.process = browsers.processes.back();
      std::lock_guard lock(manager->mu);
      manager->runs[p->id] = std::move(r);
    }
    for (pid_t pid : pids) windows.push_back(windowOf(pid));

    const WindowRect a{100, 100, 1200, 800}, b{900, 700, 1000, 700};
    std::vector<double> move, moveAnchor;
    for (int i = 0; i < 5; ++i) {
      auto t = Clock::now();
      wmctrlMove(windows[0], i % 2 == 0 ? b : a);
      moveAnchor.push_back(ms(t));
      t = Clock::now();
      auto r = manager->moveCurrentWindow(ids[0], "screen", i % 2 == 0 ? a : b);
      if (!r) throw std::runtime_error(r.error().message());
      move.push_back(ms(t));
    }

    auto grid = manager->arrangeWindows(ids, "", "grid", 48, "list");
    if (!grid || grid->Moved != count) throw std::runtime_error("grid did not move every window");
    std::vector<WindowRect> cells;
    for (const auto& item : grid->Items) cells.push_back(*item.Bounds);
    const long rssBefore = rssKiB();
    std::vector<double> arrange, arrangeAnchor;
    for (int i = 0; i < 5; ++i) {
      // The anchor moves every window to the cell the next arrangement gives it, in turn.
      auto t = Clock::now();
      for (int k = 0; k < count; ++k) wmctrlMove(windows[k], cells[i % 2 == 0 ? count - 1 - k : k]);
      arrangeAnchor.push_back(ms(t));
      for (int k = 0; k < count; ++k) wmctrlMove(windows[k], cells[i % 2 == 0 ? k : count - 1 - k]);
      t = Clock::now();
      auto r = manager->arrangeWindows(ids, "", "grid", 48, i % 2 == 0 ? "reverse" : "list");
      if (!r || r->Moved != count) throw std::runtime_error("arrangement did not move every window");
      arrange.push_back(ms(t));
    }
    const long rssAfter = rssKiB();

    std::printf("one move:        %.1f ms   anchor wmctrl+xwininfo: %.1f ms   difference %.1f ms (goal < 50)\n",
                median(move), median(moveAnchor), median(move) - median(moveAnchor));
    std::printf("grid of %d:      %.1f ms   anchor %d wmctrl moves: %.1f ms   difference %.1f ms (goal < %d)\n", count,
                median(arrange), count, median(arrangeAnchor), median(arrange) - median(arrangeAnchor), count * 50);
    std::printf("rss growth over the arrangements: %ld KiB (goal < 1024)\n", rssAfter - rssBefore);

    {
      std::lock_guard lock(manager->mu);
      manager->runs.clear();
    }
    platform::stopWindowSystem();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "windowlayout_bench: %s\n", e.what());
    return 1;
  }
}
