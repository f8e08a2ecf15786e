/*
 * Starts a private Xvfb server and, on request, openbox on it, and stops both when the object
 * goes. start learns the display number through a pipe, since the server picks the number itself,
 * and only then can startWindowManager open the display and point openbox at it. The manager
 * counts as running once its property is on the root window. server_ and wm_ hold the process ids,
 * and stopProcess resets an id to -1 after its wait.
 */
#include "tests/support/x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/waits.h"

extern char** environ;

namespace halvestra::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Starts a program found on PATH with its standard streams on /dev/null, in the caller's
// environment with extraEnv laid over it.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int keepFd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto& x : extraEnv) {
      // Compares up to and including the '=': DISPLAY=:99 drops DISPLAY=:0 but keeps DISPLAYS=1.
      // Each entry needs its '=', since without one zero characters are compared and every
      // inherited variable is dropped.
      if (std::strncmp(*e, x.c_str(), x.find('=') + 1) == 0) replaced = true;
    }
    if (!replaced) envStore.emplace_back(*e);
  }
  for (const auto& x : extraEnv) envStore.push_back(x);
  std::vector<char*> envp;
  // These pointers go into envStore, so they are taken only once it has stopped growing.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  (void)keepFd;
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

void stopProcess(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto until = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  // 0 means the child still runs; its pid, now reaped, or an error ends the loop. After five
  // seconds SIGKILL follows, with a blocking wait to reap it.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A later call then returns at once and cannot signal another process that was given the same
  // id.
  pid = -1;
}

// Whether a window manager has announced itself on the root window (EWMH).
bool windowManagerRunning(Display* dpy) {
  Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  int rc = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                              &after, &data);
  // A missing property also returns Success, with type None, so the type and count must be checked
  // too.
  bool ok = rc == Success && type == XA_WINDOW && count == 1;
  if (data != nullptr) XFree(data);
  return ok;
}

}  // namespace

std::unique_ptr<XDisplay> XDisplay::start(const Options& options) {
  // Owned from here on, so a throw below runs the destructor, which stops what has been started.
  std::unique_ptr<XDisplay> x(new XDisplay());
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // Xvfb writes the display number it chose to this descriptor once it accepts clients.
  std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                   std::to_string(options.width) + "x" + std::to_string(options.height) + "x24",
                                   "-nolisten", "tcp", "-noreset"};
  for (const auto& a : options.serverArgs) argv.push_back(a);
  {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    int rc = posix_spawnp(&x->server_, "Xvfb", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error(std::string("cannot start Xvfb: ") + std::strerror(rc));
    }
  }
  std::string number;
  auto until = Clock::now() + kEventBound;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
    char c;
    ssize_t n = ::read(fds[0], &c, 1);
    // The bytes 9, 9 and newline give display :99. A read of 0 means that no process holds the
    // write end any more, as when Xvfb exits early; the parent closed its own copy above, or this
    // end could not be seen.
    if (n <= 0 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not report a display");
  x->display_ = ":" + number;
  if (options.windowManager) x->startWindowManager();
  return x;
}

void XDisplay::startWindowManager() {
  stopWindowManager();
  Display* dpy = XOpenDisplay(display_.c_str());
  if (dpy == nullptr) throw std::runtime_error("cannot open " + display_);
  // Watch the root window's properties before the manager starts, so its announcement cannot
  // be missed.
  XSelectInput(dpy, DefaultRootWindow(dpy), PropertyChangeMask);
  // The request must reach the server before openbox starts; Xlib could otherwise still hold it in
  // its buffer.
  XSync(dpy, False);
  wm_ = spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + display_}, -1);
  auto until = Clock::now() + kEventBound;
  bool up = windowManagerRunning(dpy);
  while (!up && Clock::now() < until) {
    // Events serve only as wake-ups: they are thrown away and the property is read again.
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
    }
    up = windowManagerRunning(dpy);
    if (up) break;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (left > 0) ::poll(&p, 1, left);
  }
  XCloseDisplay(dpy);
  if (!up) throw std::runtime_error("openbox did not take the display");
}

void XDisplay::stopWindowManager() { stopProcess(wm_); }

XDisplay::~XDisplay() {
  // The manager is a client of the server, so it goes first.
  stopProcess(wm_);
  stopProcess(server_);
}

}  // namespace halvestra::testing
