// The cookie export family's figures, each beside its anchor in the same run, medians of three.
//   E0: an export through the routes (submit until "succeeded") of a profile whose 1,000
//       persistent cookies a visible run through the agent set, beside cp -a of its user-data
//       plus two headless starts on the copy, each Storage.getCookies and Browser.close
//       (goal <= 2x). The anchor neither seals nor restores anything, so a floor that does: the
//       same two starts on a copy made from an encrypted, digested tar of the tree
//       (tar | openssl enc -aes-256-ctr | tee | openssl dgst, then openssl enc -d | tar -x).
//   E1: the preview route beside sqlite3 counting the rows and sha256sum of the same file
//       (goal <= 2x), before any export and again once the exports' results wait unfetched.
//
//   cookie_export_bench <halvestra-agent> <halvestra-job>
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/cookie_chain.h"
#include "browsers/browser_pipe.h"
#include "browsers/command_line.h"
#include "browsers/held_executable.h"
#include "internal/base/json.h"
#include "internal/platform/job.h"
#include "tests/support/loopback_server.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace {

using namespace halvestra;
using namespace halvestra::bench;
namespace fs = std::filesystem;

constexpr int kRuns = 3;
const std::string kChromium = "/usr/lib/chromium/chromium";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

Context within(std::chrono::seconds s) {
  auto [ctx, cancel] = withTimeout(Context::background(), s);
  (void)cancel;  // ends by its deadline
  return ctx;
}

