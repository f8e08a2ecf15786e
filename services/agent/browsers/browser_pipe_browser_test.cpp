// The DevTools pipe and the job helper against Debian's Chromium, headless.
#include "browsers/browser_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "browsers/command_line.h"
#include "internal/platform/job.h"
#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace halvestra {
namespace {

using namespace std::chrono_literals;

constexpr const char* chromium = "/usr/lib/chromium/chromium";
const bool helperNamed = (platform::setJobHelperPath(testing::jobHelperProgram()), true);

// -1 for a process that has gone. Read through the stream's buffer, whose failure (a process
// collected mid-read, as any on the machine may be while the tree is looked for) ends the text
// instead of throwing.
int64_t parentOf(int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::ostringstream text;
  text << stat.rdbuf();
  const std::string s = text.str();
  size_t close = s.rfind(')');
  if (close == std::string::npos || close + 4 >= s.size()) return -1;
  return std::strtoll(s.c_str() + close + 4, nullptr, 10);
}

// Every process whose parent chain reaches root, each with a process descriptor taken now, so
// that a test can tell later whether exactly that process still exists.
std::map<int64_t, int> treeBelow(int64_t root) {
  std::map<int64_t, int64_t> parents;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    int64_t pid = std::stoll(name);
    parents[pid] = parentOf(pid);
  }
  std::set<int64_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parents) {
      if (!tree.contains(pid) && tree.contains(ppid)) grew = tree.insert(pid).second;
    }
  }
  tree.erase(root);
  std::map<int64_t, int> out;
  for (int64_t pid : tree) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd >= 0) out[pid] = fd;
  }
  return out;
}

// Whether every process of the tree has ended (a process descriptor turns readable when its
// process has exited) within the time.
bool treeEnded(std::map<int64_t, int>& tree, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  bool all = true;
  for (auto& [pid, fd] : tree) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) != 1) all = false;
  }
  for (auto& [pid, fd] : tree) ::close(fd);
  tree.clear();
  return all;
}

std::unique_ptr<browserPipe> startChromium(const std::string& userData) {
  auto held = holdExecutable(chromium);
  EXPECT_TRUE(held) << (held ? "" : held.error().message());
  if (!held) return nullptr;
  auto pipe = startOwnedBrowserPipe(**held, headlessBrowserArgs(userData, "chrome"));
  EXPECT_TRUE(pipe) << (pipe ? "" : pipe.error().message());
  return pipe ? std::move(*pipe) : nullptr;
}

Context within(std::chrono::seconds s) {
  auto [ctx, cancel] = withTimeout(Context::background(), s);
  (void)cancel;  // ends by its deadline
  return ctx;
}

// One Chromium for everything that leaves the pipe usable, then its orderly close.
TEST(ChromiumPipe, AnswersOverThePipeAndItsWholeTreeEndsOnClose) {
  testing::TempDir dir;
  auto pipe = startChromium(dir.path());
  ASSERT_TRUE(pipe);

  json::Value version;
  auto r = pipe->call(within(60s), "Browser.getVersion", nullptr, &version);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(version.find("product"));
  EXPECT_TRUE(version.find("product")->asString().find("Chrome/") != std::string::npos)
      << version.find("product")->asString();

  json::Value cookie = json::Value::object();
  cookie.set("name", "session");
  cookie.set("value", "v1");
  cookie.set("domain", "example.test");
  cookie.set("path", "/");
  json::Value cookies = json::Value::array();
  cookies.push(cookie);
  json::Value params = json::Value::object();
  params.set("cookies", cookies);
  ASSERT_TRUE(pipe->call(within(30s), "Storage.setCookies", &params, nullptr));
  json::Value got;
  ASSERT_TRUE(pipe->call(within(30s), "Storage.getCookies", nullptr, &got));
  ASSERT_TRUE(got.find("cookies") && got.find("cookies")->isArray());
  bool found = false;
  for (const json::Value& c : got.find("cookies")->items())
    found = found || (c.find("name") && c.find("name")->asString() == "session");
  EXPECT_TRUE(found) << json::write(got);

  // Only the four open methods pass through call; the pipe stays usable.
  auto refused = pipe->call(within(5s), "Target.createTarget", nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "浏览器控制方法未开放");
  EXPECT_TRUE(pipe->call(within(30s), "Browser.getVersion", nullptr, nullptr));

  int64_t helper = parentOf(pipe->process()->pid());
  auto tree = treeBelow(helper);
  EXPECT_GE(tree.size(), 2u) << "Chromium runs more than one process";
  EXPECT_FALSE(pipe->close()) << "Chromium answers Browser.close and ends by itself";
  EXPECT_TRUE(pipe->process()->isDone());
  EXPECT_EQ(pipe->process()->retirementError(), std::nullopt);
  EXPECT_TRUE(treeEnded(tree, 1s)) << "a process of Chromium's tree outlived its retirement";
  EXPECT_TRUE(browserPipeReapers().waitFor(5s));
}

TEST(ChromiumPipe, AProtocolErrorTerminatesTheWholeTree) {
  testing::TempDir dir;
  auto pipe = startChromium(dir.path());
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(pipe->call(within(60s), "Browser.getVersion", nullptr, nullptr));
  auto tree = treeBelow(parentOf(pipe->process()->pid()));
  auto r = pipe->exchange(within(30s), "Nothing.here", nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(browserPipeError().message() + " (protocol code -32601)"))
      << r.error().message();
  EXPECT_TRUE(pipe->process()->waitDoneFor(10s));
  EXPECT_TRUE(treeEnded(tree, 1s));
  EXPECT_TRUE(pipe->close());
  EXPECT_EQ(pipe->process()->retirementError(), std::nullopt);
}

TEST(ChromiumPipe, NoProcessOfTheTreeSurvivesItsHolderBeingKilled) {
  testing::TempDir dir;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  std::string userData = dir.path();
  std::vector<std::string> args{testing::pipeHolderProgram(), testing::jobHelperProgram(), chromium, userData};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t holder = 0;
  ASSERT_EQ(::posix_spawn(&holder, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(in[0]);

  std::string line;
  char c;
  pollfd p{out[0], POLLIN, 0};
  while (::poll(&p, 1, 60000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ASSERT_TRUE(line.starts_with("ready ")) << line;
  // The holder's whole tree: its job helpers and the browser's processes below them.
  auto tree = treeBelow(holder);
  EXPECT_GE(tree.size(), 3u);
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(holder, &st, 0), holder);
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_TRUE(treeEnded(tree, 10s)) << "a process of the killed holder's tree survived it";
  ::close(out[0]);
  ::close(in[1]);
}

}  // namespace
}  // namespace halvestra
