/*
 * Starts Chromium with two pipes and exchanges NUL-terminated JSON with it, one request at a time.
 * Each request gets a new id, and messages are read until the one with that id arrives; bytes read
 * beyond a message wait in a shared buffer. Running a script opens a new page, attaches a session
 * to it and goes through the same request path. Closing asks the browser to end, waits for it and
 * reaps the process.
 */
#include "tests/support/headless_chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/waits.h"

extern char** environ;

namespace halvestra::testing {
namespace {

using namespace std::chrono_literals;

// A descriptor moved above the ones the browser gets (3 and 4), close-on-exec.
int highDescriptor(int fd) {
  // Returns the lowest free descriptor from 10 up. A pipe end that already sat on 3 or 4 could
  // otherwise be overwritten by the dup2 actions of the spawn. The old descriptor is closed even
  // when the copy fails.
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  if (high < 0) throw std::runtime_error("fcntl F_DUPFD_CLOEXEC failed");
  return high;
}

// A missing member and one that is not a string both give "".
std::string textMember(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  return m && m->isString() ? m->asString() : std::string();
}

}  // namespace

HeadlessChromium::HeadlessChromium(const std::string& userData, const std::vector<std::string>& extraArgs) {
  int toBrowser[2], fromBrowser[2];
  if (::pipe(toBrowser) != 0 || ::pipe(fromBrowser) != 0) throw std::runtime_error("pipe failed");
  for (int* fd : {&toBrowser[0], &toBrowser[1], &fromBrowser[0], &fromBrowser[1]}) *fd = highDescriptor(*fd);
  std::vector<std::string> args{kChromiumExecutable,
                                "--user-data-dir=" + userData,
                                "--headless=new",
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--disable-background-networking",
                                "--disable-sync",
                                "--password-store=basic",
                                "--remote-debugging-pipe"};
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  args.push_back("about:blank");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change from here until the spawn
  // has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // dup2 leaves 3 and 4 open across exec, while the high descriptors close there. The browser
  // therefore holds only its own two pipe ends.
  posix_spawn_file_actions_adddup2(&fa, toBrowser[0], 3);
  posix_spawn_file_actions_adddup2(&fa, fromBrowser[1], 4);
  const int rc = ::posix_spawn(&pid_, kChromiumExecutable, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(toBrowser[0]);
  ::close(fromBrowser[1]);
  // The browser's ends are closed in this process by now, so the end of the browser shows up as
  // end of file in nextMessage.
  write_ = toBrowser[1];
  read_ = fromBrowser[0];
  // The destructor does not run for a constructor that throws, so the remaining ends are closed
  // here.
  if (rc != 0) {
    ::close(write_);
    ::close(read_);
    throw std::runtime_error("posix_spawn of chromium failed");
  }
}

HeadlessChromium::~HeadlessChromium() { close(); }

// May be called more than once: pid_ is -1 after the first time, and the destructor then does
// nothing.
void HeadlessChromium::close() {
  if (pid_ <= 0) return;
  try {
    // The browser may end before its answer is read, which makes send throw. The wait below
    // decides whether it ended.
    send("Browser.close", json::Value::object());
  } catch (const std::exception&) {
  }
  ::close(write_);
  ::close(read_);
  // The orderly exit is awaited; only a browser that never gets there is killed.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // A pidfd becomes readable when the process ends, which gives the wait a time limit that waitpid
  // lacks.
  pollfd p{pidfd, POLLIN, 0};
  if (pidfd < 0 || ::poll(&p, 1, static_cast<int>(kEventBound.count())) != 1) {
    reportBoundReached("the orderly exit of the headless browser (pid " + std::to_string(pid_) + ")");
    ::kill(pid_, SIGKILL);
  }
  if (pidfd >= 0) ::close(pidfd);
  // Reaps the process, ended or killed, so that no zombie stays behind.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

json::Value HeadlessChromium::send(const std::string& method, json::Value params, const std::string& session) {
  json::Value request = json::Value::object();
  request.set("id", static_cast<long long>(++sequence_));
  request.set("method", method);
  request.set("params", std::move(params));
  if (!session.empty()) request.set("sessionId", session);
  std::string text = json::write(request);
  // The NUL ends the message; without it the browser would go on waiting for the rest.
  text.push_back('\0');
  // A pipe may take only part of the text, so writing continues from off.
  for (size_t off = 0; off < text.size();) {
    const ssize_t n = ::write(write_, text.data() + off, text.size() - off);
    if (n <= 0) throw std::runtime_error("write to the browser failed");
    off += static_cast<size_t>(n);
  }
  // One deadline covers the whole wait, so a stream of events cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + kEventBound;
  for (;;) {
    const std::string message = nextMessage(deadline);
    auto v = json::parse(message);
    if (!v) throw std::runtime_error("the browser wrote no JSON: " + message.substr(0, 200));
    const json::Value* id = v->find("id");
    // Events have no id, and answers to earlier requests have a lower one. An id without an
    // integer value counts as 0, which never matches because sequence_ is at least 1 here.
    if (!id || !id->isNumber() || id->asInt64().value_or(0) != sequence_) continue;
    // Thrown as runtime_error, which the retry in evaluate relies on.
    if (const json::Value* error = v->find("error")) throw std::runtime_error(method + ": " + json::write(*error));
    const json::Value* result = v->find("result");
    return result ? *result : json::Value::object();
  }
}

// Each call opens a page of its own, which stays open until the browser closes.
std::string HeadlessChromium::evaluate(const std::string& url, const std::string& expression) {
  json::Value create = json::Value::object();
  create.set("url", url);
  const std::string target = textMember(send("Target.createTarget", std::move(create)), "targetId");
  json::Value attach = json::Value::object();
  attach.set("targetId", target);
  // With flatten, the messages of the session travel over the same pipe, marked by sessionId.
  attach.set("flatten", true);
  const std::string session = textMember(send("Target.attachToTarget", std::move(attach)), "sessionId");
  auto run = [&](const std::string& text) {
    json::Value eval = json::Value::object();
    eval.set("expression", text);
    // The answer comes once a promise has settled, and returnByValue puts the value itself into
    // it.
    eval.set("awaitPromise", true);
    eval.set("returnByValue", true);
    return send("Runtime.evaluate", std::move(eval), session);
  };
  // The new page can still show its first empty document, which the navigation to url then
  // replaces: a script there ends with its document (the browser answers with an error), so the
  // page is awaited first, and asked again in the document that follows.
  for (int documents = 1;; ++documents) {
    try {
      run("new Promise(r => document.readyState === 'complete' && location.href !== 'about:blank' ? r() : "
          "addEventListener('load', () => r()))");
      break;
    } catch (const std::runtime_error&) {
      // Two documents may vanish under the script; an error in the third goes to the caller.
      if (documents == 3) throw;
    }
  }
  json::Value out = run(expression);
  const json::Value* result = out.find("result");
  // A script that throws still gets an ordinary answer, with exceptionDetails in it, so send does
  // not catch this case.
  if (!result || out.find("exceptionDetails")) throw std::runtime_error("script failed: " + json::write(out));
  // Only a string comes back as text; a number or undefined gives "".
  return textMember(*result, "value");
}

// Takes one message off the front of pending_, reading more only when no full one is there. If a
// read brings "A", NUL, "B", this call returns A, and B waits until its own NUL arrives.
std::string HeadlessChromium::nextMessage(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (const size_t end = pending_.find('\0'); end != std::string::npos) {
      std::string message = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return message;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{read_, POLLIN, 0};
    // A poll that fails ends here too, with the same message as a timeout.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
      throw std::runtime_error("the browser did not answer within the tests' outer bound");
    }
    char buf[65536];
    const ssize_t n = ::read(read_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("the browser closed its pipe");
    pending_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace halvestra::testing
