// Snapshot and restore jobs over one 500 MB profile tree (files from 1 KB to 64 MB), each beside
// the plain tools doing the nearest thing in the same run: an encrypted, digested tar stream
// (tar | openssl enc -aes-256-ctr | tee archive | openssl dgst -sha256; openssl enc has no GCM)
// and the extraction of a plain tar of the same tree into an empty folder. The restore also
// stands beside the floor of the work it must do: that encrypted stream of the current tree
// (its before-restore snapshot) followed by the extraction. Medians of a few runs.
//
//   profiledata_bench <path of halvestra-agent>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace halvestra::bench;
using namespace halvestra::testing;

constexpr int kRuns = 3;

// About 500 MB: a few large files, many medium and many small ones, of random bytes so that no
// stage gains from compressible content.
int64_t makeTree(const std::string& top, size_t& files) {
  std::mt19937_64 rng(42);
  std::vector<char> block(1 << 20);
  for (auto& c : block) c = static_cast<char>(rng());
  std::vector<int64_t> sizes = {64 << 20, 64 << 20, 32 << 20, 32 << 20, 16 << 20, 16 << 20};
  for (int i = 0; i < 200; ++i) sizes.push_back(1 << 20);
  for (int i = 0; i < 400; ++i) sizes.push_back(64 << 10);
  for (int i = 0; i < 2000; ++i) sizes.push_back(1 << 10);
  int64_t total = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string dir = top + "/Default/d" + std::to_string(i % 37);
    fs::create_directories(dir);
    std::ofstream out(dir + "/f" + std::to_string(i), std::ios::binary);
    for (int64_t left = sizes[i]; left > 0;) {
      const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(block.size()));
      out.write(block.data(), n);
      left -= n;
    }
    total += sizes[i];
  }
  files = sizes.size();
  return total;
}

std::string key(int n) {
  char k[33];
  std::snprintf(k, sizeof k, "%032x", n);
  return k;
}

// Submits a job and waits for its end; the seconds from submission to the final state.
double runJob(HttpClient& http, const std::string& body) {
  const HttpHeaders json = {{"Content-Type", "application/json"}};
  const auto t0 = Clock::now();
  HttpResponse r = http.request("POST", "/local/v1/snapshot-jobs", json, body);
  if (r.status != 202) throw std::runtime_error("job submission answered " + r.body);
  const std::string id = textMember(r.body, "id");
  for (;;) {
    HttpResponse g = http.request("GET", "/local/v1/snapshot-jobs/" + id);
    const std::string state = textMember(g.body, "state");
    if (state == "succeeded") return seconds(Clock::now() - t0);
    if (state != "queued" && state != "running") throw std::runtime_error("job ended " + g.body);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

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
    const HttpHeaders json = {{"Content-Type", "application/json"}};
    const std::string profile = createProfile(http, "chrome");
    const std::string root = home.path() + "/Halvestra";
    const std::string userData = root + "/profiles/" + profile + "/user-data";
    const std::string snapshots = root + "/backups/snapshots/" + profile;
    size_t files = 0;
    const int64_t bytes = makeTree(userData, files);
    shell("sync");

    int n = 0;
    std::vector<double> snap, snapAnchor, restore, restoreAnchor, restoreFloor;
    std::string target;
    const std::string archive = home.path() + "/anchor.enc";
    // The snapshot anchor: the tree as an encrypted, digested stream, flushed to disk.
    auto encryptedTar = [&] {
      shell("tar -cf - -C " + userData + " . | openssl enc -aes-256-ctr -K " + std::string(64, '1') + " -iv " +
            std::string(32, '2') + " | tee " + archive + " | openssl dgst -sha256 > /dev/null && sync -f " + archive);
    };
    for (int i = 0; i < kRuns; ++i) {
      snap.push_back(runJob(http, R"({"kind":"snapshot","profileId":")" + profile + R"(","requestKey":")" + key(++n) + "\"}"));
      // Keep the newest snapshot as the restore target, drop the others to bound the disk used.
      for (auto& e : fs::directory_iterator(snapshots)) {
        if (!target.empty() && e.path().filename() == target) fs::remove_all(e.path());
      }
      target.clear();
      for (auto& e : fs::directory_iterator(snapshots)) target = e.path().filename().string();

      const auto a0 = Clock::now();
      encryptedTar();
      snapAnchor.push_back(seconds(Clock::now() - a0));
      fs::remove(archive);
    }

    const std::string plain = home.path() + "/plain.tar";
    shell("tar -cf " + plain + " -C " + userData + " .");
    for (int i = 0; i < kRuns; ++i) {
      restore.push_back(runJob(http, R"({"kind":"restore","profileId":")" + profile + R"(","targetSnapshotId":")" + target +
                                         R"(","requestKey":")" + key(++n) + "\"}"));
      for (auto& e : fs::directory_iterator(snapshots)) {
        if (e.path().filename() != target) fs::remove_all(e.path());
      }
      const std::string out = home.path() + "/extract";
      fs::create_directories(out);
      const auto a0 = Clock::now();
      shell("tar -xf " + plain + " -C " + out + " && sync -f " + out);
      restoreAnchor.push_back(seconds(Clock::now() - a0));
      fs::remove_all(out);
      fs::create_directories(out);
      const auto f0 = Clock::now();
      encryptedTar();
      shell("tar -xf " + plain + " -C " + out + " && sync -f " + out);
      restoreFloor.push_back(seconds(Clock::now() - f0));
      fs::remove(archive);
      fs::remove_all(out);
    }
    agent->sendSignal(SIGTERM);
    agent->waitExit(60s);

    const double s = median(snap), sa = median(snapAnchor), r = median(restore), ra = median(restoreAnchor),
                 rf = median(restoreFloor);
    std::printf("profile tree: %.0f MB in %zu files\n", bytes / 1e6, files);
    std::printf("snapshot job:  %.2f s  (%.0f MB/s)   anchor tar|openssl enc|tee|dgst: %.2f s   ratio %.2f\n", s,
                bytes / 1e6 / s, sa, s / sa);
    std::printf("restore job:   %.2f s  (%.0f MB/s)   anchor tar -xf: %.2f s   ratio %.2f\n", r, bytes / 1e6 / r, ra,
                r / ra);
    std::printf("restore job beside its floor, snapshot of the current tree + tar -xf: %.2f s   ratio %.2f\n", rf,
                r / rf);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "profiledata_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
