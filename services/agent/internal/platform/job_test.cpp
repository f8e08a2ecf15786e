// The job helper, run as a program against every rule of its contract.
#include "internal/platform/job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/process.h"
#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"

// posix_spawn takes the environment as an argument, so the helper is given the test's own.
extern char** environ;

namespace halvestra::platform {
namespace {

using namespace std::chrono_literals;

// One run of halvestra-job with a control socket, its stderr and stdout captured.
struct HelperRun {
  // Zero means there is nothing left to collect: exitStatus() sets it after its wait.
  pid_t pid = 0;
  int control = -1;  // the test's end
  int stdoutRead = -1;
  int stderrRead = -1;
  // Bytes received but not yet handed out by line(): whole lines, or the start of one.
  std::string pending;

  // The control end is closed before the wait, and that order matters. The end of the channel
  // makes the helper kill its tree and leave, so a test that stops early at a failed ASSERT does
  // not hang in waitpid.
  ~HelperRun() {
    if (control >= 0) ::close(control);
    if (pid > 0) {
      int st;
      ::waitpid(pid, &st, 0);
    }
    if (stdoutRead >= 0) ::close(stdoutRead);
    if (stderrRead >= 0) ::close(stderrRead);
  }

  // The next line from the helper, or empty after timeout or EOF.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 10s) {
    // The deadline is fixed once, so a line arriving in small pieces cannot stretch the timeout.
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Buffered text is looked at before the socket. If "running\nexited code 0\n" arrives in one
      // recv, the first call returns "running" and the second returns "exited code 0" without
      // polling.
      size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{control, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[256];
      ssize_t n = ::recv(control, buf, sizeof buf, 0);
      // Zero means the helper has closed its end. Both this and an error give no line, and an
      // unfinished line stays in pending.
      if (n <= 0) return std::nullopt;
      pending.append(buf, static_cast<size_t>(n));
    }
  }

