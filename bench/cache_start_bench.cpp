// A visible start with the automatic cache cleanup on, of a profile whose caches are empty,
// beside the same start with the cleanup off (goal: at most 1.2 times): POST start until the
// agent answers, a fresh profile each time, the two kinds interleaved; medians of 15.
//
//   cache_start_bench <path of halvestra-agent>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace {

using namespace halvestra::testing;
using namespace halvestra::bench;

constexpr int kRuns = 15;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cache_start_bench <path of halvestra-agent>\n");
    return 2;
  }
  try {
    auto display = XDisplay::start({});
    TempDir home;
    StartedAgent started = startAgent(argv[1], home.path(), {{"DISPLAY", display->display()}});
    HttpClient http(started.ready.port, started.ready.token);
    auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
      HttpResponse r = apiCall(http, method, path, body);
      if (r.status != 200 && r.status != 201) throw std::runtime_error(method + " " + path + ": " + r.body);
      return r;
    };
    auto timedStart = [&](const char* mode) {
      call("PUT", "/cache-cleanup-preferences",
           std::string(R"({"mode":")") + mode + R"(","httpCache":true,"codeCache":true})");
      const std::string id = createProfile(http, "chrome");
      const auto t0 = Clock::now();
      call("POST", "/profiles/" + id + "/start");
      const double ms = millis(Clock::now() - t0);
      call("POST", "/profiles/" + id + "/stop");
      return ms;
    };
    // One start first, so that what the first launch pays once is on neither side.
    timedStart("disabled");
    std::vector<double> off, on;
    for (int i = 0; i < kRuns; ++i) {
      off.push_back(timedStart("disabled"));
      on.push_back(timedStart("before_each_launch"));
    }
    const double withCleanup = median(on);
    const double without = median(off);
    std::printf("%-58s median %9.1f ms\n", "POST start, cleanup before each launch, empty caches", withCleanup);
    std::printf("%-58s median %9.1f ms\n", "POST start, cleanup off (anchor)", without);
    std::printf("%-58s %9.2f x   goal <= 1.2 x\n", "  ratio", withCleanup / without);
    started.process->sendSignal(SIGTERM);
    auto status = started.process->waitExit();
    if (!status || status->code != 0) {
      throw std::runtime_error("agent did not stop cleanly: " + started.process->stderrText());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cache_start_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
