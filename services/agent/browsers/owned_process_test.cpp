/*
 * Runs real child processes through startOwnedWithHandles and checks how their records retire:
 * exit codes, orderly and forced stops, lingering children, failed starts, leases and passed
 * descriptors. The fake browser's flags choose its behaviour, and its report file tells the test
 * that it runs and what it sees. Since stop only waits for the done mark that wait sets, tests
 * that stop a live browser run wait on a second thread. Once that thread exists they use EXPECT
 * and not ASSERT, because an early return would destroy a joinable std::thread and end the whole
 * program.
 */
#include "browsers/owned_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/platform/job.h"
#include "internal/platform/process.h"
#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

using namespace std::chrono_literals;

// Set during static initialisation, so the helper path is in place before the first test starts a
// process; the comma operator only gives the constant a value.
const bool helperNamed = (platform::setJobHelperPath(testing::jobHelperProgram()), true);

// A process that is collected while the test looks at it is simply gone: the check never throws.
bool alive(int64_t pid) { return platform::processAlive(pid); }

// Whether the process ends within the time: its process descriptor turns readable when it
// exits, collected or not.
bool endsWithin(int64_t pid, std::chrono::milliseconds within) {
  // ESRCH means the process was already collected, which counts as ended; another failure to open
  // the descriptor counts as not ended.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    // A signal restarts the poll with the full time, so the limit applies to the last
    // uninterrupted wait.
    r = ::poll(&p, 1, static_cast<int>(within.count()));
  } while (r < 0 && errno == EINTR);
  ::close(fd);
  // Zero is a timeout and -1 a failed poll; both answer false.
  return r == 1;
}

// Waits up to 500 steps of 10 ms, about 5 s, for the file to exist, then maps the first word of
// each line to the rest: "linger 42" gives r["linger"] = "42". A line without a space becomes a
// key with an empty value, and a repeated key keeps its last line. If the file never appears the
// map is empty, which the caller has to check.
std::map<std::string, std::string> readReport(const std::string& path) {
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
  std::map<std::string, std::string> r;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t sp = line.find(' ');
    r[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
  }
  return r;
}

// A failed start is reported here with its message and returned as null, so callers follow with
// ASSERT_TRUE before they use the pointer.
std::shared_ptr<ownedProcess> start(const std::vector<std::string>& args) {
  auto p = startOwnedWithHandles(std::string(testing::fakeBrowserProgram()), args, {});
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  return p ? *p : nullptr;
}

// The job's parent is the job helper, whose end is what retirement confirms; -1 when the process
// has gone. Read through the stream's buffer, whose failure (the process collected mid-read)
// ends the text instead of throwing.
int64_t helperOf(int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::ostringstream text;
  text << stat.rdbuf();
  const std::string s = text.str();
  // The name field may itself hold spaces and parentheses, so the last ')' marks its end. Four
  // characters on, past ") S ", the parent pid begins: "42 (a) b) S 17 ..." gives 17.
  size_t close = s.rfind(')');
  if (close == std::string::npos || close + 4 >= s.size()) return -1;
  return std::strtoll(s.c_str() + close + 4, nullptr, 10);
}

// The error may be wrapped together with its cause, so the API error is searched for inside it. No
// error at all answers false.
bool unconfirmed(const std::optional<Error>& e) {
  const apiError* api = e ? findApiError(*e) : nullptr;
  return api && api->Status == 409 && api->Code == "runtime_terminal_unconfirmed";
}

class CountingLease : public processLease {
 public:
  Result<void> close() override {
    ++closes;
    return {};
  }
  // A plain int is enough, as the lease tests call wait on their own thread and read the count
  // after it returns.
  int closes = 0;
};

TEST(OwnedProcess, RetiresWithTheExitCodeOfTheBrowser) {
  struct Case {
    std::vector<std::string> args;
    uint32_t code;
  } cases[] = {
      {{"--fake-exit=0"}, 0},
      {{"--fake-exit=7"}, 7},
      {{"--fake-signal=10"}, 128 + 10},
  };
  // wait runs on the test's own thread here because each of these browsers ends by itself. The
  // signal case expects 128 + 10 = 138.
  for (const Case& c : cases) {
    auto p = start(c.args);
    ASSERT_TRUE(p);
    EXPECT_GT(p->pid(), 0);
    EXPECT_TRUE(unconfirmed(p->retirementError())) << "before retirement";
    p->wait();
    EXPECT_TRUE(p->isDone());
    EXPECT_EQ(p->exitCode(), c.code);
    EXPECT_EQ(p->retirementError(), std::nullopt);
    EXPECT_FALSE(p->stop()) << "a stop after retirement does nothing";
  }
}

