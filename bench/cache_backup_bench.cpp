// An encrypted cache backup of 64 MiB in 1,000 files plus one more verification of it, beside
// tar -cf - | openssl enc -aes-256-ctr of the same tree, interleaved, medians of 5. The build
// runs in this process on its own store and manager, under the data-task gate as its caller
// holds it. Goal: at most 4 times the anchor.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "cache/cache_backup.h"
#include "cache/cache_backup_verify.h"
#include "cache/cache_test_support.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "runtime/manager.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace halvestra;
using namespace halvestra::bench;

constexpr int kRuns = 5;
constexpr int kFiles = 1000;
constexpr int64_t kTotal = 67108864;

}  // namespace

int main() {
  try {
    testing::TempDir root, home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    auto opened = openStoreWithHooks(root.path());
    if (!opened) throw std::runtime_error(opened.error().message());
    std::unique_ptr<Store> store = std::move(*opened);
    auto manager = std::make_unique<Manager>(*store, root.path());
    ProfileInput in;
    in.name = "bench";
    in.browser = "chrome";
    auto profile = saveProfile(*store, "", in);
    if (!profile) throw std::runtime_error(profile.error().message());
    const std::string userData = root.path() + "/profiles/" + profile->id + "/user-data";
    // 1,000 files of 64 MiB in all, 50 to a folder as Chromium's blockfile cache spreads them.
    const std::string top = userData + "/Default/Cache/Cache_Data";
    std::string block(static_cast<size_t>(kTotal / kFiles), '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    for (int i = 0; i < kFiles; ++i) {
      const std::string dir = top + "/d" + std::to_string(i / 50);
      fs::create_directories(dir);
      std::ofstream(dir + "/f_" + std::to_string(i), std::ios::binary) << block;
    }
    const std::string key(64, 'a'), iv(32, 'b');
    std::vector<double> backup, anchor;
    for (int i = 0; i < kRuns; ++i) {
      const cacheBackupRequest req = cachetest::backupRequest(profile->id, {"http_cache"});
      const auto t0 = Clock::now();
      cachetest::Built b = cachetest::buildUnderGate(*manager, req);
      if (!b.result) throw std::runtime_error(b.result.error().message());
      const std::string dir = root.path() + "/backups/cache-v1/" + profile->id + "/" + req.operationId;
      cacheBackupManifest m;
      if (auto r = verifyCacheBackup(Context::background(), dir, userData, profile->id, req.operationId, m); !r) {
        throw std::runtime_error(r.error().message());
      }
      backup.push_back(seconds(Clock::now() - t0));
      m.clear();
      fs::remove_all(dir);
      const auto a0 = Clock::now();
      shell("tar -cf - -C '" + userData + "/Default' Cache | openssl enc -aes-256-ctr -K " + key + " -iv " + iv +
            " > /dev/null");
      anchor.push_back(seconds(Clock::now() - a0));
    }
    manager->shutdown();
    const double b = median(backup), a = median(anchor);
    std::printf("cache backup + verification of %d files, 64 MiB: %.3f s   anchor tar | openssl enc -aes-256-ctr: %.3f s"
                "   ratio %.2f   goal <= 4x\n",
                kFiles, b, a, b / a);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cache_backup_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
