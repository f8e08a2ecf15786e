// Figures of current-run cookie reading, medians of 5, interleaved in one run:
//   - the controlled start (POST /local/v1/current-cookie-runs until its 201) beside the ordinary
//     visible start (POST /local/v1/profiles/{id}/start) of the same profile (goal <= 1.5x), and
//     beside a floor that does what the controlled start must do on top of that start: the
//     ordinary start plus, in this process, the executable's re-proof, the SHA-256 of the whole
//     executable and a pipe start of the controlled command line on a copy of the profile until
//     its "Browser.getVersion" answer;
//   - the slowest "GET /local/v1/profiles" answered while a controlled start is under way (a
//     client asking again and again on its own connection) beside what the start must do under
//     the manager's mutex: its pipe start (the executable's trust checked again) until the
//     "Browser.getVersion" answer (goal <= 1x);
//   - the read of a run holding 1,000 live cookies beside one "Storage.getCookies" of a Chromium
//     the bench starts over the pipe on a copy of that profile (goal <= 3x).
//
//   current_cookie_bench <path of halvestra-agent> <path of halvestra-job>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/cookie_chain.h"
#include "browsers/browser_pipe.h"
#include "browsers/browser_trust.h"
#include "browsers/command_line.h"
#include "cookies/currentrun/controlled_live_run.h"
#include "cookies/currentrun/current_cookie_service.h"
#include "internal/base/json.h"
#include "internal/platform/job.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace {

using namespace halvestra;
using namespace halvestra::testing;
using namespace halvestra::bench;
namespace fs = std::filesystem;

constexpr int kRuns = 5;