// Medians of a figure and its anchors, interleaved so that none always runs on a warmer cache;
// one round of each first, not counted.
template <class... F>
std::vector<double> interleaved(F... f) {
  std::vector<std::function<double()>> all{f...};
  for (auto& one : all) one();
  std::vector<std::vector<double>> samples(all.size());
  for (int i = 0; i < kRuns; ++i) {
    for (size_t k = 0; k < all.size(); ++k) {
      const size_t at = (k + static_cast<size_t>(i)) % all.size();
      samples[at].push_back(all[at]());
    }
  }
  std::vector<double> out;
  for (auto& s : samples) out.push_back(median(s));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <halvestra-agent> <halvestra-job>\n", argv[0]);
    return 2;
  }
  try {
    platform::setJobHelperPath(argv[2]);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    auto held = holdExecutable(kChromium);
    if (!held) throw std::runtime_error(held.error().message());

    auto display = testing::XDisplay::start({});
    CookieChain chain;
    testing::TempDir home;
    StartedAgent started = startAgent(argv[1], home.path(), {{"DISPLAY", display->display()}});
    testing::HttpClient http(started.ready.port, started.ready.token);
    testing::HttpResponse created =
        apiCall(http, "POST", "/profiles",
                R"({"name":"bench","browser":"chrome","proxyId":"","startUrls":[")" + chain.url() + "\"]}");
    if (created.status != 201) throw std::runtime_error("profile creation answered " + created.body);
    const std::string id = textMember(created.body, "id");
    if (testing::HttpResponse r = apiCall(http, "POST", "/profiles/" + id + "/start"); r.status != 200) {
      throw std::runtime_error("the start answered " + r.body);
    }
    chain.waitAfter(0);
    if (testing::HttpResponse r = apiCall(http, "POST", "/profiles/" + id + "/stop"); r.status != 200) {
      throw std::runtime_error("the stop answered " + r.body);
    }
    const std::string userData = home.path() + "/Halvestra/profiles/" + id + "/user-data";
    const std::string store = userData + "/Default/Cookies";
    const std::string rows = trimmed(testing::shellOutput("sqlite3 '" + store + "' 'SELECT count(*) FROM cookies'"));
    if (rows != "1000") throw std::runtime_error("the run left " + rows + " cookies, not 1000");

    const std::string previewPath = "/profiles/" + id + "/cookies/json-v2-export-preview";
    testing::HttpResponse preview = apiCall(http, "GET", previewPath);
    if (preview.status != 200) throw std::runtime_error("the preview answered " + preview.body);
    const json::Value shown = *json::parse(preview.body)->find("data");
    auto text = [&](const char* name) { return shown.find(name)->asString(); };
    // Before any export, as a client previews: no sealed result of the profile is waiting yet.
    auto previewed = [&] {
      const auto t0 = Clock::now();
      testing::HttpResponse r = apiCall(http, "GET", previewPath);
      const double ms = millis(Clock::now() - t0);
      if (r.status != 200) throw std::runtime_error("the preview answered " + r.body);
      return ms;
    };
    auto counted = [&] {
      const auto t0 = Clock::now();
      shell("sqlite3 '" + store + "' 'SELECT count(*) FROM cookies' > /dev/null && sha256sum '" + store + "' > /dev/null");
      return millis(Clock::now() - t0);
    };
    const auto previews = interleaved(previewed, counted);
    int key = 0;
    auto exportJob = [&] {
      char requestKey[33];
      std::snprintf(requestKey, sizeof requestKey, "%032x", ++key);
      const std::string body = R"({"profileId":")" + id + R"(","requestKey":")" + requestKey +
                               R"(","expectedUpdatedAt":")" + text("updatedAt") + R"(","expectedBrowserVersion":")" +
                               text("browserVersion") + R"(","expectedCookieSHA256":")" + text("cookieSHA256") +
                               R"(","confirm":true,"confirmPlaintext":true})";
      const auto t0 = Clock::now();
      testing::HttpResponse r = apiCall(http, "POST", "/cookie-json-v2-export-jobs", body);
      if (r.status != 202) throw std::runtime_error("the submission answered " + r.body);
      const std::string path = "/cookie-json-v2-export-jobs/" + textMember(r.body, "id");
      std::string job;
      for (;;) {
        job = apiCall(http, "GET", path).body;
        const std::string state = textMember(job, "state");
        if (state == "succeeded") break;
        if (state != "queued" && state != "running") throw std::runtime_error("the export ended " + job);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const double ms = millis(Clock::now() - t0);
      if (job.find("\"cookieCount\":1000") == std::string::npos) throw std::runtime_error("the export read " + job);
      return ms;
    };
    testing::TempDir scratch;
    const std::string copy = scratch.path() + "/copy";
    // Two headless sessions on the copy, each reading every cookie and closing.
    auto twoSessions = [&] {
      for (int session = 0; session < 2; ++session) {
        auto pipe = startOwnedBrowserPipe(**held, headlessBrowserArgs(copy, "chrome"));
        if (!pipe) throw std::runtime_error(pipe.error().message());
        json::Value got;
        if (auto r = (*pipe)->call(within(std::chrono::seconds(60)), "Storage.getCookies", nullptr, &got); !r) {
          throw std::runtime_error("Storage.getCookies: " + r.error().message());
        }
        (*pipe)->close();
      }
    };
    auto anchor = [&] {
      const auto t0 = Clock::now();
      shell("cp -a '" + userData + "' '" + copy + "'");
      twoSessions();
      const double ms = millis(Clock::now() - t0);
      fs::remove_all(copy);
      return ms;
    };
    const std::string archive = scratch.path() + "/archive";
    const std::string keyIv = " -K " + std::string(64, '1') + " -iv " + std::string(32, '2');
    auto floor = [&] {
      const auto t0 = Clock::now();
      shell("tar -cf - -C '" + userData + "' . | openssl enc -aes-256-ctr" + keyIv + " | tee '" + archive +
            "' | openssl dgst -sha256 > /dev/null && sync -f '" + archive + "' && mkdir '" + copy +
            "' && openssl enc -d -aes-256-ctr" + keyIv + " -in '" + archive + "' | tar -xf - -C '" + copy + "'");
      twoSessions();
      const double ms = millis(Clock::now() - t0);
      fs::remove_all(copy);
      fs::remove(archive);
      return ms;
    };
    const auto exported = interleaved(exportJob, anchor, floor);
    // Again with the sealed, unfetched results of those exports waiting beside the profile.
    const auto previewsAfter = interleaved(previewed, counted);


    std::printf("E0 export of 1000 cookies:  agent %.1f ms   anchor cp -a + 2 sessions %.1f ms   ratio %.2f (goal <= 2.00)\n",
                exported[0], exported[1], exported[0] / exported[1]);
    std::printf("E0 beside its floor, sealed tar + restore + 2 sessions %.1f ms   ratio %.2f\n", exported[2],
                exported[0] / exported[2]);
    std::printf("E1 preview, %s rows:      agent %.1f ms   anchor sqlite3 count + sha256sum %.1f ms   ratio %.2f (goal <= 2.00)\n",
                rows.c_str(), previews[0], previews[1], previews[0] / previews[1]);
    std::printf("E1 preview with %d unfetched results waiting: agent %.1f ms   anchor %.1f ms   ratio %.2f\n", key,
                previewsAfter[0], previewsAfter[1], previewsAfter[0] / previewsAfter[1]);
    started.process->sendSignal(SIGINT);
    (void)started.process->waitExit();
    browserPipeReapers().waitFor(std::chrono::seconds(10));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cookie_export_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
