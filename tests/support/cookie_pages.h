// The start page of visible runs that need cookies: a loopback server whose /page sets a
// persistent cookie, keeps each request's Cookie header and asks for an image whose request
// shows the page was taken in.
//
//   CookiePages pages;                      // the cookie on the first page only
//   create a profile with startUrls [pages.url()], start it, pages.waitImages(1)
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback_server.h"
#include "tests/support/waits.h"

namespace halvestra::testing {

struct CookiePages {
  // everyPage: every page answer sets the cookie, not only the first.
  // extraCookies: further Set-Cookie values sent with the cookie.
  explicit CookiePages(bool everyPage = false, std::vector<std::string> extraCookies = {})
      : everyPage_(everyPage), extraCookies_(std::move(extraCookies)) {
    server = LoopbackServer::startHttp({}, [this](HttpExchange& ex) { serve(ex); });
  }

  std::unique_ptr<LoopbackServer> server;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;  // the Cookie header of each page request
  int images = 0;
  bool setsCookies = true;  // false: no answer sets a cookie any more

  // Waits until n images have been asked for in all; false (reported) at the tests' outer bound.
  bool waitImages(int n) {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, kEventBound, [&] { return images >= n; })) return true;
    reportBoundReached("image " + std::to_string(n) + " of the cookie page");
    return false;
  }
  int imageCount() {
    std::lock_guard lock(mu);
    return images;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/page"; }

 private:
  void serve(HttpExchange& ex) {
    std::lock_guard lock(mu);
    if (ex.target == "/page") {
      std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "text/html"}};
      if (setsCookies && (sent.empty() || everyPage_)) {
        headers.emplace_back("Set-Cookie", "run=first; Path=/; Max-Age=31536000");
        for (const std::string& c : extraCookies_) headers.emplace_back("Set-Cookie", c);
      }
      sent.push_back(ex.header("Cookie").value_or(""));
      ex.respond(200, "<html><body><img src=\"/seen.png\"></body></html>", headers);
    } else {
      ex.respond(404, "");
      if (ex.target == "/seen.png") ++images;
    }
    cv.notify_all();
  }
  bool everyPage_;
  std::vector<std::string> extraCookies_;
};

}  // namespace halvestra::testing