std::string member(const std::string& body, const std::string& name) { return textMember(body, name); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: current_cookie_bench <path of halvestra-agent> <path of halvestra-job>\n");
    return 2;
  }
  try {
    platform::setJobHelperPath(argv[2]);
    auto display = XDisplay::start({});
    // The floor's visible Chromium shows on the same display.
    ::setenv("DISPLAY", display->display().c_str(), 1);
    auto page = LoopbackServer::startHttp({}, [](HttpExchange& ex) {
      ex.respond(200, "<html><title>start</title></html>", {{"Content-Type", "text/html"}});
    });
    CookieChain chain;
    TempDir home;
    StartedAgent started = startAgent(argv[1], home.path(), {{"DISPLAY", display->display()}});
    HttpClient http(started.ready.port, started.ready.token);
    auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
      return apiCall(http, method, path, body);
    };
    std::string version;
    {
      const auto list = json::parse(call("GET", "/browsers").body);
      if (list && list->find("data")) {
        for (const json::Value& b : list->find("data")->items()) {
          const json::Value* id = b.find("id");
          const json::Value* v = b.find("version");
          if (id && id->isString() && id->asString() == "chrome" && v && v->isString()) version = v->asString();
        }
      }
    }
    if (version.empty()) throw std::runtime_error("no trusted chrome");
    auto newProfile = [&](const std::string& url) {
      HttpResponse r = call("POST", "/profiles", R"({"name":"bench","browser":"chrome","startUrls":[")" + url + "\"]}");
      if (r.status != 201) throw std::runtime_error("create profile: " + r.body);
      return member(r.body, "id");
    };
    auto startBody = [&](const std::string& id) {
      const std::string updatedAt = member(call("GET", "/profiles/" + id).body, "updatedAt");
      return R"({"format":"halvestra.local-current-run-cookie-start-request","version":1,"profileId":")" + id +
             R"(","expectedUpdatedAt":")" + updatedAt + R"(","expectedBrowserVersion":")" + version +
             R"(","mode":"configured","confirmControlledStart":true,"confirmReadOnly":true})";
    };
    auto stopRun = [&](const std::string& receipt) {
      const std::string body = R"({"format":"halvestra.local-current-run-cookie-stop-request","version":1,"agentInstanceId":")" +
                               member(receipt, "agentInstanceId") + R"(","capabilityId":")" +
                               member(receipt, "capabilityId") + R"(","runId":")" + member(receipt, "runId") + "\"}";
      HttpResponse r = call("POST", "/current-cookie-runs/" + member(receipt, "capabilityId") + "/stop", body);
      if (r.status != 200) throw std::runtime_error("stop: " + r.body);
    };

    // The floor's own part: the re-proof, the digest and a pipe start of the controlled command
    // line on a copy of the profile until its version answers.
    const std::string startUrl = "http://127.0.0.1:" + std::to_string(page->port()) + "/";
    const std::string id = newProfile(startUrl);
    TempDir floorCopy;
    std::vector<double> proofs, digests, versions;
    auto floorPart = [&] {
      auto t0 = Clock::now();
      auto held = holdBrowserExecutable("/usr/lib/chromium/chromium");
      if (!held) throw std::runtime_error(held.error().message());
      ExecutableIdentity proven;
      auto trusted = inspectTrustedBrowserHeld(Context::background(), **held, "chrome", &proven);
      if (!trusted) throw std::runtime_error(trusted.error().message());
      proofs.push_back(millis(Clock::now() - t0));
      t0 = Clock::now();
      auto digest = currentCookieExecutableDigest(**held);
      if (!digest) throw std::runtime_error(digest.error().message());
      digests.push_back(millis(Clock::now() - t0));
      Profile profile;
      profile.name = "bench";
      profile.browser = "chrome";
      profile.startUrls = {startUrl};
      t0 = Clock::now();
      auto pipe = startOwnedBrowserPipe(**held, configuredLiveBrowserArgs(floorCopy.path(), profile));
      if (!pipe) throw std::runtime_error(pipe.error().message());
      auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(60));
      json::Value version;
      auto r = (*pipe)->call(ctx, "Browser.getVersion", nullptr, &version);
      cancel();
      versions.push_back(millis(Clock::now() - t0));
      if (!r) throw std::runtime_error(r.error().message());
      (*pipe)->close();
    };

    // The two starts of one profile and the floor's part, interleaved; during each controlled
    // start another client lists the profiles again and again.
    std::vector<double> controlled, ordinary, slowestLists;
    for (int i = 0; i < kRuns; ++i) {
      const std::string body = startBody(id);
      std::atomic<bool> starting{true};
      double slowest = 0;
      std::string listFailure;
      std::thread lister([&] {
        HttpClient other(started.ready.port, started.ready.token);
        while (starting.load()) {
          const auto l0 = Clock::now();
          HttpResponse listed = apiCall(other, "GET", "/profiles");
          if (listed.status != 200) {
            listFailure = listed.body;
            return;
          }
          slowest = std::max(slowest, millis(Clock::now() - l0));
        }
      });
      auto t0 = Clock::now();
      HttpResponse r = call("POST", "/current-cookie-runs", body);
      controlled.push_back(millis(Clock::now() - t0));
      starting = false;
      lister.join();
      if (r.status != 201) throw std::runtime_error("controlled start: " + r.body);
      if (!listFailure.empty()) throw std::runtime_error("profile list: " + listFailure);
      slowestLists.push_back(slowest);
      stopRun(r.body);
      t0 = Clock::now();
      HttpResponse s = call("POST", "/profiles/" + id + "/start");
      if (s.status != 200) throw std::runtime_error("start: " + s.body);
      ordinary.push_back(millis(Clock::now() - t0));
      if (call("POST", "/profiles/" + id + "/stop").status != 200) throw std::runtime_error("stop failed");
      if (i == 0) {
        fs::copy(home.path() + "/Halvestra/profiles/" + id + "/user-data", floorCopy.path(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      }
      floorPart();
    }

    // The read of 1,000 live cookies.
    const std::string heavy = newProfile(chain.url());
    std::vector<double> reads;
    for (int i = 0; i < kRuns; ++i) {
      const int seen = chain.count();
      HttpResponse r = call("POST", "/current-cookie-runs", startBody(heavy));
      if (r.status != 201) throw std::runtime_error("controlled start: " + r.body);
      chain.waitAfter(seen);
      const std::string& receipt = r.body;
      const std::string body =
          R"({"format":"halvestra.local-current-run-cookie-read-request","version":1,"agentInstanceId":")" +
          member(receipt, "agentInstanceId") + R"(","capabilityId":")" + member(receipt, "capabilityId") +
          R"(","permitId":")" + member(receipt, "permitId") + R"(","profileId":")" + member(receipt, "profileId") +
          R"(","runId":")" + member(receipt, "runId") + R"(","expectedUpdatedAt":")" +
          member(receipt, "profileUpdatedAt") + R"(","expectedBrowserVersion":")" + version +
          R"(","operationId":")" + member(receipt, "operationId") + R"(","confirmReadOnly":true})";
      const auto t0 = Clock::now();
      HttpResponse facts = call("POST", "/current-cookie-runs/" + member(receipt, "capabilityId") + "/read", body);
      reads.push_back(millis(Clock::now() - t0));
      if (facts.status != 200 || facts.body.find("\"cookieCount\":1000") == std::string::npos) {
        throw std::runtime_error("read: " + facts.body);
      }
      stopRun(receipt);
    }

    // The anchor: one Storage.getCookies of a Chromium on a copy of that profile.
    TempDir copy;
    fs::copy(home.path() + "/Halvestra/profiles/" + heavy + "/user-data", copy.path(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    auto held = holdExecutable("/usr/lib/chromium/chromium");
    if (!held) throw std::runtime_error(held.error().message());
    auto pipe = startOwnedBrowserPipe(**held, headlessBrowserArgs(copy.path(), "chrome"));
    if (!pipe) throw std::runtime_error(pipe.error().message());
    std::vector<double> direct;
    size_t directCount = 0;
    for (int i = 0; i < kRuns; ++i) {
      auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(60));
      json::Value got;
      const auto t0 = Clock::now();
      auto r = (*pipe)->call(ctx, "Storage.getCookies", nullptr, &got);
      direct.push_back(millis(Clock::now() - t0));
      cancel();
      if (!r) throw std::runtime_error(r.error().message());
      const json::Value* cookies = got.find("cookies");
      directCount = cookies && cookies->isArray() ? cookies->items().size() : 0;
    }
    (*pipe)->close();

    const double c = median(controlled), o = median(ordinary), rd = median(reads), d = median(direct);
    const double proof = median(proofs), digest = median(digests), answer = median(versions);
    const double floor = o + proof + digest + answer;
    std::printf("controlled start           %8.1f ms   ordinary start %8.1f ms   %.2fx (goal <= 1.5x)\n", c, o, c / o);
    std::printf("controlled start           %8.1f ms   floor %8.1f ms (ordinary + re-proof %.1f + SHA-256 %.1f + "
                "pipe start to Browser.getVersion %.1f)   %.2fx\n",
                c, floor, proof, digest, answer, c / floor);
    const double slowestList = median(slowestLists);
    std::printf("slowest profile list during a controlled start %8.1f ms   pipe start (trust re-check %.1f) to "
                "Browser.getVersion %8.1f ms   %.2fx (goal <= 1x)\n",
                slowestList, proof, proof + answer, slowestList / (proof + answer));
    std::printf("read of 1000 live cookies  %8.1f ms   Storage.getCookies (%zu) %8.1f ms   %.2fx (goal <= 3x)\n", rd,
                directCount, d, rd / d);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "current_cookie_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
