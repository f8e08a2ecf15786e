// Window moves and arrangements through the agent on a 3840 x 2160 display with openbox and ten
// Chromium windows started through the agent's start route, beside wmctrl making the same moves
// and xwininfo confirming each one. Runs interleave; medians of 5.
//
//   windowlayout_bench <path of halvestra-agent>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/shell.h"
#include "tests/support/x_display.h"

namespace {

using namespace halvestra::testing;
using namespace halvestra::bench;

// Recorded runs per figure. The move loop makes as many again first, unrecorded; the grid loop has
// no such warm-up.
constexpr int kRuns = 5;
// The check in arrange spells this count out as "moved":10 and has to change with it.
constexpr int kWindows = 10;

// Equality is exact in all four values, with no tolerance for a window that lands a pixel off. The
// member order and spacing of json() matter as well, because main compares the agent's reply with
// this text character by character.
struct Rect {
  long x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
  std::string json() const {
    return R"({"x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) + R"(,"width":)" + std::to_string(width) +
           R"(,"height":)" + std::to_string(height) + "}";
  }
};

// Reads the number after each label; atol skips the blanks, so "Width: 1200" gives 1200. A label
// that is not found gives -1, so output without these labels equals no rectangle the moves ask
// for.
Rect xwininfo(const std::string& window) {
  std::string out = shellOutput("xwininfo -id " + window);
  auto field = [&](const std::string& name) -> long {
    size_t at = out.find(name);
    return at == std::string::npos ? -1 : std::atol(out.c_str() + at + name.size());
  };
  return {field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:")};
}

// The anchor: wmctrl asks for the move, xwininfo is polled until the window stands exactly there.
void wmctrlMove(const std::string& window, const Rect& r) {
  // The leading 0 is the gravity field of wmctrl's -e argument; x, y, width and height follow.
  shellOutput("wmctrl -i -r " + window + " -e 0," + std::to_string(r.x) + "," + std::to_string(r.y) + "," +
          std::to_string(r.width) + "," + std::to_string(r.height));
  // There is no pause between polls: each one runs xwininfo anew, and a sleep would be added to
  // the anchor's time. After 5 seconds without an exact match the move counts as failed.
  for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;) {
    if (xwininfo(window) == r) return;
  }
  throw std::runtime_error("wmctrl move not confirmed");
}

// Takes the number after the 6 characters of "VmRSS:", which Linux gives in kB. It returns 0 when
// the file cannot be read or has no such line.
double rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
  }
  return 0;
}

// Matches an unquoted number directly after the colon, and gives 0 when the body has none.
int64_t pidMember(const std::string& body) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex(R"("pid":(\d+))"))) return 0;
  return std::stoll(m[1]);
}

// The main window of a pid, through wmctrl's list (pid column).
std::string windowOf(int64_t pid) {
  // The pause stands in the loop's step, so a match returns at once and only a failed pass waits
  // 200 ms.
  for (auto until = Clock::now() + std::chrono::seconds(90); Clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
    std::istringstream list(shellOutput("wmctrl -lp"));
    for (std::string line; std::getline(list, line);) {
      char id[32] = {0};
      int desk = 0;
      long p = 0;
      // One pid can own several windows, so those narrower than 640 are passed over and the first
      // wide enough in wmctrl's list is taken. The %31s limit fits the 32-byte id with its
      // terminator.
      if (std::sscanf(line.c_str(), "%31s %d %ld", id, &desk, &p) == 3 && p == pid && xwininfo(id).width >= 640) {
        return id;
      }
    }
  }
  throw std::runtime_error("no Chromium window");
}

