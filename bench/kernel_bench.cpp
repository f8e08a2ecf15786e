// The paired kernel's two long steps beside the plain tools doing the same work in the same run:
// downloadKernelRanges of a 200 MB file from a loopback HTTPS server beside one curl of the same
// file from it (and beside curl followed by the digest pass and the flush the agent also makes),
// and openBundledKernelFiles + Close of the kernel fixture's tree beside sha256sum
// over the same files. Medians of a few runs.
//
//   kernel_bench <kernel fixture folder>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "browsers/kernel_download.h"
#include "browsers/kernel_lease.h"
#include "internal/base/json.h"
#include "tests/support/kernel_download_server.h"
#include "tests/support/kernel_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace halvestra;
using namespace halvestra::bench;
using namespace halvestra::testing;

constexpr int kRuns = 5;

void print(const char* what, double agent, const char* anchor, double reference) {
  std::printf("%-44s %8.3f s   %-28s %8.3f s   ratio %.2f\n", what, agent, anchor, reference, agent / reference);
}

void benchDownload() {
  TempDir dir;
  std::string file = dir.join("archive.bin");
  {
    std::mt19937_64 rng(11);
    std::vector<uint64_t> block(1 << 17);
    FILE* f = std::fopen(file.c_str(), "wb");
    for (int i = 0; i < 200; ++i) {
      for (auto& v : block) v = rng();
      std::fwrite(block.data(), 1, block.size() * 8, f);
    }
    std::fclose(f);
  }
  int64_t size = static_cast<int64_t>(fs::file_size(file));
  std::string digest = upperSHA256(readFile(file));
  KernelDownloadServer server({.path = "/downloads/archive.zip", .contentFile = file});
  std::string url = server.baseURL() + "/downloads/archive.zip";
  std::vector<double> agent, curl, proven;
  for (int i = 0; i < kRuns; ++i) {
    std::string name = "run" + std::to_string(i);
    auto folder = platform::openHeld(dir.path(), true);
    if (!folder) throw std::runtime_error(folder.error().message());
    auto t0 = Clock::now();
    auto r = downloadKernelRanges(Context::background(), *folder, name, url, size, digest, nullptr);
    agent.push_back(seconds(Clock::now() - t0));
    if (!r) throw std::runtime_error(r.error().message());
    fs::remove(dir.join(name));
    t0 = Clock::now();
    shell("curl -s --fail --cacert '" + processTestCA().caFile() + "' -o '" + dir.join("curl.bin") + "' '" + url + "'");
    curl.push_back(seconds(Clock::now() - t0));
    fs::remove(dir.join("curl.bin"));
    // The same work the agent does after its ranges: one digest pass and a flush to disk.
    t0 = Clock::now();
    shell("curl -s --fail --cacert '" + processTestCA().caFile() + "' -o '" + dir.join("curl.bin") + "' '" + url +
          "' && sha256sum '" + dir.join("curl.bin") + "' > /dev/null && sync '" + dir.join("curl.bin") + "'");
    proven.push_back(seconds(Clock::now() - t0));
    fs::remove(dir.join("curl.bin"));
  }
  print("downloadKernelRanges 200 MB (6 ranges)", median(agent), "curl, one request", median(curl));
  print("downloadKernelRanges 200 MB (6 ranges)", median(agent), "curl + sha256sum + sync", median(proven));
}

void benchLease(const std::string& fixture) {
  auto pins = json::parse(readFile(fixture + "/pins.json"));
  if (!pins) throw std::runtime_error("pins.json");
  std::string digest = pins->find("manifestSHA256")->asString();
  kernelBuild build{pins->find("sourceCommit")->asString(), pins->find("version")->asString()};
  std::string tree = fixture + "/tree";
  std::vector<double> agent, anchor;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    auto lease = openBundledKernelFiles(Context::background(), tree, digest, build);
    if (!lease) throw std::runtime_error(lease.error().message());
    if (auto c = (*lease)->Close(); !c) throw std::runtime_error(c.error().message());
    agent.push_back(seconds(Clock::now() - t0));
    t0 = Clock::now();
    shell("cd '" + tree + "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null");
    anchor.push_back(seconds(Clock::now() - t0));
  }
  print("openBundledKernelFiles + Close (fixture)", median(agent), "sha256sum of the same files", median(anchor));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kernel_bench <kernel fixture folder>\n");
    return 2;
  }
  try {
    processTestCA();
    benchDownload();
    benchLease(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kernel_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
