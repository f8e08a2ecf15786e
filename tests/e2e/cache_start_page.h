// The start page of the browser tests that fill a profile's caches, and their fixture: the browser opens it as the
// agent's check page, loads cacheable images and a script, and calls a beacon once all are
// loaded. "/page" has eight images; "/wide-page" has kWideImages, each a cache entry of its own,
// so that with the page, the script, the caches' index files and their directories the two
// caches come to a little under the 1,024 entries a clear takes.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/e2e_helpers.h"
#include "tests/e2e/served_page_runs.h"
#include "tests/support/loopback_server.h"
#include "tests/support/waits.h"

namespace halvestra::testing {

struct CachePage {
  static constexpr int kWideImages = 960;

  std::unique_ptr<LoopbackServer> server;
  std::mutex mu;
  std::condition_variable cv;
  size_t loads = 0;

  void serve(HttpExchange& ex) {
    const std::vector<std::pair<std::string, std::string>> cacheable = {{"Cache-Control", "public, max-age=86400"}};
    auto as = [&](std::string type) {
      auto h = cacheable;
      h.emplace_back("Content-Type", std::move(type));
      return h;
    };
    if (ex.target == "/page" || ex.target == "/wide-page") {
      const int images = ex.target == "/page" ? 8 : kWideImages;
      std::string html = "<!doctype html><html><head><script src=\"/app.js\"></script></head><body>";
      for (int i = 0; i < images; ++i) html += "<img src=\"/img/" + std::to_string(i) + ".svg\">";
      ex.respond(200, html + "</body></html>", as("text/html"));
    } else if (ex.target == "/app.js") {
      std::string js;
      for (int i = 0; i < 300; ++i) js += "function f" + std::to_string(i) + "(x){return x*" + std::to_string(i) + ";}\n";
      js += "window.addEventListener('load',()=>{f1(3);fetch('/done',{cache:'no-store'});});\n";
      ex.respond(200, js, as("text/javascript"));
    } else if (ex.target.starts_with("/img/")) {
      ex.respond(200, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"><!--" + ex.target + "--></svg>",
                 as("image/svg+xml"));
    } else if (ex.target == "/done") {
      ex.respond(204, "");
      std::lock_guard lock(mu);
      ++loads;
      cv.notify_all();
    } else {
      ex.respond(404, "");
    }
  }
  size_t loaded() {
    std::lock_guard lock(mu);
    return loads;
  }
  bool waitLoaded(size_t seen) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kEventBound, [&] { return loads > seen; });
  }
};

// Agent tests whose profiles fill their caches by opening the page above as the check page.
class CachePageRuns : public ServedPageRuns<CachePage> {
 protected:
  // path: "/page" or "/wide-page".
  explicit CachePageRuns(const std::string& path = "/page") { nameCheckPage(path); }

  // Starts the profile, waits until its browser has loaded the whole page, and stops it.
  void run(const std::string& id) {
    const size_t seen = page->loaded();
    HttpResponse started = call("POST", "/profiles/" + id + "/start");
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(page->waitLoaded(seen)) << "the start page never finished loading";
    HttpResponse stopped = call("POST", "/profiles/" + id + "/stop");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
  }
  // A chrome profile whose caches one run of its browser filled; the files of the two caches
  // the tests clear, as its cache inventory counts them.
  std::pair<std::string, int64_t> profileAfterARun() {
    HttpResponse r = call("POST", "/profiles", R"({"name":"p","browser":"chrome"})");
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string id = memberText(replyData(r), "id");
    run(id);
    HttpResponse inventory = call("GET", "/profiles/" + id + "/cache-inventory");
    EXPECT_EQ(inventory.status, 200) << inventory.body;
    int64_t files = 0;
    const json::Value data = replyData(inventory);
    for (const json::Value& line : data.find("categories")->items()) {
      const std::string category = memberText(line, "category");
      if (category == "http_cache" || category == "code_cache") files += line.find("fileCount")->asInt64().value_or(0);
    }
    return {id, files};
  }
};

}  // namespace halvestra::testing
