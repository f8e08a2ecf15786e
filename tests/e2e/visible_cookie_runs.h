// Agent tests whose profiles take their cookie store from visible runs of Debian's Chromium
// through the agent: one display (Xvfb + openbox) and one cookie page server per suite, and the
// helpers that look at a profile's folder.
//
//   class MyE2E : public VisibleCookieRuns<RestartableAgentTest> {};
//   create a profile with startUrls [pages->url()], run(id, 1)
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_helpers.h"
#include "tests/support/cookie_pages.h"
#include "tests/support/shell.h"
#include "tests/support/x_display.h"

namespace halvestra::testing {

template <class Base>
class VisibleCookieRuns : public Base {
 protected:
  static void SetUpTestSuite() { startShared(false); }
  static void TearDownTestSuite() {
    delete pages;
    pages = nullptr;
    delete display;
    display = nullptr;
  }
  // everyPage: every page answer sets the cookie, not only the first.
  static void startShared(bool everyPage) {
    display = XDisplay::start({}).release();
    pages = new CookiePages(everyPage);
  }
  VisibleCookieRuns() { this->agentEnv = {{"DISPLAY", display->display()}}; }

  std::string profileDir(const std::string& id) const { return this->home.path() + "/Halvestra/profiles/" + id; }
  // Every file below user-data with its digest, as one digest.
  std::string treeDigest(const std::string& id) {
    return shellOutput("cd '" + profileDir(id) +
                       "/user-data' && find . -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -c1-64");
  }
  std::vector<std::string> besideUserData(const std::string& id) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(profileDir(id))) {
      if (e.path().filename() != "user-data") out.push_back(e.path().filename().string());
    }
    return out;
  }
  // One visible run up to its page's image and its owned window, `during` while it runs, then
  // the orderly stop.
  void run(const std::string& id, int nth, const std::function<void()>& during = {}) {
    using namespace std::chrono_literals;
    HttpResponse r = this->call("POST", "/profiles/" + id + "/start");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(pages->waitImages(nth)) << "the start page never arrived";
    const auto shown = std::chrono::steady_clock::now() + 60s;
    while (this->call("GET", "/window-layout/owned/" + id).status != 200 && std::chrono::steady_clock::now() < shown) {
      std::this_thread::sleep_for(50ms);
    }
    if (during) during();
    r = this->call("POST", "/profiles/" + id + "/stop");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  static inline XDisplay* display = nullptr;
  static inline CookiePages* pages = nullptr;
};

}  // namespace halvestra::testing
