// halvestra-job: the job that every browser of the agent runs in.
//
//   halvestra-job --control-fd=C --exec-fd=E [--map-fd=F:T]... -- ARGV0 [ARG]...
//
// The agent starts it with its standard streams on /dev/null and only C, E and the Fs open. C is
// an AF_UNIX stream socket to the agent, E a read-only descriptor of the program to run. The
// helper becomes a child subreaper, so that every process the browser leaves behind is adopted
// here rather than by init, forks the browser and holds it before exec until the agent says
// "go". It reports on C:
//   held PID                 the browser's process exists and waits
//   running | failed ERRNO   after "go": exec succeeded, or failed (the browser exits 127)
//   exited code N | exited signal N
//   empty                    no process whose parent chain reaches the helper is left; exit 0
// and obeys "go", "term" (SIGTERM to the browser) and "kill" (SIGKILL to the whole tree until it
// is empty). An EOF or error on C, or a line it does not know, kills the tree likewise: the agent
// has gone or can no longer be trusted to end the browser. It never writes to standard output.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

struct Mapping {
  int from;
  int to;
};

struct CommandLine {
  int control = -1;
  int exec = -1;
  std::vector<Mapping> maps;
  std::vector<char*> argv;  // the child's, NULL-terminated
};

[[noreturn]] void usage(const std::string& why) {
  std::string line = "halvestra-job: " + why + "\n";
  ssize_t n = ::write(2, line.data(), line.size());
  (void)n;
  ::_exit(2);
}

std::optional<int> parseDescriptor(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < 0) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return v;
}

bool descriptorOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine cl;
  int i = 1;
  bool sawControl = false, sawExec = false;
  std::set<int> targets;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 3 || arg.substr(0, 2) != "--") usage("unexpected argument " + std::string(arg));
    size_t eq = arg.find('=');
    if (eq == std::string_view::npos) usage("option without a value: " + std::string(arg));
    std::string_view name = arg.substr(2, eq - 2);
    std::string_view value = arg.substr(eq + 1);
    if (name == "control-fd" || name == "exec-fd") {
      bool& seen = name == "control-fd" ? sawControl : sawExec;
      if (seen) usage("repeated option --" + std::string(name));
      seen = true;
      auto fd = parseDescriptor(value);
      if (!fd) usage("bad descriptor in " + std::string(arg));
      (name == "control-fd" ? cl.control : cl.exec) = *fd;
    } else if (name == "map-fd") {
      size_t colon = value.find(':');
      if (colon == std::string_view::npos) usage("bad mapping " + std::string(arg));
      auto from = parseDescriptor(value.substr(0, colon));
      auto to = parseDescriptor(value.substr(colon + 1));
      if (!from || !to || *to < 3) usage("bad mapping " + std::string(arg));
      if (!targets.insert(*to).second) usage("repeated target in " + std::string(arg));
      cl.maps.push_back({*from, *to});
    } else {
      usage("unknown option --" + std::string(name));
    }
  }
  if (!sawControl) usage("missing --control-fd");
  if (!sawExec) usage("missing --exec-fd");
  if (i >= argc) usage("missing --");
  if (i + 1 >= argc) usage("nothing to run after --");
  if (cl.control < 3 || !descriptorOpen(cl.control)) usage("control descriptor is not open");
  if (cl.exec < 3 || !descriptorOpen(cl.exec)) usage("exec descriptor is not open");
  if (cl.exec == cl.control) usage("control and exec descriptors are the same");
  int type = 0, domain = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(cl.control, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
    usage("control descriptor is not a stream socket");
  len = sizeof domain;
  if (::getsockopt(cl.control, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX)
    usage("control descriptor is not a local socket");
  for (const Mapping& m : cl.maps) {
    // The browser must never hold the channel that speaks for it.
    if (m.from == cl.control) usage("the control descriptor cannot be mapped");
    if (m.from < 3 || !descriptorOpen(m.from)) usage("mapped descriptor is not open");
  }
  for (int j = i + 1; j < argc; ++j) cl.argv.push_back(argv[j]);
  cl.argv.push_back(nullptr);
  return cl;
}

// Closes every descriptor from 3 up that is not in keep.
void closeAllBut(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned lo = 3;
  for (int fd : keep) {
    if (fd < static_cast<int>(lo)) continue;
    if (static_cast<unsigned>(fd) > lo) ::syscall(SYS_close_range, lo, static_cast<unsigned>(fd) - 1, 0);
    lo = static_cast<unsigned>(fd) + 1;
  }
  ::syscall(SYS_close_range, lo, ~0U, 0);
}

// The child between fork and exec: only async-signal-safe calls.
[[noreturn]] void runChild(const CommandLine& cl, pid_t helper, int goRead, int errWrite) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != helper) ::_exit(127);
  // Move everything the child still needs above every target, then put the mappings in place.
  int base = 3;
  for (const Mapping& m : cl.maps) base = std::max(base, m.to + 1);
  int exec = ::fcntl(cl.exec, F_DUPFD_CLOEXEC, base);
  int go = ::fcntl(goRead, F_DUPFD_CLOEXEC, base);
  int err = ::fcntl(errWrite, F_DUPFD_CLOEXEC, base);
  if (exec < 0 || go < 0 || err < 0) ::_exit(127);
  int high[64];
  size_t n = std::min<size_t>(cl.maps.size(), 64);
  if (cl.maps.size() > 64) ::_exit(127);
  for (size_t i = 0; i < n; ++i) {
    high[i] = ::fcntl(cl.maps[i].from, F_DUPFD_CLOEXEC, base);
    if (high[i] < 0) ::_exit(127);
  }
  for (size_t i = 0; i < n; ++i) {
    if (::dup2(high[i], cl.maps[i].to) < 0) ::_exit(127);
  }
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) ::_exit(127);
  for (int s = 0; s < 3; ++s) {
    if (::dup2(null, s) < 0) ::_exit(127);
  }
  // Keep the targets and the three private descriptors (close-on-exec); nothing else.
  int keepFds[64 + 3];
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) keepFds[k++] = cl.maps[i].to;
  keepFds[k++] = exec;
  keepFds[k++] = go;
  keepFds[k++] = err;
  std::sort(keepFds, keepFds + k);
  unsigned lo = 3;
  for (size_t i = 0; i < k; ++i) {
    unsigned fd = static_cast<unsigned>(keepFds[i]);
    if (fd < lo) continue;
    if (fd > lo) ::syscall(SYS_close_range, lo, fd - 1, 0);
    lo = fd + 1;
  }
  ::syscall(SYS_close_range, lo, ~0U, 0);

  // The kernel's own call: the C library refuses the signals it reserves for itself, which a
  // parent may still have left ignored.
  struct {
    void* handler;
    unsigned long flags;
    void* restorer;
    unsigned long mask;
  } dfl{};
  dfl.handler = reinterpret_cast<void*>(SIG_DFL);
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  char byte = 0;
  ssize_t r;
  do {
    r = ::read(go, &byte, 1);
  } while (r < 0 && errno == EINTR);
  if (r != 1) ::_exit(127);
  ::syscall(SYS_execveat, exec, "", cl.argv.data(), environ, AT_EMPTY_PATH);
  int e = errno;
  ssize_t w = ::write(err, &e, sizeof e);
  (void)w;
  ::_exit(127);
}