  // MSG_NOSIGNAL turns a write to a helper that has gone into a failed assertion instead of a
  // SIGPIPE that would end the test program. The ASSERT leaves only this function; the calling
  // test goes on.
  void send(const std::string& l) {
    std::string out = l + "\n";
    ASSERT_EQ(::send(control, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
  }

  // Folds both kinds of ending into one number. Exit statuses stay within 0 to 255, so a helper
  // killed by signal 9 gives 1009 and cannot be mistaken for one. Clearing pid keeps the
  // destructor from waiting again.
  int exitStatus() {
    int st = 0;
    EXPECT_EQ(::waitpid(pid, &st, 0), pid);
    pid = 0;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
  }

  // Reads to the end of the pipe, so it returns only when no process holds the write end any more.
  // That is why startHelper closes its own copies of the write ends after the spawn.
  static std::string drain(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

// Close-on-exec keeps the descriptor out of spawned programs unless a spawn action passes it on.
// The caller must close it or give it to startHelper.
int openFake() { return ::open(testing::fakeBrowserProgram(), O_RDONLY | O_CLOEXEC); }

// Starts the helper with exactly these arguments after its name. The descriptors in pass keep
// their numbers in the helper; "{C}" and "{E}" in args stand for the control socket's and the
// executable's numbers.
std::unique_ptr<HelperRun> startHelper(std::vector<std::string> args, std::vector<int> pass = {},
                                       bool withControl = true, int exec = -1) {
  auto run = std::make_unique<HelperRun>();
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  run->control = sv[0];
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  // A descriptor given by the caller is used up here: startHelper closes it after the spawn, just
  // like the one it opens itself.
  if (exec < 0) exec = openFake();
  for (auto& a : args) {
    // With the executable on descriptor 9, "--map-fd={E}:5" becomes "--map-fd=9:5". Arguments
    // without a placeholder stay as they are.
    for (auto [key, fd] : {std::pair<std::string, int>{"{C}", sv[1]}, {"{E}", exec}}) {
      size_t at;
      while ((at = a.find(key)) != std::string::npos) a.replace(at, key.size(), std::to_string(fd));
    }
  }
  std::vector<std::string> all{testing::jobHelperProgram()};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers lead into the strings of all, which must stay unchanged until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Duplicating a descriptor onto its own number clears its close-on-exec flag in the spawned
  // process. The socket, the executable and the descriptors in pass thus cross the exec under the
  // numbers written in the arguments.
  if (withControl) posix_spawn_file_actions_adddup2(&fa, sv[1], sv[1]);
  posix_spawn_file_actions_adddup2(&fa, exec, exec);
  for (int fd : pass) posix_spawn_file_actions_adddup2(&fa, fd, fd);
  EXPECT_EQ(::posix_spawn(&run->pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(sv[1]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(exec);
  run->stdoutRead = out[0];
  run->stderrRead = err[0];
  return run;
}

// A process collected while the test looks at it is simply gone: the check never throws.
bool alive(pid_t pid) { return processAlive(pid); }

// Polls every 5 ms and looks once more after the deadline, so a process that ended during the last
// sleep still counts as gone.
bool goneWithin(pid_t pid, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return !alive(pid);
}

// Waits up to 500 times 10 ms, about five seconds, for the file to appear, then groups its lines
// by their first word. If the file never appears the map is empty, and the size checks in the
// tests fail.
std::map<std::string, std::vector<std::string>> readReport(const std::string& path) {
  std::map<std::string, std::vector<std::string>> r;
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t sp = line.find(' ');
    // A line "fd 3 pipe:[81]" adds "3 pipe:[81]" under "fd". Repeated keys keep their order in the
    // file, and a line without a space becomes a key with an empty value.
    r[line.substr(0, sp)].push_back(sp == std::string::npos ? "" : line.substr(sp + 1));
  }
  return r;
}

// Takes the first line of a run, which must be "held " and the child's process number, and returns
// what follows those five characters. The number stays text because one test builds a /proc path
// from it; without a line the result is empty.
std::string heldPid(HelperRun& run) {
  auto l = run.line();
  EXPECT_TRUE(l && l->starts_with("held ")) << l.value_or("<none>");
  return l ? l->substr(5) : "";
}

// Each case breaks one rule of the command line. The refusal must be complete: status 2, a single
// line on stderr, and nothing on the control socket or stdout.
TEST(JobHelper, RefusesABadCommandLineWithOneLineAndStatusTwo) {
  // A pipe end is an open descriptor but no socket, which is what the "control not a socket" case
  // needs. It is passed to each run, so the number is valid in the helper too.
  int notSocket[2];
  ASSERT_EQ(::pipe2(notSocket, O_CLOEXEC), 0);
  std::string pipeFd = std::to_string(notSocket[0]);
  // Numbers that name no descriptor of this process, so none of the helper either.
  int closed = 900;
  while (::fcntl(closed, F_GETFD) != -1 || ::fcntl(closed + 1, F_GETFD) != -1) closed += 2;
  // Two numbers, so that the executable case and the mapping case each name a closed descriptor.
  std::string closedFd = std::to_string(closed), closedMapped = std::to_string(closed + 1);
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"nothing", {}},
      {"missing control", {"--exec-fd={E}", "--", "fake"}},
      {"missing exec", {"--control-fd={C}", "--", "fake"}},
      {"repeated control", {"--control-fd={C}", "--control-fd={C}", "--exec-fd={E}", "--", "fake"}},
      {"unknown option", {"--control-fd={C}", "--exec-fd={E}", "--colour=1", "--", "fake"}},
      {"value as its own word", {"--control-fd", "{C}", "--exec-fd={E}", "--", "fake"}},
      {"short form", {"-c={C}", "--exec-fd={E}", "--", "fake"}},
      {"word before --", {"--control-fd={C}", "--exec-fd={E}", "fake", "--", "fake"}},
      {"closed descriptor", {"--control-fd={C}", "--exec-fd=" + closedFd, "--", "fake"}},
      {"closed mapped descriptor", {"--control-fd={C}", "--exec-fd={E}", "--map-fd=" + closedMapped + ":3", "--", "fake"}},
      {"target below 3", {"--control-fd={C}", "--exec-fd={E}", "--map-fd={E}:2", "--", "fake"}},
      {"repeated target", {"--control-fd={C}", "--exec-fd={E}", "--map-fd={E}:5", "--map-fd={E}:5", "--", "fake"}},
      {"control mapped", {"--control-fd={C}", "--exec-fd={E}", "--map-fd={C}:3", "--", "fake"}},
      {"control not a socket", {"--control-fd=" + pipeFd, "--exec-fd={E}", "--", "fake"}},
      {"no --", {"--control-fd={C}", "--exec-fd={E}"}},
      {"nothing after --", {"--control-fd={C}", "--exec-fd={E}", "--"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = startHelper(c.args, {notSocket[0]});
    std::string err = HelperRun::drain(run->stderrRead);
    EXPECT_EQ(run->exitStatus(), 2);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.starts_with("halvestra-job: ")) << err;
    // If the helper has closed its end, this returns at once instead of using up the 200 ms.
    EXPECT_FALSE(run->line(200ms)) << "nothing on the control socket";
    EXPECT_EQ(HelperRun::drain(run->stdoutRead), "");
  }
  ::close(notSocket[0]);
  ::close(notSocket[1]);
}

// Starts the helper with an untidy state (a stray descriptor, a blocked signal and an ignored one)
// and checks that none of it reaches the child.
TEST(JobHelper, HoldsThenRunsTheChildWithOnlyItsMappedDescriptorsAndACleanSignalState) {
  testing::TempDir dir;
  std::string report = dir.join("report");
  int mapped[2];
  ASSERT_EQ(::pipe2(mapped, O_CLOEXEC), 0);
  // A descriptor the command line does not name: the helper must not keep it.
  int stray = ::open("/dev/null", O_RDONLY);
  // The number must be above 2, otherwise the spawn actions for stdin, stdout and stderr would
  // replace the stray in the helper.
  ASSERT_GE(stray, 3);
  // The child must not inherit what the helper was started with.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  // Blocked and ignored signals both survive an exec, so the helper starts with SIGUSR2 blocked
  // and SIGUSR1 ignored. Both are put back in the test once the helper has been spawned.
  auto previous = ::signal(SIGUSR1, SIG_IGN);
  auto run = startHelper({"--control-fd={C}", "--exec-fd={E}", "--map-fd=" + std::to_string(mapped[0]) + ":3",
                          "--map-fd=" + std::to_string(mapped[1]) + ":7", "--", "custom-argv0", "",
                          "two words", "--fake-report=" + report, "--fake-exit=0"},
                         {mapped[0], mapped[1], stray});
  ::signal(SIGUSR1, previous);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(stray);

  std::string pid = heldPid(*run);
  ASSERT_FALSE(pid.empty());
  // Held: the child exists but has not run the program yet.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + pid + "/exe"), std::filesystem::path(testing::jobHelperProgram()));
  EXPECT_FALSE(std::filesystem::exists(report));
  // The helper's own descriptors may take the stray's number again; what must be gone is the
  // stray's file, which nothing else of the helper opens above 2.
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(run->pid) + "/fd")) {
    // The helper's stdin is /dev/null by startHelper's own doing, so the standard descriptors are
    // left out.
    if (std::stoi(e.path().filename().string()) < 3) continue;
    EXPECT_NE(std::filesystem::read_symlink(e.path()), "/dev/null") << "unnamed descriptor kept";
  }

  run->send("go");
  EXPECT_EQ(run->line(), "running");
  EXPECT_EQ(run->line(), "exited code 0");
  EXPECT_EQ(run->line(), "empty");
  EXPECT_EQ(run->exitStatus(), 0);
  EXPECT_EQ(HelperRun::drain(run->stdoutRead), "");

  auto r = readReport(report);
  // The first word after "--" becomes argv[0], and the empty argument and the one with a space
  // must arrive unsplit.
  EXPECT_EQ(r["arg"], (std::vector<std::string>{"custom-argv0", "", "two words", "--fake-report=" + report,
                                                 "--fake-exit=0"}));
  std::vector<std::string> fds = r["fd"];
  // Five are the three standard ones plus the mapped 3 and 7. A sixth would mean that the control
  // socket, the executable or another descriptor of the helper had leaked into the child.
  ASSERT_EQ(fds.size(), 5u) << ::testing::PrintToString(fds);
  EXPECT_EQ(fds[0], "0 /dev/null");
  EXPECT_EQ(fds[1], "1 /dev/null");
  EXPECT_EQ(fds[2], "2 /dev/null");
  EXPECT_TRUE(fds[3].starts_with("3 pipe:")) << fds[3];
  EXPECT_TRUE(fds[4].starts_with("7 pipe:")) << fds[4];
  // In the kernel's mask layout signal n is bit n-1. An inherited block of SIGUSR2 (12) would show
  // as 0000000000000800, an inherited ignore of SIGUSR1 (10) as 0000000000000200.
  EXPECT_EQ(r["sigblk"], std::vector<std::string>{"0000000000000000"});
  EXPECT_EQ(r["sigign"], std::vector<std::string>{"0000000000000000"});
  // With SIGKILL as its parent-death signal the child cannot outlive a helper that dies.
  EXPECT_EQ(r["pdeathsig"], std::vector<std::string>{std::to_string(SIGKILL)});
  // The same number as in "held": the program runs in the held process itself, not in a further
  // child.
  EXPECT_EQ(r["pid"], std::vector<std::string>{pid});
  ::close(mapped[0]);
  ::close(mapped[1]);
}

// The child's fate travels only in the control lines. The helper's own status is 0 in each case,
// even when the program could not be started.
TEST(JobHelper, ReportsHowTheChildEnded) {
  testing::TempDir dir;
  std::string script = dir.join("not-executable");
  { std::ofstream(script) << "data\n"; }
  ::chmod(script.c_str(), 0600);
  struct Case {
    std::string name;
    std::vector<std::string> childArgs;
    // -1 lets startHelper open the fake program; any other descriptor is run in its place and
    // closed by startHelper. The file of mode 0600 has no execute bit, so its exec fails with
    // EACCES.
    int exec;
    std::vector<std::string> lines;
  } cases[] = {
      {"status", {"fake", "--fake-exit=5"}, -1, {"running", "exited code 5", "empty"}},
      {"signal", {"fake", "--fake-signal=10"}, -1, {"running", "exited signal 10", "empty"}},
      {"exec fails", {"fake"}, ::open(script.c_str(), O_RDONLY | O_CLOEXEC),
       {"failed " + std::to_string(EACCES), "exited code 127", "empty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--control-fd={C}", "--exec-fd={E}", "--"};
    args.insert(args.end(), c.childArgs.begin(), c.childArgs.end());
    auto run = startHelper(args, {}, true, c.exec);
    heldPid(*run);
    run->send("go");
    for (const std::string& want : c.lines) EXPECT_EQ(run->line(), want);
    EXPECT_EQ(run->exitStatus(), 0);
  }
}

TEST(JobHelper, TermReachesTheChildAndKillEndsTheWholeTree) {
  testing::TempDir dir;
  // An obedient child ends on term.
  {
    std::string ready = dir.join("ready");
    auto run = startHelper({"--control-fd={C}", "--exec-fd={E}", "--", "fake", "--fake-report=" + ready});
    heldPid(*run);
    run->send("go");
    EXPECT_EQ(run->line(), "running");
    readReport(ready);  // it has taken its SIGTERM handler
    run->send("term");
    EXPECT_EQ(run->line(), "exited code 0");
    EXPECT_EQ(run->line(), "empty");
    EXPECT_EQ(run->exitStatus(), 0);
  }
  // A child that ignores term and leaves a lingering child in a session of its own: the job is
  // not empty after the child exits, and kill ends the lingerer too.
  std::string report = dir.join("report");
  auto run = startHelper({"--control-fd={C}", "--exec-fd={E}", "--", "fake", "--fake-ignore-term",
                          "--fake-linger=0", "--fake-report=" + report});
  std::string pid = heldPid(*run);
  run->send("go");
  EXPECT_EQ(run->line(), "running");
  auto r = readReport(report);
  ASSERT_EQ(r["linger"].size(), 1u);
  pid_t lingerer = std::stoi(r["linger"][0]);
  run->send("term");
  // Silence alone could also mean a slow helper, so the next check asks whether the child itself
  // still lives.
  EXPECT_FALSE(run->line(300ms)) << "the child ignores SIGTERM";
  EXPECT_TRUE(alive(std::stoi(pid)));
  run->send("kill");
  EXPECT_EQ(run->line(), "exited signal 9");
  EXPECT_EQ(run->line(), "empty");
  EXPECT_EQ(run->exitStatus(), 0);
  // No grace period here: once "empty" has been read, the lingerer must already be gone.
  EXPECT_FALSE(alive(lingerer));
}

TEST(JobHelper, WaitsForTheLastProcessOfTheTreeBeforeEmpty) {
  testing::TempDir dir;
  std::string report = dir.join("report");
  // The lingerer lives until the test lets it go, so "empty" read while it still lived is caught
  // whatever the machine's speed.
  std::string release = dir.join("release");
  // The lingerer is released through this named pipe instead of a timer.
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  auto run = startHelper({"--control-fd={C}", "--exec-fd={E}", "--", "fake", "--fake-linger-until=" + release,
                          "--fake-report=" + report, "--fake-exit=0"});
  heldPid(*run);
  run->send("go");
  EXPECT_EQ(run->line(), "running");
  // The child's own exit is reported while the lingerer still runs; only "empty" waits for the
  // rest of the tree.
  EXPECT_EQ(run->line(), "exited code 0");
  auto r = readReport(report);
  ASSERT_EQ(r["linger"].size(), 1u);
  pid_t lingerer = std::stoi(r["linger"][0]);
  EXPECT_TRUE(alive(lingerer));
  EXPECT_FALSE(run->line(300ms)) << "empty while a process of the tree lives";
  // A non-blocking open for writing fails with ENXIO when nobody has the pipe open for reading, so
  // success shows that the lingerer is still waiting. Opening and closing this end lets it go.
  int w = ::open(release.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(w, 0) << "the lingerer holds the other end";
  ::close(w);
  EXPECT_EQ(run->line(), "empty");
  EXPECT_FALSE(alive(lingerer));
  EXPECT_EQ(run->exitStatus(), 0);
}

// Both endings must kill a child that ignores SIGTERM as well as its lingerer, and the helper
// still exits with 0.
TEST(JobHelper, EndOfTheChannelOrAnUnknownLineKillsTheTree) {
  testing::TempDir dir;
  for (bool unknown : {false, true}) {
    SCOPED_TRACE(unknown ? "unknown line" : "end of channel");
    // The names are "report0" and "report1". With one shared name the second round could read the
    // first round's report and its old process number.
    std::string report = dir.join("report" + std::to_string(unknown));
    auto run = startHelper({"--control-fd={C}", "--exec-fd={E}", "--", "fake", "--fake-ignore-term",
                            "--fake-linger=0", "--fake-report=" + report});
    pid_t child = std::stoi(heldPid(*run));
    run->send("go");
    EXPECT_EQ(run->line(), "running");
    auto r = readReport(report);
    ASSERT_EQ(r["linger"].size(), 1u);
    pid_t lingerer = std::stoi(r["linger"][0]);
    if (unknown) {
      run->send("bogus");
    } else {
      ::close(run->control);
      // Keeps the destructor from closing the same number again, when it might already belong to
      // another descriptor.
      run->control = -1;
    }
    EXPECT_EQ(run->exitStatus(), 0);
    // No "empty" line was awaited here, so the processes get a short time to disappear.
    EXPECT_TRUE(goneWithin(child, 2s));
    EXPECT_TRUE(goneWithin(lingerer, 2s));
  }
}

// The child never gets "go", so this covers the end of the channel before the program has started.
TEST(JobHelper, AHeldChildIsKilledWhenTheChannelEnds) {
  auto run = startHelper({"--control-fd={C}", "--exec-fd={E}", "--", "fake"});
  pid_t child = std::stoi(heldPid(*run));
  ::close(run->control);
  run->control = -1;
  EXPECT_EQ(run->exitStatus(), 0);
  EXPECT_TRUE(goneWithin(child, 2s));
}

// The agent's side: the job started through the platform call.
TEST(Job, StartsHeldRunsAndReportsTheExitCode) {
  setJobHelperPath(testing::jobHelperProgram());
  struct Case {
    std::vector<std::string> argv;
    // A death by signal is folded into the code as 128 plus the signal number, so signal 10 gives
    // 138.
    uint32_t code;
  } cases[] = {
      {{"fake", "--fake-exit=3"}, 3},
      {{"fake", "--fake-signal=10"}, 128 + 10},
  };
  for (const Case& c : cases) {
    int fd = openFake();
    // The caller's descriptor is closed right after this call, before resume, so the job must not
    // depend on it later.
    auto job = Job::startSuspended(fd, c.argv, {});
    ::close(fd);
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_GT((*job)->pid(), 0);
    EXPECT_GE((*job)->pidfd(), 0);
    ASSERT_TRUE((*job)->resume());
    auto code = (*job)->waitEmpty();
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, c.code);
    EXPECT_TRUE((*job)->close());
  }
  int fd = openFake();
  // The explicit length 3 keeps the zero byte inside the string. Program arguments end at their
  // first zero byte, so such an argument must be refused rather than arrive as "a".
  EXPECT_FALSE(Job::startSuspended(fd, {"fake", std::string("a\0b", 3)}, {}));
  ::close(fd);
}

}  // namespace
}  // namespace halvestra::platform
