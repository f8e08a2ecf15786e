// A redirect chain of loopback servers over 127.0.0.2 ... 127.0.0.7 whose answers set 180
// persistent cookies on each of the first five hosts and 100 on the last: a browser that
// follows it holds exactly 1,000 cookies (Chromium keeps at most 180 a host).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback_server.h"

namespace halvestra::bench {

struct CookieChain {
  std::mutex mu;
  std::condition_variable cv;
  int ends = 0;
  std::vector<std::unique_ptr<testing::LoopbackServer>> hosts;

  CookieChain() {
    const int counts[] = {180, 180, 180, 180, 180, 100};
    uint16_t nextPort = 0;
    for (int host = 7; host >= 2; --host) {
      const uint16_t to = nextPort;
      const int n = counts[host - 2];
      auto server = testing::LoopbackServer::startHttp(
          {.bindAddress = "127.0.0." + std::to_string(host)}, [this, host, to, n](testing::HttpExchange& ex) {
            std::vector<std::pair<std::string, std::string>> headers;
            for (int i = 0; i < n; ++i) {
              headers.push_back({"Set-Cookie", "c" + std::to_string(i) + "=value" + std::to_string(i) + "; Max-Age=86400"});
            }
            if (to != 0) {
              headers.push_back({"Location", "http://127.0.0." + std::to_string(host + 1) + ":" + std::to_string(to) + "/"});
              ex.respond(302, "", headers);
              return;
            }
            ex.respond(200, "<html>end</html>", headers);
            std::lock_guard lock(mu);
            ++ends;
            cv.notify_all();
          });
      nextPort = server->port();
      hosts.insert(hosts.begin(), std::move(server));
    }
  }
  std::string url() const { return "http://127.0.0.2:" + std::to_string(hosts.front()->port()) + "/"; }
  // How many times a browser reached the chain's end.
  int count() {
    std::lock_guard lock(mu);
    return ends;
  }
  // Waits up to 60 s until the end was reached more than `seen` times.
  void waitAfter(int seen) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return ends > seen; })) {
      throw std::runtime_error("the cookie chain never ended");
    }
  }
};

}  // namespace halvestra::bench
