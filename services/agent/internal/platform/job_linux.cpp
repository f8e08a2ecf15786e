#include "internal/platform/job.h"
#include "internal/platform/window_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

extern char** environ;

namespace halvestra::platform {

namespace {

// Lines of the job are short ASCII words and numbers; anything longer is not the job speaking.
constexpr size_t maxLine = 64;
// The job answers "held" and "running" as soon as its fork or exec returns. The whole start,
// from the helper's spawn to the exec report, gets one fixed limit: a launch runs it under the
// runtime's lock, so a helper or an exec that hangs must not hold every other request with it.
// Past the limit the start fails and the job, closed, kills what it holds.
constexpr auto startLimit = std::chrono::seconds(10);

int remainingMs(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The agent's environment for the job, without CHROME_DESKTOP: Chromium names its window class
// after it, and the agent's windows must carry the class the browser gives itself.
std::vector<char*> jobEnvironment() {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("CHROME_DESKTOP=")) continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

// Function-local, so that a program may name its copy from its own static initialisers.
struct HelperChoice {
  std::mutex mu;
  std::string path;
};
HelperChoice& helperChoice() {
  static HelperChoice choice;
  return choice;
}

std::optional<int64_t> parseNumber(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

// A copy of fd that is 3 or above, since the job's standard streams are opened over 0 to 2.
int aboveStandardStreams(int fd, int& owned) {
  if (fd >= 3) return fd;
  owned = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  return owned;
}

}  // namespace

std::string jobHelperPath() {
  {
    std::lock_guard lock(helperChoice().mu);
    if (!helperChoice().path.empty()) return helperChoice().path;
  }
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Never a bare name: that would run whatever the current folder holds.
  if (ec || !self.is_absolute()) return "";
  return (self.parent_path() / "halvestra-job").string();
}

void setJobHelperPath(std::string path) {
  std::lock_guard lock(helperChoice().mu);
  helperChoice().path = std::move(path);
}

Job::~Job() { (void)close(); }

bool Job::firstProcessRunning() const {
  if (pidfd_ < 0) return false;
  // A process descriptor becomes readable when its process ends.
  pollfd p{pidfd_, POLLIN, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

Result<std::unique_ptr<Job>> Job::startSuspended(int executableFd, const std::vector<std::string>& argv,
                                                 const std::vector<int>& inherit) {
  const auto startBy = std::chrono::steady_clock::now() + startLimit;
  if (argv.empty()) return fail("nothing to start");
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos) return fail("argument holds a NUL byte");
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return fail(systemError("create job channel", errno));
  std::vector<int> owned;
  auto cleanup = [&] {
    for (int fd : owned) ::close(fd);
  };
  auto lift = [&](int fd) {
    int copy = -1;
    int use = aboveStandardStreams(fd, copy);
    if (copy >= 0) owned.push_back(copy);
    return use;
  };
  int control = lift(sv[1]);
  int exec = lift(executableFd);
  std::vector<int> maps;
  for (int fd : inherit) maps.push_back(lift(fd));
  bool lifted = control >= 0 && exec >= 0;
  for (int fd : maps) lifted = lifted && fd >= 0;
  if (!lifted) {
    int e = errno;
    cleanup();
    ::close(sv[0]);
    ::close(sv[1]);
    return fail(systemError("prepare job descriptors", e));
  }

  std::string helper = jobHelperPath();
  if (helper.empty()) {
    cleanup();
    ::close(sv[0]);
    ::close(sv[1]);
    return fail("job helper not found beside the agent");
  }
  std::vector<std::string> args{helper, "--control-fd=" + std::to_string(control),
                                "--exec-fd=" + std::to_string(exec)};
  for (size_t i = 0; i < maps.size(); ++i)
    args.push_back("--map-fd=" + std::to_string(maps[i]) + ":" + std::to_string(3 + i));
  args.push_back("--");
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> cargs;
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A descriptor duplicated onto itself loses close-on-exec in the child only, so exactly these
  // reach the job, whatever other threads of the agent open meanwhile.
  posix_spawn_file_actions_adddup2(&actions, control, control);
  posix_spawn_file_actions_adddup2(&actions, exec, exec);
  for (int fd : maps) posix_spawn_file_actions_adddup2(&actions, fd, fd);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Its own process group: a terminal's interrupt reaches the agent, which ends its browsers in
  // order, and not the jobs directly.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t helperPid = 0;
  std::vector<char*> env = jobEnvironment();
  int rc = ::posix_spawn(&helperPid, helper.c_str(), &actions, &attr, cargs.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  cleanup();
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return fail(systemError("start job helper " + helper, rc));
  }

  std::unique_ptr<Job> job(new Job());
  job->control_ = sv[0];
  job->helperPid_ = helperPid;
  job->startBy_ = startBy;
  auto line = job->readLine(remainingMs(startBy));
  if (!line) return fail(wrap(line.error(), "job did not hold the process"));
  std::string_view l = *line;
  auto pid = l.starts_with("held ") ? parseNumber(l.substr(5)) : std::nullopt;
  if (!pid || *pid == 0) return fail("job did not hold the process: unexpected line");
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*pid), 0));
  if (pidfd < 0) return fail(systemError("open held process", errno));
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  job->pid_ = *pid;
  job->pidfd_ = pidfd;
  return job;
}

Result<std::string> Job::readLine(int timeoutMs) {
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      for (char c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
          return fail("job sent a malformed line");
      }
      return line;
    }
    if (pending_.size() > maxLine) return fail("job sent a malformed line");
    if (control_ < 0) return fail("job channel closed");
    if (timeoutMs >= 0) {
      pollfd p{control_, POLLIN, 0};
      int r = ::poll(&p, 1, timeoutMs);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(systemError("wait for job", errno));
      if (r == 0) return fail("job did not answer in time");
    }
    char buf[128];
    ssize_t n = ::recv(control_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError("read job channel", errno));
    if (n == 0) return fail("job channel ended before the job was empty");
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool Job::sendLine(const char* line) {
  if (control_ < 0) return false;
  std::string out = std::string(line) + "\n";
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::send(control_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

Result<void> Job::resume() {
  if (!sendLine("go")) return fail("job channel closed before the start");
  auto line = readLine(remainingMs(startBy_));
  if (!line) return fail(wrap(line.error(), "job did not start the process"));
  if (*line == "running") {
    running_ = true;
    return {};
  }
  std::string_view l = *line;
  if (l.starts_with("failed ")) {
    if (auto e = parseNumber(l.substr(7)); e && *e < 4096) return fail(systemError("exec", static_cast<int>(*e)));
  }
  return fail("job did not start the process: unexpected line");
}

// A browser with windows is asked to close them, as its user would: it then shuts down in order
// and writes what it still holds (a SIGTERM ends it without writing its last cookies). One without
// a window (headless, or no display) gets SIGTERM.
void Job::closeWindows() {
  if (pid_ > 0 && requestJobWindowsClose(pid_)) return;
  (void)sendLine("term");
}

void Job::terminate() { (void)sendLine("kill"); }

Result<uint32_t> Job::waitEmpty() {
  for (;;) {
    auto line = readLine(-1);
    if (!line) return fail(line.error());
    std::string_view l = *line;
    if (l == "empty") {
      if (!exitCode_) return fail("job was empty before its process exited");
      return *exitCode_;
    }
    std::optional<int64_t> n;
    if (l.starts_with("exited code ") && (n = parseNumber(l.substr(12))) && *n <= 255 && !exitCode_) {
      exitCode_ = static_cast<uint32_t>(*n);
    } else if (l.starts_with("exited signal ") && (n = parseNumber(l.substr(14))) && *n > 0 && *n < 128 &&
               !exitCode_) {
      exitCode_ = static_cast<uint32_t>(128 + *n);
    } else if (l == "running" || l.starts_with("failed ")) {
      // The start's own answer, when nobody read it yet.
    } else {
      return fail("job sent a malformed line");
    }
  }
}

Result<void> Job::close() {
  if (control_ < 0 && helperPid_ == 0) return {};
  if (control_ >= 0) {
    ::close(control_);
    control_ = -1;
  }
  if (pidfd_ >= 0) {
    ::close(pidfd_);
    pidfd_ = -1;
  }
  if (helperPid_ == 0) return {};
  // A job whose start did not complete may have a helper that no longer listens (the reason the
  // start gave up); it holds nothing that must end in order, so it is killed rather than awaited
  // for ever. Its held child dies with it.
  if (!running_) ::kill(static_cast<pid_t>(helperPid_), SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(helperPid_), &status, 0);
  } while (r < 0 && errno == EINTR);
  helperPid_ = 0;
  if (r < 0) return fail(systemError("collect job", errno));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return fail("job ended with status " + std::to_string(WEXITSTATUS(status)));
  return fail("job ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace halvestra::platform
