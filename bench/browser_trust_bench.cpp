// Figures of the installed-browser proof: one check of Debian's Chromium in a process of its own
// beside one MD5 of the same executable by openssl (the check's floor: it reads the whole file
// once), interleaved in the same run; the same check in a later run, which finds the proof kept
// from the first; then the installed-check route's round trip against the health route.
//
//   browser_trust_bench <path of halvestra-agent>
//   browser_trust_bench --check      (one check, as a run makes it at its start)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "browsers/browser_trust.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace halvestra::testing;
using namespace halvestra::bench;

constexpr const char* kChromium = "/usr/lib/chromium/chromium";
constexpr int kRounds = 5;

void line(const std::string& name, double ms) { std::printf("%-58s median %9.1f ms\n", name.c_str(), ms); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--check") {
    auto b = halvestra::inspectTrustedBrowser(halvestra::Context(), kChromium, "chrome");
    if (!b) std::fprintf(stderr, "inspectTrustedBrowser: %s\n", b.error().message().c_str());
    return b ? 0 : 1;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: browser_trust_bench <path of halvestra-agent>\n");
    return 2;
  }
  try {
    std::vector<double> anchor, check, kept;
    const std::string md5 = std::string("openssl md5 ") + kChromium + " >/dev/null";
    if (std::system(md5.c_str()) != 0) throw std::runtime_error("openssl md5 failed");  // warm the page cache
    TempDir cache;
    const std::string self = argv[0];
    for (int i = 0; i < kRounds; ++i) {
      auto t0 = Clock::now();
      if (std::system(md5.c_str()) != 0) throw std::runtime_error("openssl md5 failed");
      anchor.push_back(millis(Clock::now() - t0));
      // A first run: no proof kept yet.
      const std::string folder = cache.join("run" + std::to_string(i));
      const std::string run = "XDG_CACHE_HOME='" + folder + "' '" + self + "' --check";
      t0 = Clock::now();
      if (std::system(run.c_str()) != 0) throw std::runtime_error("the check failed");
      check.push_back(millis(Clock::now() - t0));
      // A later run, with the proof the first one kept.
      t0 = Clock::now();
      if (std::system(run.c_str()) != 0) throw std::runtime_error("the check failed");
      kept.push_back(millis(Clock::now() - t0));
    }
    line("anchor: openssl md5 of chromium", median(anchor));
    line("inspectTrustedBrowser chromium as chrome, first run", median(check));
    std::printf("%-58s %9.2fx (goal <= 1.20x)\n", "  ratio check / md5", median(check) / median(anchor));
    line("the same in a later run (proof kept)", median(kept));

    AgentOptions o;
    o.program = argv[1];
    auto agent = AgentProcess::start(o);
    auto ready = agent->waitReady(300s);
    if (!ready) throw std::runtime_error("agent did not start: " + agent->stderrText());
    HttpConnection conn(ready->port, ready->token);
    std::vector<double> health, installed;
    for (int i = 0; i < kRounds; ++i) {
      auto t0 = Clock::now();
      if (conn.request("GET", "/local/v1/health").status != 200) throw std::runtime_error("health failed");
      health.push_back(millis(Clock::now() - t0));
      t0 = Clock::now();
      HttpResponse r = conn.request("GET", "/local/v1/browsers/installed-check");
      installed.push_back(millis(Clock::now() - t0));
      if (r.status != 200) throw std::runtime_error("installed check: " + r.body);
    }
    line("anchor: GET /local/v1/health", median(health));
    line("GET /local/v1/browsers/installed-check", median(installed));
    agent->sendSignal(SIGTERM);
    agent->waitExit(60s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "browser_trust_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
