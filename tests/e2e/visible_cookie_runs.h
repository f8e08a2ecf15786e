// Agent tests whose profiles take their cookie store from visible runs of Debian's Chromium
// through the agent: one display (Xvfb + openbox) and one cookie page server per suite, and the
// helpers that look at a profile's folder.
//
//   class MyE2E : public VisibleCookieRuns<RestartableAgentTest> {};
//   create a profile with startUrls [pages->url()], run(id)
//
// A suite whose profiles only need a store such a run made names the shared home they come from
// (tests/support/visible_homes.h): its agent then starts on a copy of that home, and `made`
// lists the profiles, each with this suite's page as its start page. A single test moves onto
// one with takeSharedHome.
//
//   std::optional<VisibleHomeShape> sharedHome() const override { return VisibleHomeShape{.profiles = 3}; }
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_helpers.h"
#include "tests/support/build_paths.h"
#include "tests/support/cookie_pages.h"
#include "tests/support/shell.h"
#include "tests/support/visible_homes.h"
#include "tests/support/waits.h"
#include "tests/support/x_display.h"

namespace halvestra::testing {

// A profile of a shared home, in the order of its name.
struct MadeProfile {
  std::string id;
  int64_t number = 0;
};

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
  static void startShared(bool everyPage, std::vector<std::string> extraCookies = {}) {
    display = XDisplay::start({}).release();
    pages = new CookiePages(everyPage, std::move(extraCookies));
  }
  VisibleCookieRuns() { this->agentEnv = {{"DISPLAY", display->display()}}; }

  virtual std::optional<VisibleHomeShape> sharedHome() const { return std::nullopt; }
  void SetUp() override {
    const std::optional<VisibleHomeShape> shape = sharedHome();
    if (shape) copyVisibleHome(agentProgram(), *shape, this->home.path());
    Base::SetUp();
    if (shape && !this->HasFatalFailure()) takeProfiles(*shape);
  }
  // Moves a test that began on an empty home onto a copy of the shared home of that shape: the
  // agent stops, its home becomes the copy and the agent starts again on it.
  void takeSharedHome(const VisibleHomeShape& shape) {
    this->stop();
    std::vector<std::filesystem::path> left;
    for (const auto& e : std::filesystem::directory_iterator(this->home.path())) left.push_back(e.path());
    for (const auto& p : left) std::filesystem::remove_all(p);
    copyVisibleHome(agentProgram(), shape, this->home.path());
    this->start();
    if (!this->HasFatalFailure()) takeProfiles(shape);
  }

  // A new profile, with this suite's page as its start page when withPage; its id.
  std::string createProfile(bool withPage) {
    HttpResponse r = this->call("POST", "/profiles",
                                R"({"name":"p","browser":"chrome","proxyId":"")" +
                                    (withPage ? R"(,"startUrls":[")" + pages->url() + "\"]" : std::string()) + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return textMember(r.body, "id");
  }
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
  // One visible run up to the next image of its page and its owned window, `during` while it
  // runs, then the orderly stop.
  void run(const std::string& id, const std::function<void()>& during = {}) {
    using namespace std::chrono_literals;
    const int nth = pages->imageCount() + 1;
    HttpResponse r = this->call("POST", "/profiles/" + id + "/start");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(pages->waitImages(nth)) << "the start page never arrived";
    for (const auto shown = std::chrono::steady_clock::now() + kEventBound;
         this->call("GET", "/window-layout/owned/" + id).status != 200;) {
      if (std::chrono::steady_clock::now() > shown) {
        reportBoundReached("the owned window of " + id);
        FAIL() << "the window of " << id << " never showed";
      }
      std::this_thread::sleep_for(50ms);
    }
    if (during) during();
    r = this->call("POST", "/profiles/" + id + "/stop");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  static inline XDisplay* display = nullptr;
  static inline CookiePages* pages = nullptr;
  std::vector<MadeProfile> made;

 private:
  // The home's profiles into `made`, each given this suite's page as its start page.
  void takeProfiles(const VisibleHomeShape& shape) {
    HttpResponse list = this->call("GET", "/profiles");
    ASSERT_EQ(list.status, 200) << list.body;
    std::vector<std::pair<std::string, MadeProfile>> named;
    const json::Value profiles = replyData(list);
    for (const json::Value& p : profiles.items()) {
      named.push_back({memberText(p, "name"), {memberText(p, "id"), p.find("number")->asInt64().value_or(0)}});
    }
    std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ASSERT_EQ(named.size(), static_cast<size_t>(shape.profiles)) << list.body;
    for (const auto& [name, p] : named) {
      HttpResponse r = this->call("PUT", "/profiles/" + p.id,
                                  R"({"name":")" + name + R"(","browser":"chrome","proxyId":"","startUrls":[")" +
                                      pages->url() + "\"]}");
      ASSERT_EQ(r.status, 200) << r.body;
      made.push_back(p);
    }
  }
};

}  // namespace halvestra::testing