// The cells an arrangement reached, in the order of its items.
std::vector<Rect> reachedCells(const std::string& body) {
  std::vector<Rect> cells;
  // "bounds" must follow "moved":true directly, so an item that was not moved yields no cell; main
  // finds that out by counting. Positions may be negative, sizes may not.
  const std::regex cell(
      R"re("moved":true,"bounds":\{"x":(-?\d+),"y":(-?\d+),"width":(\d+),"height":(\d+)\})re");
  for (std::sregex_iterator it(body.begin(), body.end(), cell), end; it != end; ++it) {
    cells.push_back({std::stol((*it)[1]), std::stol((*it)[2]), std::stol((*it)[3]), std::stol((*it)[4])});
  }
  return cells;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: windowlayout_bench <path of halvestra-agent>\n");
    return 2;
  }
  try {
    // Declared first, so the display outlives the agent and the browsers. DISPLAY is also set in
    // this process because wmctrl and xwininfo run as its children.
    auto display = XDisplay::start({.width = 3840, .height = 2160});
    ::setenv("DISPLAY", display->display().c_str(), 1);
    TempDir home;
    StartedAgent started = startAgent(argv[1], home.path(), {{"DISPLAY", display->display()}});
    auto& agent = started.process;
    HttpClient http(started.ready.port, started.ready.token);
    auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
      return apiCall(http, method, path, body);
    };

    std::vector<std::string> ids, windows;
    // Every browser started is stopped on every way out.
    struct Stopper {
      // The std::function does not carry over the lambda's default body, so the destructor passes
      // an empty one.
      std::function<HttpResponse(const std::string&, const std::string&, const std::string&)> call;
      std::vector<std::string>* ids;
      // Runs before the client and the agent are destroyed, as it was declared after them. It may
      // run while another exception is on its way, when a second one leaving it would end the
      // program; each failure is therefore dropped and the next browser still gets its stop.
      ~Stopper() {
        for (const auto& id : *ids) {
          try {
            (void)call("POST", "/profiles/" + id + "/stop", "");
          } catch (const std::exception&) {
          }
        }
      }
    } stopper{call, &ids};
    for (int i = 0; i < kWindows; ++i) {
      const std::string id = createProfile(http, "chrome");
      HttpResponse started = call("POST", "/profiles/" + id + "/start");
      if (started.status != 200) throw std::runtime_error("start: " + started.body);
      // Recorded before the wait for the window, which can throw, so that this browser is stopped
      // in that case too.
      ids.push_back(id);
      windows.push_back(windowOf(pidMember(started.body)));
    }

    const Rect a{100, 100, 1200, 800}, b{900, 700, 1000, 700};
    std::vector<double> move, moveAnchor;
    // The first round only warms up: the browsers are still loading when their windows appear.
    for (int i = -kRuns; i < kRuns; ++i) {
      auto t = Clock::now();
      wmctrlMove(windows[0], i % 2 == 0 ? b : a);
      const double anchor = millis(Clock::now() - t);
      const Rect target = i % 2 == 0 ? a : b;
      t = Clock::now();
      HttpResponse r = call("POST", "/window-layout/owned/" + ids[0] + "/move",
                            R"({"displayId":"screen","bounds":)" + target.json() + "}");
      if (i >= 0) {
        move.push_back(millis(Clock::now() - t));
        moveAnchor.push_back(anchor);
      }
      // Checked after the clock is read, and in the warm-up rounds as well. The reply must repeat
      // the requested bounds exactly, final newline included.
      if (r.status != 200 || r.body != R"({"data":)" + target.json() + "}\n") throw std::runtime_error("move: " + r.body);
    }

    std::string all;
    for (const auto& id : ids) all += (all.empty() ? "\"" : ",\"") + id + "\"";
    // Returns the reply only if all ten windows moved and none failed, so that a partial
    // arrangement is never timed as a full one.
    auto arrange = [&](const std::string& order) {
      HttpResponse r = call("POST", "/window-layout/grid", R"({"profileIds":[)" + all + R"(],"order":")" + order + "\"}");
      if (r.status != 200 || r.body.find(R"("moved":10,"failed":0)") == std::string::npos) {
        throw std::runtime_error("arrangement: " + r.body);
      }
      return r.body;
    };
    // Puts the windows in list order, window k in cells[k], which is the state the loop below
    // starts from.
    const std::vector<Rect> cells = reachedCells(arrange("list"));
    if (cells.size() != kWindows) throw std::runtime_error("the first arrangement reached no cells");
    // Read after the first arrangement, so what that one allocates does not count as growth.
    const double rssBefore = rssKiB(agent->pid());
    std::vector<double> grid, gridAnchor;
    for (int i = 0; i < kRuns; ++i) {
      const bool reverse = i % 2 == 0;
      // The anchor makes the moves the next arrangement makes, in turn; then puts them back.
      auto t = Clock::now();
      // In round 0 window 0 goes from cells[0] to cells[9] and back. In round 1 the agent has left
      // the windows reversed, so it goes from cells[9] to cells[0] and back. The way back is not
      // timed; it gives the agent the same starting state the anchor had.
      for (int k = 0; k < kWindows; ++k) wmctrlMove(windows[k], cells[reverse ? kWindows - 1 - k : k]);
      gridAnchor.push_back(millis(Clock::now() - t));
      for (int k = 0; k < kWindows; ++k) wmctrlMove(windows[k], cells[reverse ? k : kWindows - 1 - k]);
      t = Clock::now();
      arrange(reverse ? "reverse" : "list");
      grid.push_back(millis(Clock::now() - t));
    }
    const double rssAfter = rssKiB(agent->pid());

    std::printf("%-58s median %9.1f ms\n", "one move, POST move request -> reply", median(move));
    std::printf("%-58s median %9.1f ms\n", "wmctrl -e + xwininfo until exact (anchor)", median(moveAnchor));
    std::printf("%-58s %9.1f ms (goal < 50)\n", "  difference agent - anchor", median(move) - median(moveAnchor));
    std::printf("%-58s median %9.1f ms\n", "grid of 10, POST grid request -> reply", median(grid));
    std::printf("%-58s median %9.1f ms\n", "10 wmctrl moves in turn, each confirmed (anchor)", median(gridAnchor));
    // The goal is 50 ms for each window, 500 ms for the ten.
    std::printf("%-58s %9.1f ms (goal < %d)\n", "  difference agent - anchor", median(grid) - median(gridAnchor),
                kWindows * 50);
    std::printf("%-58s %9.0f KiB (goal < 1024)\n", "agent RSS growth over the arrangements", rssAfter - rssBefore);

    for (const auto& id : ids) (void)call("POST", "/profiles/" + id + "/stop");
    // Leaves the stopper nothing to do; otherwise it would call an agent that has already ended.
    // If a stop above throws, the list is still full and the stopper tries them all again.
    ids.clear();
    agent->sendSignal(SIGTERM);
    auto status = agent->waitExit();
    if (!status || status->code != 0) throw std::runtime_error("agent did not stop cleanly: " + agent->stderrText());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "windowlayout_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