TEST(OwnedProcess, StopEndsAnObedientBrowserWithoutForce) {
  testing::TempDir dir;
  auto p = start({"--fake-report=" + dir.join("r")});
  ASSERT_TRUE(p);
  // Waits for the report, so that the stop meets a browser that is already running its own code.
  readReport(dir.join("r"));
  std::thread waiter([&] { p->wait(); });
  auto before = std::chrono::steady_clock::now();
  // Concurrent stops run one sequence and agree.
  bool a = true, b = true;
  // std::call_once holds the second caller until the first has finished the sequence, and both
  // then read the same force flag. The flags start as true, so only a real answer can turn them
  // false.
  std::thread other([&] { b = p->stop(); });
  a = p->stop();
  other.join();
  waiter.join();
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_EQ(p->exitCode(), 0u);
  EXPECT_EQ(p->retirementError(), std::nullopt);
}

TEST(OwnedProcess, StopForcesABrowserThatIgnoresTermAfterTheGrace) {
  testing::TempDir dir;
  auto p = start({"--fake-ignore-term", "--fake-report=" + dir.join("r")});
  ASSERT_TRUE(p);
  readReport(dir.join("r"));
  std::thread waiter([&] { p->wait(); });
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(p->stop());
  auto took = std::chrono::steady_clock::now() - before;
  waiter.join();
  // The grace is 5 s, so forcing must come no earlier than that and the stop must return in under
  // 8 s.
  EXPECT_GE(took, ownedProcessStopGrace);
  EXPECT_LT(took, ownedProcessStopGrace + 3s);
  EXPECT_EQ(p->exitCode(), 128u + SIGKILL);
  // Being forced is not a failure of retirement: the job still reported an empty tree and closed.
  EXPECT_EQ(p->retirementError(), std::nullopt);
  EXPECT_TRUE(p->stop()) << "a later stop answers the same";
}

