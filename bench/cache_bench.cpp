// The cache inventory route on an edge profile whose Default/Cache holds 9,997 files (10,000
// paths with user-data, Default and the cache root), beside the plain tools that count the same
// tree (find | wc -l, then du -sb), interleaved, medians of 5. Goal: the route under 1 s.
//
//   cache_bench <path of halvestra-agent>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace halvestra::bench;
using namespace halvestra::testing;

constexpr int kRuns = 5;
constexpr int kFiles = 9997;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <halvestra-agent>\n", argv[0]);
    return 2;
  }
  try {
    TempDir home;
    StartedAgent started = startAgent(argv[1], home.path());
    auto& agent = started.process;
    HttpClient http(started.ready.port, started.ready.token);
    const std::string profile = createProfile(http, "edge");
    const std::string userData = home.path() + "/Halvestra/profiles/" + profile + "/user-data";
    // 1 KiB each, side by side as Chromium's simple cache keeps its entries.
    const std::string block(1024, 'c');
    const std::string top = userData + "/Default/Cache";
    fs::create_directories(top);
    for (int i = 0; i < kFiles; ++i) std::ofstream(top + "/f_" + std::to_string(i), std::ios::binary) << block;
    const std::string target = "/local/v1/profiles/" + profile + "/cache-inventory";
    std::vector<double> route, anchor;
    for (int i = 0; i < kRuns; ++i) {
      const auto t0 = Clock::now();
      HttpResponse r = http.request("GET", target);
      route.push_back(seconds(Clock::now() - t0));
      if (r.status != 200 || r.body.find("\"fileCount\":" + std::to_string(kFiles)) == std::string::npos) {
        throw std::runtime_error("inventory answered " + r.body.substr(0, 400));
      }
      const auto a0 = Clock::now();
      shell("find '" + userData + "' -type f | wc -l > /dev/null && du -sb '" + userData + "' > /dev/null");
      anchor.push_back(seconds(Clock::now() - a0));
    }
    agent->sendSignal(SIGTERM);
    agent->waitExit(std::chrono::seconds(60));
    const double r = median(route), a = median(anchor);
    std::printf("cache inventory of %d files: %.3f s   anchor find|wc -l + du -sb: %.3f s   ratio %.2f   goal < 1 s\n",
                kFiles, r, a, r / a);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cache_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
