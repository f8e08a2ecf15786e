/*
 * Spawns a child process with its standard output and error on pipes and lets a test follow it to
 * its end. Starting it prepares directory, environment and pipes, then launches one reader thread
 * that appends both streams to buffers under a mutex and signals a condition variable. The line
 * and ready waits consume the stdout buffer, while the exit wait reaps the child and then waits
 * for both streams to close. The exit status is not covered by that mutex, so signalling, polling
 * and waiting for exit belong on one thread.
 */
#include "tests/support/agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "internal/base/json.h"

extern char** environ;

namespace halvestra::testing {

namespace {

// The error number is a parameter because posix_spawn returns its error instead of setting errno.
[[noreturn]] void throwErrno(const std::string& what, int err) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

// Close-on-exec keeps the child from inheriting the read ends and the wake pipe; it gets only the
// copies made by dup2.
void makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno("pipe2", errno);
}

// Resetting to -1 makes a second call harmless, and poll ignores a negative descriptor.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The '=' test demands the whole name: "HOME" matches "HOME=/x" but not "HOMEPAGE=1". It runs only
// after the prefix matched, so the index stays within the entry.
bool envNameIs(const char* entry, std::string_view name) {
  return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
}

// Inherited variables come first, then the two folder variables, then the caller's overrides,
// which replace an entry of the same name. An override without a value stays in the list until the
// final loop skips it, so {"HOME", nullopt} leaves the child without HOME.
std::vector<std::string> childEnvironment(const AgentOptions& o, const std::string& appData) {
  static constexpr std::string_view dropped[] = {"LOCALAPPDATA", "APPDATA", "HOME",
                                                 "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
  std::vector<std::pair<std::string, std::optional<std::string>>> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    bool drop = false;
    for (std::string_view d : dropped) drop = drop || envNameIs(*e, d);
    if (drop) continue;
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    vars.emplace_back(std::string(static_cast<const char*>(*e), eq), std::string(eq + 1));
  }
  vars.emplace_back("LOCALAPPDATA", appData);
  vars.emplace_back("HOME", appData);
  for (const auto& [name, value] : o.env) {
    bool replaced = false;
    for (auto& v : vars) {
      if (v.first == name) {
        v.second = value;
        replaced = true;
      }
    }
    if (!replaced) vars.emplace_back(name, value);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

std::optional<ReadyLine> parseReady(const std::string& line) {
  auto v = json::parse(line);
  if (!v || !v->isObject()) return std::nullopt;
  const json::Value* event = v->find("event");
  if (event == nullptr || !event->isString() || event->asString() != "ready") return std::nullopt;
  ReadyLine r;
  r.raw = line;
  if (const json::Value* b = v->find("baseUrl"); b != nullptr && b->isString()) r.baseUrl = b->asString();
  if (const json::Value* t = v->find("token"); t != nullptr && t->isString()) r.token = t->asString();
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (r.baseUrl.starts_with(prefix)) {
    r.port = static_cast<uint16_t>(std::strtoul(r.baseUrl.c_str() + prefix.size(), nullptr, 10));
  }
  return r;
}

}  // namespace

std::string describe(const ExitStatus& s) {
  if (s.exited()) return "exit status " + std::to_string(s.code);
  return std::string("killed by signal ") + std::to_string(s.signal) + " (" + strsignal(s.signal) + ")";
}

std::unique_ptr<AgentProcess> AgentProcess::start(AgentOptions options) {
  if (options.program.empty()) throw std::runtime_error("AgentOptions::program is empty");
  std::unique_ptr<AgentProcess> p(new AgentProcess());
  if (options.appDataDir.empty()) {
    p->ownDir_.emplace();
    p->appDataDir_ = p->ownDir_->path();
  } else {
    p->appDataDir_ = options.appDataDir;
  }
  std::string workDir = options.workDir.empty() ? p->appDataDir_ : options.workDir;

  int out[2], err[2];
  makePipe(out);
  makePipe(err);
  makePipe(p->wakeFds_);
  p->stdoutFd_ = out[0];
  p->stderrFd_ = err[0];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on its target, so descriptors 1 and 2 survive the exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());

  // The agent starts with default signal handling and nothing blocked, whatever the test runner
  // itself has set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so these are reset explicitly.
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStrings;
  argStrings.push_back(options.program);
  for (const auto& a : options.args) argStrings.push_back(a);
  // These pointers refer into argStrings, which must not change or go away before the spawn; envp
  // depends on envStrings likewise.
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = childEnvironment(options, p->appDataDir_);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are already closed here; otherwise the reader would never see end of
  // file. On failure pid_ is still -1, so the destructor has nothing to kill.
  if (rc != 0) throwErrno("posix_spawn " + options.program, rc);
  p->pid_ = pid;
  // Done before the reader thread exists, so neither the descriptor nor the flag needs the lock.
  if (options.closeStdout) {
    closeFd(p->stdoutFd_);
    p->stdoutClosed_ = true;
  }
  p->reader_ = std::thread([raw = p.get()] { raw->readOutput(); });
  return p;
}

AgentProcess::~AgentProcess() {
  // A stored status means the child was reaped and its pid may belong to another process by now.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  // A descendant of the child may still hold the pipes open, so the reader is woken rather than
  // left to wait for end of file. It must be joined before its descriptors are closed.
  if (reader_.joinable()) {
    char b = 0;
    (void)!::write(wakeFds_[1], &b, 1);
    reader_.join();
  }
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
  closeFd(wakeFds_[0]);
  closeFd(wakeFds_[1]);
}

void AgentProcess::readOutput() {
  char buf[8192];
  for (;;) {
    pollfd fds[3] = {{stdoutFd_, POLLIN, 0}, {stderrFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    {
      std::lock_guard lock(mu_);
      if (stdoutClosed_) fds[0].fd = -1;
      if (stderrClosed_) fds[1].fd = -1;
      if (stdoutClosed_ && stderrClosed_) return;
    }
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake-up wins over pending output, which is dropped.
    if (fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also counts: read then returns 0 and marks the stream closed.
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // The lock is taken only after the read, so callers never wait on pipe input.
      std::lock_guard lock(mu_);
      if (n <= 0) {
        (i == 0 ? stdoutClosed_ : stderrClosed_) = true;
      } else {
        (i == 0 ? stdout_ : stderr_).append(buf, static_cast<size_t>(n));
      }
      cv_.notify_all();
    }
  }
}

// With "a\nb\n" buffered, the first call finds the line feed at 1, returns "a" and moves the
// consumed offset to 2. A last piece without a line feed is never returned, but remains in
// stdoutText().
std::optional<std::string> AgentProcess::readLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t nl = stdout_.find('\n', stdoutConsumed_);
    if (nl != std::string::npos) {
      std::string line = stdout_.substr(stdoutConsumed_, nl - stdoutConsumed_);
      stdoutConsumed_ = nl + 1;
      return line;
    }
    if (stdoutClosed_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A line may have arrived just as the wait timed out; the loop then goes round once more to
      // return it.
      if (stdout_.find('\n', stdoutConsumed_) == std::string::npos) return std::nullopt;
    }
  }
}

std::optional<ReadyLine> AgentProcess::waitReady(std::chrono::milliseconds timeout) {
  // One deadline covers all lines, so steady unrelated output cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = left.count() > 0 ? readLine(left) : std::nullopt;
    if (!line) {
      std::lock_guard lock(mu_);
      // A closed stream means the output ended, so only a real timeout is reported.
      if (!stdoutClosed_) reportBoundReached("the ready line of the agent (pid " + std::to_string(pid_) + ")", timeout);
      return std::nullopt;
    }
    linesRead_.push_back(*line);
    if (auto r = parseReady(*line)) return r;
    if (line->find("\"startup_error\"") != std::string::npos) return std::nullopt;
  }
}

