/*
 * Builds an agent home by driving a real agent over HTTP, and hands out copies of it through
 * copySharedTree. makeVisibleHome starts a display, the cookie pages and the agent, creates the
 * profiles, starts them all, and waits for each one's window and its cookies on disk. Only then
 * does it stop the browsers and, last, the agent, so that nothing it started still writes to the
 * home when it returns. A wait that ends in vain throws.
 */
#include "tests/support/visible_homes.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "internal/base/json.h"
#include "tests/support/agent_process.h"
#include "tests/support/cookie_pages.h"
#include "tests/support/headless_chromium.h"
#include "tests/support/http_client.h"
#include "tests/support/shared_trees.h"
#include "tests/support/sqlite_on_disk.h"
#include "tests/support/waits.h"
#include "tests/support/x_display.h"

namespace halvestra::testing {
namespace {

// Three profiles and the extra cookie "a=1; Secure" give visible-home-3-run-a. The cookie's value
// and attributes do not enter the name.
std::string shapeName(const VisibleHomeShape& shape) {
  std::string name = "visible-home-" + std::to_string(shape.profiles) + "-run";
  for (const std::string& c : shape.extraCookies) name += "-" + c.substr(0, c.find('='));
  return name;
}

// Passes the response through, so that a request can be checked and its body used in one
// expression.
HttpResponse expectStatus(HttpResponse r, int status, const std::string& what) {
  if (r.status != status) throw std::runtime_error(what + " answered " + std::to_string(r.status) + ": " + r.body);
  return r;
}

void makeVisibleHome(const std::string& agentPath, const VisibleHomeShape& shape, const std::string& home) {
  using namespace std::chrono_literals;
  auto display = XDisplay::start({});
  CookiePages pages(true, shape.extraCookies);
  AgentOptions o;
  o.program = agentPath;
  o.appDataDir = home;
  o.env = {{"DISPLAY", display->display()}};
  auto agent = AgentProcess::start(o);
  auto ready = agent->waitReady();
  if (!ready) throw std::runtime_error("the agent did not start: " + agent->stdoutText() + agent->stderrText());
  HttpClient http(ready->port, ready->token);
  const HttpHeaders type = {{"Content-Type", "application/json"}};

  std::vector<std::string> ids;
  for (int i = 0; i < shape.profiles; ++i) {
    const HttpResponse made =
        expectStatus(http.request("POST", "/local/v1/profiles", type,
                                  R"({"name":"p)" + std::to_string(i) + R"(","browser":"chrome","proxyId":"","startUrls":[")" +
                                      pages.url() + "\"]}"),
                     201, "a profile's creation");
    // Each lookup yields null once the one before it failed, so one check covers a body that does
    // not parse, a missing data or id, and an id that is no string.
    auto v = json::parse(made.body);
    const json::Value* data = v ? v->find("data") : nullptr;
    const json::Value* id = data ? data->find("id") : nullptr;
    if (!id || !id->isString()) throw std::runtime_error("no profile id in " + made.body);
    ids.push_back(id->asString());
  }
  // The runs go side by side: each browser's first write of its store comes up to half a minute
  // after the page set the cookies, and the waits then overlap.
  for (const std::string& id : ids) {
    expectStatus(http.request("POST", "/local/v1/profiles/" + id + "/start"), 200, "the start of " + id);
  }
  if (!pages.waitImages(shape.profiles)) throw std::runtime_error("the start pages never arrived");
  // With the extra cookie a=1 the list is ('run','a') and the count to reach is 1 + 1 = 2.
  std::string stored = "SELECT count(*) FROM cookies WHERE host_key='127.0.0.1' AND name IN ('run'";
  for (const std::string& c : shape.extraCookies) stored += ",'" + c.substr(0, c.find('=')) + "'";
  stored += ")";
  for (const std::string& id : ids) {
    const auto until = std::chrono::steady_clock::now() + kEventBound;
    while (http.request("GET", "/local/v1/window-layout/owned/" + id).status != 200) {
      if (std::chrono::steady_clock::now() > until) {
        reportBoundReached("the owned window of " + id);
        throw std::runtime_error("the window of " + id + " never showed");
      }
      std::this_thread::sleep_for(50ms);
    }
    const std::string store = home + "/Halvestra/profiles/" + id + "/user-data/Default/Cookies";
    if (!awaitCountOnDisk(store, stored, 1 + static_cast<int64_t>(shape.extraCookies.size()))) {
      throw std::runtime_error("the browser of " + id + " never wrote its cookies to " + store);
    }
  }
  for (const std::string& id : ids) {
    expectStatus(http.request("POST", "/local/v1/profiles/" + id + "/stop"), 200, "the stop of " + id);
    // What an orderly exit removes anyway; a copy must not carry another run's lock.
    for (const char* singleton : {"SingletonLock", "SingletonSocket", "SingletonCookie"}) {
      // With an error code given, remove does not throw, and a file that is already gone is no
      // error.
      std::error_code ec;
      std::filesystem::remove(home + "/Halvestra/profiles/" + id + "/user-data/" + singleton, ec);
    }
  }
  agent->sendSignal(SIGINT);
  const auto status = agent->waitExit();
  // The home counts as made only when the agent's exit was seen and equals {0, 0}.
  if (!status || *status != ExitStatus{0, 0}) {
    throw std::runtime_error("the agent did not stop in order: " + agent->stderrText());
  }
}

}  // namespace

void copyVisibleHome(const std::string& agentPath, const VisibleHomeShape& shape, const std::string& home) {
  // The tree comes from both programs, the agent and Chromium. The lambda holds references, so it
  // may run only during this call.
  copySharedTree(shapeName(shape), {agentPath, kChromiumExecutable},
                 [&](const std::string& dir) { makeVisibleHome(agentPath, shape, dir); }, home);
}

}  // namespace halvestra::testing