TEST(OwnedProcess, TerminateThenStopReportsForced) {
  auto p = start({"--fake-ignore-term"});
  ASSERT_TRUE(p);
  std::thread waiter([&] { p->wait(); });
  // terminate sets the force flag itself, so the stop below answers true without sitting through
  // the 5 s grace.
  p->terminate();
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(p->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  waiter.join();
  EXPECT_EQ(p->retirementError(), std::nullopt);
}

TEST(OwnedProcess, ALingeringChildKeepsRetirementOpenUntilItEnds) {
  testing::TempDir dir;
  std::string release = dir.join("release");
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  auto p = start({"--fake-linger-until=" + release, "--fake-exit=0", "--fake-report=" + dir.join("r")});
  ASSERT_TRUE(p);
  auto r = readReport(dir.join("r"));
  ASSERT_TRUE(r.contains("linger"));
  int64_t lingerer = std::stoll(r["linger"]);
  std::thread waiter([&] { p->wait(); });
  // The browser itself exits at once; its child lives until the test lets it go.
  EXPECT_TRUE(endsWithin(p->pid(), 10s));
  // The done mark follows the end of the whole tree, not the exit of the first process, so it must
  // still be unset here.
  EXPECT_FALSE(p->waitDoneFor(300ms));
  EXPECT_TRUE(alive(lingerer));
  // With O_NONBLOCK, opening a FIFO for writing fails when nobody reads it instead of blocking, so
  // success shows that the child is there. Closing this end then releases it.
  int w = ::open(release.c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_GE(w, 0) << "the lingerer holds the other end";
  if (w >= 0) ::close(w);
  EXPECT_TRUE(p->waitDoneFor(10s));
  EXPECT_FALSE(alive(lingerer));
  waiter.join();
  EXPECT_EQ(p->retirementError(), std::nullopt);
}

TEST(OwnedProcess, AStartThatCannotRunLeavesNothingBehind) {
  testing::TempDir dir;
  std::string data = dir.join("data");
  { std::ofstream(data) << "not a program\n"; }
  ::chmod(data.c_str(), 0600);
  std::string copy = dir.join("copy");
  std::filesystem::copy_file(testing::fakeBrowserProgram(), copy);
  auto held = holdExecutable(copy);
  ASSERT_TRUE(held);
  // Rewritten after it was held: the start must not run it.
  { std::ofstream(copy, std::ios::app) << "x"; }
  // Each case fails at a different step of the start. The NUL case gives the string's length
  // explicitly, since a plain literal would end at the "a".
  struct Case {
    std::string name;
    std::function<Result<std::shared_ptr<ownedProcess>>()> start;
    std::string text;
  } cases[] = {
      {"NUL in an argument",
       [] { return startOwnedWithHandles(std::string(testing::fakeBrowserProgram()), {std::string("a\0b", 3)}, {}); },
       "argument holds a NUL byte"},
      {"not executable", [&] { return startOwnedWithHandles(data, {}, {}); }, "exec: Permission denied"},
      {"changed since held", [&] { return startOwnedWithHandles(**held, {}, {}); }, executableChangedText},
      {"relative path", [] { return startOwnedWithHandles(std::string("fake-browser"), {}, {}); },
       "browser executable path must be absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.start();
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().message().find(c.text), std::string::npos) << p.error().message();
    // No job helper or browser of this start is left, not even as a zombie.
    errno = 0;
    // With WNOHANG, waitpid answers 0 for a running child and a pid for a zombie; only -1 with
    // ECHILD shows that there are no children. This covers the whole test process, so a child left
    // by an earlier test would fail it too.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(OwnedProcess, ALeaseIsClosedByACleanRetirementOnly) {
  // Clean: closed once, and a retired process takes no lease.
  {
    auto p = start({"--fake-exit=0"});
    ASSERT_TRUE(p);
    auto lease = std::make_shared<CountingLease>();
    ASSERT_TRUE(p->attachKernelFiles(lease));
    // The refused lease is a separate object, so the count checked below belongs to the attached
    // one alone.
    EXPECT_FALSE(p->attachKernelFiles(std::make_shared<CountingLease>())) << "one lease per process";
    p->wait();
    EXPECT_EQ(lease->closes, 1);
    EXPECT_FALSE(p->attachKernelFiles(std::make_shared<CountingLease>()));
  }
  // The job itself dies before it reported an empty tree: the end is unconfirmed and the lease
  // stays held.
  {
    auto p = start({"--fake-ignore-term"});
    ASSERT_TRUE(p);
    auto lease = std::make_shared<CountingLease>();
    ASSERT_TRUE(p->attachKernelFiles(lease));
    int64_t helper = helperOf(p->pid());
    // Rules out -1, the answer for a vanished process, before the kill: kill(-1) would signal
    // every process the user may signal. It also rules out 0, the test's own process group, and
    // pid 1.
    ASSERT_GT(helper, 1);
    ASSERT_EQ(::kill(static_cast<pid_t>(helper), SIGKILL), 0);
    // The lost helper makes waitEmpty fail, so wait records an error and skips closing the lease.
    p->wait();
    EXPECT_TRUE(unconfirmed(p->retirementError()));
    EXPECT_EQ(lease->closes, 0);
    // The browser got its parent's death signal.
    EXPECT_TRUE(endsWithin(p->pid(), 2000ms));
    EXPECT_FALSE(alive(p->pid()));
  }
}

TEST(OwnedProcess, DescriptorsReachTheBrowserInTheirOrder) {
  testing::TempDir dir;
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  // The ends are passed in crossed order, b before a, so a start that sorted them or kept their
  // original numbers would be noticed.
  auto p = startOwnedWithHandles(std::string(testing::fakeBrowserProgram()), {"--fake-report=" + dir.join("r"), "--fake-exit=0"},
                                 {b[1], a[0]});
  ASSERT_TRUE(p) << p.error().message();
  (*p)->wait();
  std::ifstream in(dir.join("r"));
  std::vector<std::string> fds;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("fd ")) fds.push_back(line);
  // Both ends of a pipe share one inode, so the inode in "pipe:[n]" tells which pipe arrived under
  // which number.
  struct stat sa {}, sb {};
  ::fstat(a[0], &sa);
  ::fstat(b[1], &sb);
  // Three standard streams plus the two passed ends; any other inherited descriptor would raise
  // the count.
  ASSERT_EQ(fds.size(), 5u);
  EXPECT_EQ(fds[3], "fd 3 pipe:[" + std::to_string(sb.st_ino) + "]");
  EXPECT_EQ(fds[4], "fd 4 pipe:[" + std::to_string(sa.st_ino) + "]");
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

}  // namespace
}  // namespace halvestra