std::string AgentProcess::stdoutText() const {
  std::lock_guard lock(mu_);
  return stdout_;
}

std::string AgentProcess::stderrText() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

void AgentProcess::sendSignal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Also reaps the child. waitpid delivers the status only once, so it is stored for later calls.
bool AgentProcess::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    ExitStatus s;
    if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
    status_ = s;
    return false;
  }
  return true;
}

std::optional<ExitStatus> AgentProcess::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The process's end is awaited on its pidfd, which becomes readable when it exits.
  const int pidfd = status_ ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  while (running()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (pidfd >= 0) ::close(pidfd);
      reportBoundReached("the agent (pid " + std::to_string(pid_) + ") to exit", timeout);
      return std::nullopt;
    }
    pollfd p{pidfd, POLLIN, 0};
    // The pidfd only cuts the wait short; running() decides. Without a pidfd the loop checks every
    // 10 ms.
    if (pidfd < 0 || ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000))) < 0) {
      std::this_thread::sleep_for(10ms);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  // The pipes close when the last holder goes; give the reader a moment to drain them.
  std::unique_lock lock(mu_);
  // With 200 ms left the pipes still get 5 s; with 20 s left they get all 20. The status is
  // returned even if a pipe stays open.
  cv_.wait_until(lock, std::max(deadline, std::chrono::steady_clock::now() + 5s),
                 [this] { return stdoutClosed_ && stderrClosed_; });
  return status_;
}

}  // namespace halvestra::testing
