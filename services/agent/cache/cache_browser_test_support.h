// What the browser tests of the cache family share: Debian's Chromium, visible under Xvfb and
// openbox, loads a cacheable page with a script and images from a loopback server and is closed
// the way a user's close does, leaving real caches in the profile's user-data.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "profiledata/profiledata_test_support.h"
#include "tests/support/loopback_server.h"
#include "tests/support/shell.h"
#include "tests/support/x_display.h"

extern char** environ;

namespace halvestra {
namespace cachetest {

namespace fs = std::filesystem;
using halvestra::testing::HttpExchange;
using halvestra::testing::LoopbackServer;
using halvestra::testing::XDisplay;

// A 1x1 PNG.
inline const std::string kPng = std::string(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae\x42\x60\x82",
    67);

using testing::shellOutput;

// Files and bytes below a directory as find sees them, independent of the code under test.
inline std::pair<int64_t, int64_t> findCounts(const std::string& dir) {
  if (!fs::exists(dir)) return {0, 0};
  const std::string quoted = "'" + dir + "'";
  const int64_t files = std::stoll(shellOutput("find " + quoted + " -type f | wc -l"));
  const std::string sum = shellOutput("find " + quoted + " -type f -printf '%s\\n' | awk '{s+=$1} END {print s+0}'");
  return {files, std::stoll(sum)};
}

// A loopback server of a cacheable page with a script and images, which tells when a browser
// has loaded all of it.
class CachePage {
 public:
  static std::unique_ptr<CachePage> start() {
    auto page = std::unique_ptr<CachePage>(new CachePage);
    CachePage* self = page.get();
    page->server_ = LoopbackServer::startHttp({}, [self](HttpExchange& ex) { self->serve(ex); });
    return page;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/"; }
  bool waitLoaded() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(90), [&] { return loaded_; });
  }

 private:
  CachePage() = default;
  void serve(HttpExchange& ex) {
    const std::vector<std::pair<std::string, std::string>> cacheable = {{"Cache-Control", "public, max-age=86400"}};
    auto with = [&](std::string type) {
      auto h = cacheable;
      h.emplace_back("Content-Type", std::move(type));
      return h;
    };
    if (ex.target == "/") {
      ex.respond(200,
                 "<!doctype html><html><head><script src=\"/app.js\"></script></head><body>"
                 "<img src=\"/a.png\"><img src=\"/b.png\"></body></html>",
                 with("text/html"));
    } else if (ex.target == "/app.js") {
      std::string js = "function work(n){let s=0;for(let i=0;i<n;i++){s+=i%7;}return s;}\n";
      for (int i = 0; i < 200; ++i) js += "function f" + std::to_string(i) + "(x){return work(x)+" + std::to_string(i) + ";}\n";
      js += "window.addEventListener('load',()=>{f1(1000);setTimeout(()=>fetch('/done'),500);});\n";
      ex.respond(200, js, with("text/javascript"));
    } else if (ex.target == "/a.png" || ex.target == "/b.png") {
      ex.respond(200, kPng, with("image/png"));
    } else if (ex.target == "/done") {
      ex.respond(204, "");
      std::lock_guard lock(m_);
      loaded_ = true;
      cv_.notify_all();
    } else {
      ex.respond(404, "");
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool loaded_ = false;
  std::unique_ptr<LoopbackServer> server_;
};

class ChromiumCacheTest : public ProfileDataTest {
 protected:
  // A chrome profile whose user-data one Chromium run has filled, with the runtime record that
  // run leaves (the GPU category needs chrome 143 or later).
  Profile chromeProfileAfterARun() {
    Profile p = createProfile("chrome");
    fs::create_directories(fs::path(userData(p.id)).parent_path());
    runChromium(userData(p.id));
    setRuntime(p.id, "chrome", "156.0.0.0");
    return p;
  }

  // Runs Chromium on the profile's user-data until the page has loaded everything, then closes
  // it the way a user's close does and waits for the whole process group to end.
  void runChromium(const std::string& userDataDir) {
    auto page = CachePage::start();
    auto x = XDisplay::start({});
    const std::string url = page->url();
    std::vector<std::string> args = {"/usr/lib/chromium/chromium", "--user-data-dir=" + userDataDir,
                                     "--no-first-run", "--no-default-browser-check", "--password-store=basic",
                                     "--disable-background-networking", "--disable-component-update"};
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back(url);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with("DISPLAY=")) continue;
      envText.emplace_back(*e);
    }
    envText.push_back("DISPLAY=" + x->display());
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), envp.data()), 0);
    posix_spawnattr_destroy(&attr);
    EXPECT_TRUE(page->waitLoaded()) << "the page never finished loading";
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Helpers that outlived the browser are not left running.
    ::kill(-pid, SIGKILL);
    EXPECT_TRUE(WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)) << status;
  }
};

}  // namespace cachetest
}  // namespace halvestra