class Helper {
 public:
  explicit Helper(CommandLine cl) : cl_(std::move(cl)) {}

  int run() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return fatal();
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigaddset(&chld, SIGPIPE);
    if (::sigprocmask(SIG_BLOCK, &chld, nullptr) != 0) return fatal();
    sigdelset(&chld, SIGPIPE);
    sigfd_ = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    int goPipe[2], errPipe[2];
    if (sigfd_ < 0 || ::pipe2(goPipe, O_CLOEXEC) != 0) return fatal();
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return fatal();
    pid_t self = ::getpid();
    pid_t child = ::fork();
    if (child < 0) return fatal();
    if (child == 0) runChild(cl_, self, goPipe[0], errPipe[1]);
    child_ = child;
    // The browser holds its descriptors now; the job keeping them would keep the browser's pipes
    // open after the browser has gone.
    std::set<int> handedOver{cl_.exec};
    for (const Mapping& m : cl_.maps) handedOver.insert(m.from);
    for (int fd : handedOver) ::close(fd);
    ::close(goPipe[0]);
    ::close(errPipe[1]);
    goWrite_ = goPipe[1];
    errRead_ = errPipe[0];
    send("held " + std::to_string(child_));
    loop();
    send("empty");
    return 0;
  }

 private:
  int fatal() {
    // Nothing was started, or the fork failed: there is no tree to report on.
    return 1;
  }

  void send(const std::string& line) {
    if (controlBroken_) return;
    std::string out = line + "\n";
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::send(cl_.control, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        controlBroken_ = true;
        killing_ = true;
        return;
      }
      off += static_cast<size_t>(n);
    }
  }

  void loop() {
    for (;;) {
      if (killing_) killTree();
      if (reaped_ && noChildrenLeft()) return;
      pollfd fds[3];
      nfds_t n = 0;
      fds[n++] = {sigfd_, POLLIN, 0};
      int controlAt = -1, errAt = -1;
      if (!controlBroken_) {
        controlAt = static_cast<int>(n);
        fds[n++] = {cl_.control, POLLIN, 0};
      }
      if (errRead_ >= 0 && went_) {
        errAt = static_cast<int>(n);
        fds[n++] = {errRead_, POLLIN, 0};
      }
      int r = ::poll(fds, n, killing_ ? 10 : -1);
      if (r < 0 && errno != EINTR) {
        killing_ = true;
        continue;
      }
      if (r <= 0) continue;
      if (errAt >= 0 && fds[errAt].revents) readExecStatus();
      if (controlAt >= 0 && fds[controlAt].revents) readControl();
      if (fds[0].revents) {
        signalfd_siginfo info[16];
        while (::read(sigfd_, info, sizeof info) > 0) {
        }
        reap();
      }
    }
  }

  void readExecStatus() {
    int e = 0;
    ssize_t n;
    do {
      n = ::read(errRead_, &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    ::close(errRead_);
    errRead_ = -1;
    send(n == static_cast<ssize_t>(sizeof e) ? "failed " + std::to_string(e) : std::string("running"));
  }

  void readControl() {
    char buf[256];
    ssize_t n = ::recv(cl_.control, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      controlBroken_ = true;
      killing_ = true;
      return;
    }
    input_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = input_.find('\n')) != std::string::npos) {
      std::string line = input_.substr(0, nl);
      input_.erase(0, nl + 1);
      command(line);
    }
    if (input_.size() > 64) {
      input_.clear();
      unknownLine();
    }
  }

  void command(const std::string& line) {
    if (line == "go") {
      if (!went_ && goWrite_ >= 0) {
        went_ = true;
        char g = 'g';
        ssize_t w = ::write(goWrite_, &g, 1);
        (void)w;
        ::close(goWrite_);
        goWrite_ = -1;
      }
    } else if (line == "term") {
      if (!reaped_) ::kill(child_, SIGTERM);
    } else if (line == "kill") {
      killing_ = true;
    } else {
      unknownLine();
    }
  }

  void unknownLine() {
    // Whoever sends lines the job does not know is not an agent the job can obey any longer.
    controlBroken_ = true;
    killing_ = true;
  }

  void reap() {
    for (;;) {
      int status = 0;
      pid_t p = ::waitpid(-1, &status, WNOHANG);
      if (p <= 0) return;
      if (p == child_ && !reaped_) {
        reaped_ = true;
        if (goWrite_ >= 0) {
          ::close(goWrite_);
          goWrite_ = -1;
        }
        // "running" or "failed" always comes before "exited": the child's end closed its end.
        if (errRead_ >= 0 && went_) readExecStatus();
        if (WIFEXITED(status)) send("exited code " + std::to_string(WEXITSTATUS(status)));
        else if (WIFSIGNALED(status)) send("exited signal " + std::to_string(WTERMSIG(status)));
      }
    }
  }

  bool noChildrenLeft() {
    reap();
    siginfo_t info{};
    // WNOWAIT: only asks whether a child (live or zombie) exists.
    int r = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    return r < 0 && errno == ECHILD;
  }

  // Every process whose parent chain reaches the helper, from the process table.
  std::map<pid_t, pid_t> descendants() {
    std::map<pid_t, pid_t> parentOf;
    DIR* d = ::opendir("/proc");
    if (!d) return {};
    while (dirent* e = ::readdir(d)) {
      pid_t pid = 0;
      std::string_view name = e->d_name;
      auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (ec != std::errc() || p != name.data() + name.size()) continue;
      if (auto ppid = parentPid(pid)) parentOf[pid] = *ppid;
    }
    ::closedir(d);
    std::map<pid_t, pid_t> tree;
    pid_t self = ::getpid();
    bool grew = true;
    while (grew) {
      grew = false;
      for (auto [pid, ppid] : parentOf) {
        if (tree.contains(pid)) continue;
        if (ppid == self || tree.contains(ppid)) {
          tree[pid] = ppid;
          grew = true;
        }
      }
    }
    return tree;
  }

  static std::optional<pid_t> parentPid(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::string_view text(buf, static_cast<size_t>(n));
    size_t close = text.rfind(')');
    if (close == std::string_view::npos || close + 4 >= text.size()) return std::nullopt;
    // ") S PPID ..."
    std::string_view rest = text.substr(close + 4);
    pid_t ppid = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
    if (ec != std::errc()) return std::nullopt;
    return ppid;
  }

  void killTree() {
    if (!reaped_) ::kill(child_, SIGKILL);
    for (auto [pid, ppid] : descendants()) {
      if (pid == child_) continue;
      // Signal through a process descriptor taken after checking the parent again, so that a
      // pid reused between the scan and the signal is never hit.
      int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (pidfd < 0) continue;
      if (parentPid(pid) == ppid) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      ::close(pidfd);
    }
  }

  CommandLine cl_;
  int sigfd_ = -1;
  int goWrite_ = -1;
  int errRead_ = -1;
  pid_t child_ = 0;
  bool went_ = false;
  bool reaped_ = false;
  bool killing_ = false;
  bool controlBroken_ = false;
  std::string input_;
};

}  // namespace

int main(int argc, char** argv) {
  CommandLine cl = parseCommandLine(argc, argv);
  std::vector<int> keep{cl.control, cl.exec};
  for (const Mapping& m : cl.maps) keep.push_back(m.from);
  closeAllBut(keep);
  return Helper(std::move(cl)).run();
}
