// Starting and ending a headless Chromium over the DevTools pipe, beside the same Chromium
// started directly by this program with the same switches and descriptors 3 and 4. Each run
// uses a fresh user-data folder; anchor and agent runs alternate; medians of five.
//   A1: start to the first Browser.getVersion answer.
//   A2: A1 plus Browser.close until the whole tree has ended (the agent: close() until the
//       process has retired).
//
//   browsers_bench <path of halvestra-job> [chromium]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "browsers/browser_pipe.h"
#include "browsers/command_line.h"
#include "internal/platform/job.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

using namespace halvestra;
using namespace halvestra::bench;

constexpr int kRuns = 5;

struct Figures {
  double a1 = 0;
  double a2 = 0;
};

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) throw std::runtime_error("write to the browser failed");
    off += static_cast<size_t>(n);
  }
}

// Reads messages until the answer with the id arrives.
void awaitAnswer(int fd, int id, std::string& pending) {
  const std::string mark = "\"id\":" + std::to_string(id) + ",";
  char buf[8192];
  for (;;) {
    size_t nul;
    while ((nul = pending.find('\0')) != std::string::npos) {
      std::string msg = pending.substr(0, nul);
      pending.erase(0, nul + 1);
      if (msg.find(mark) != std::string::npos) return;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("the browser closed its pipe");
    pending.append(buf, static_cast<size_t>(n));
  }
}

// The anchor: Chromium spawned directly. This program is a child subreaper, so every process of
// Chromium's tree that outlives its parent is collected here, and the tree has ended exactly
// when no child is left.
Figures direct(const std::string& chromium) {
  testing::TempDir dir;
  auto args = headlessBrowserArgs(dir.path(), "chrome");
  args.insert(args.begin(), chromium);
  args.push_back(remoteDebuggingPipeSwitch);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int toBrowser[2], fromBrowser[2];
  if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  auto begin = Clock::now();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, toBrowser[0], 3);
  posix_spawn_file_actions_adddup2(&fa, fromBrowser[1], 4);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(toBrowser[0]);
  ::close(fromBrowser[1]);
  if (rc != 0) throw std::runtime_error("spawn chromium");
  std::string pending;
  writeAll(toBrowser[1], std::string(R"({"id":1,"method":"Browser.getVersion","params":{}})") + '\0');
  awaitAnswer(fromBrowser[0], 1, pending);
  Figures f;
  f.a1 = seconds(Clock::now() - begin);
  writeAll(toBrowser[1], std::string(R"({"id":2,"method":"Browser.close","params":{}})") + '\0');
  try {
    awaitAnswer(fromBrowser[0], 2, pending);
  } catch (const std::runtime_error&) {
    // Closing may end the pipe before the answer: the tree's end is what counts.
  }
  while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  f.a2 = seconds(Clock::now() - begin);
  ::close(toBrowser[1]);
  ::close(fromBrowser[0]);
  return f;
}

Figures agent(const std::string& chromium) {
  testing::TempDir dir;
  auto begin = Clock::now();
  auto held = holdExecutable(chromium);
  if (!held) throw std::runtime_error(held.error().message());
  auto pipe = startOwnedBrowserPipe(**held, headlessBrowserArgs(dir.path(), "chrome"));
  if (!pipe) throw std::runtime_error(pipe.error().message());
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(60));
  if (auto r = (*pipe)->call(ctx, "Browser.getVersion", nullptr, nullptr); !r)
    throw std::runtime_error(r.error().message());
  Figures f;
  f.a1 = seconds(Clock::now() - begin);
  bool forced = (*pipe)->close();
  f.a2 = seconds(Clock::now() - begin);
  cancel();
  if (forced || (*pipe)->process()->retirementError()) throw std::runtime_error("the agent's browser did not end cleanly");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <halvestra-job> [chromium]\n", argv[0]);
    return 2;
  }
  std::string chromium = argc == 3 ? argv[2] : "/usr/lib/chromium/chromium";
  platform::setJobHelperPath(argv[1]);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  try {
    // One start of each first, not counted: it brings Chromium's files into the page cache.
    direct(chromium);
    agent(chromium);
    std::vector<double> a1Anchor, a1Agent, a2Anchor, a2Agent;
    for (int i = 0; i < kRuns; ++i) {
      // Alternate which goes first, so that neither always follows the other's clean-up.
      Figures d, a;
      if (i % 2 == 0) {
        d = direct(chromium);
        a = agent(chromium);
      } else {
        a = agent(chromium);
        d = direct(chromium);
      }
      a1Anchor.push_back(d.a1);
      a2Anchor.push_back(d.a2);
      a1Agent.push_back(a.a1);
      a2Agent.push_back(a.a2);
    }
    browserPipeReapers().waitFor(std::chrono::seconds(10));
    double x1 = median(a1Agent), y1 = median(a1Anchor), x2 = median(a2Agent), y2 = median(a2Anchor);
    std::printf("A1 start to first Browser.getVersion:  agent %.3f s   anchor %.3f s   ratio %.2f (goal <= 1.10)\n", x1,
                y1, x1 / y1);
    std::printf("A2 A1 plus close until the tree ended:  agent %.3f s   anchor %.3f s   ratio %.2f (goal <= 1.10)\n", x2,
                y2, x2 / y2);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "browsers_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
