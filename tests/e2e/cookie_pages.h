// The start page of the agent's visible runs in the cookie tests: its first answer sets a
// persistent cookie, every request's Cookie header is kept, and the image it asks for shows the
// page was taken in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"

namespace halvestra::testing {

struct CookiePages {
  std::unique_ptr<LoopbackServer> server;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;  // the Cookie header of each page request
  int images = 0;

  void serve(HttpExchange& ex) {
    std::lock_guard lock(mu);
    if (ex.target == "/page") {
      std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "text/html"}};
      if (sent.empty()) headers.emplace_back("Set-Cookie", "run=first; Path=/; Max-Age=31536000");
      sent.push_back(ex.header("Cookie").value_or(""));
      ex.respond(200, "<html><body><img src=\"/seen.png\"></body></html>", headers);
    } else {
      ex.respond(404, "");
      if (ex.target == "/seen.png") ++images;
    }
    cv.notify_all();
  }
  bool waitImages(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return images >= n; });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/page"; }
};

}  // namespace halvestra::testing
