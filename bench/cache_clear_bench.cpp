// Cache clears run the way the route runs them, in this process on its own store and manager:
// 1,000 files of 64 KiB beside the backup and verification of the same tree (goal: the clear
// within 60 s), and 200 files of 5 MiB in all beside cp -a and rm -r of the same tree (goal:
// the clear within 10 s). What remains is re-read and re-digested before the first removal and
// after the last; between removals its identity stamps are examined again.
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
#include "cache/cache_clear_record.h"
#include "cache/cache_service.h"
#include "cache/cache_test_support.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "profiledata/pending_work.h"
#include "runtime/manager.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace halvestra;
using namespace halvestra::bench;

// Writes `files` files of `size` bytes each with the same content, 50 to a folder: file 49 goes to
// d0, file 50 to d1, so 1,000 files fill d0 to d19 and 200 fill d0 to d3.
void makeTree(const std::string& userData, int files, size_t size) {
  const std::string top = userData + "/Default/Cache/Cache_Data";
  std::string block(size, '\0');
  // Since 131 is odd, the pattern runs through all 256 byte values before it repeats: 7, 138, 13
  // and so on.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  for (int i = 0; i < files; ++i) {
    const std::string dir = top + "/d" + std::to_string(i / 50);
    fs::create_directories(dir);
    std::ofstream(dir + "/f_" + std::to_string(i), std::ios::binary) << block;
  }
}

// Runs one clear and returns its seconds. The request is built before the clock starts, and each
// call takes a new operation id.
double clearOnce(CacheService& service, const std::string& profileId) {
  // The quote just before each closing parenthesis belongs to the JSON, so the ids land inside
  // quoted strings.
  const std::string body = R"({"format":"halvestra.cache-clear-request","version":1,"profileId":")" + profileId +
                           R"(","operationId":")" + newID() +
                           R"(","categories":["http_cache"],"strategy":"backup_then_clear_fixed_cache","confirmEncryptedBackup":true,"confirmClearSelectedCache":true})";
  cacheClearFacts facts;
  const auto t0 = Clock::now();
  // The span only views `body`, which therefore has to stay alive and unchanged until the call
  // returns.
  auto r = service.clearSelectedCacheWithPolicy(
      Context::background(), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
      cacheDiskPolicyClearCheck, facts);
  const double s = seconds(Clock::now() - t0);
  // A result without an error is not enough: a clear that stopped short would give a time that
  // measures less work.
  if (!r || !facts.completed) throw std::runtime_error(r ? "clear not completed" : r.error().message());
  return s;
}

// Members are destroyed in reverse order, so the service goes before the manager it was built on,
// and the manager before its store and folder. Keep the declarations in this order.
struct Setup {
  testing::TempDir root;
  std::unique_ptr<Store> store;
  std::unique_ptr<Manager> manager;
  std::unique_ptr<CacheService> service;
  std::string profileId;
  std::string userData;

  Setup() {
    auto opened = openStoreWithHooks(root.path());
    if (!opened) throw std::runtime_error(opened.error().message());
    store = std::move(*opened);
    manager = std::make_unique<Manager>(*store, root.path());
    service = std::make_unique<CacheService>(*manager);
    ProfileInput in;
    in.name = "bench";
    in.browser = "chrome";
    auto profile = saveProfile(*store, "", in);
    if (!profile) throw std::runtime_error(profile.error().message());
    profileId = profile->id;
    userData = root.path() + "/profiles/" + profileId + "/user-data";
  }
  // Runs before any member is destroyed, so the manager shuts down while the store still exists.
  ~Setup() { manager->shutdown(); }
};

}  // namespace

int main() {
  try {
    // Declared outside both blocks, so the folder HOME points to outlives every Setup.
    testing::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    installPendingClearTest(pendingCacheClear);
    {
      Setup s;
      makeTree(s.userData, 1000, 65536);
      const cacheBackupRequest req = cachetest::backupRequest(s.profileId, {"http_cache"});
      const auto b0 = Clock::now();
      cachetest::Built b = cachetest::buildUnderGate(*s.manager, req);
      if (!b.result) throw std::runtime_error(b.result.error().message());
      cacheBackupManifest m;
      const std::string dir = s.root.path() + "/backups/cache-v1/" + s.profileId + "/" + req.operationId;
      if (auto r = verifyCacheBackup(Context::background(), dir, s.userData, s.profileId, req.operationId, m); !r) {
        throw std::runtime_error(r.error().message());
      }
      const double backup = seconds(Clock::now() - b0);
      // The timed backup is dropped first, because the clear's strategy makes a backup of its own.
      m.clear();
      fs::remove_all(dir);
      const double clear = clearOnce(*s.service, s.profileId);
      std::printf("cache clear of 1000 files of 64 KiB: %.3f s   anchor backup + verification of the tree: %.3f s"
                  "   ratio %.2f   goal <= 60 s\n",
                  clear, backup, clear / backup);
    }
    {
      std::vector<double> clears, anchors;
      for (int i = 0; i < 3; ++i) {
        // A clear uses up its tree, so each round needs a new one.
        Setup s;
        // Integer division gives 26,214 bytes a file, 5,242,800 in all, 80 short of 5 MiB.
        makeTree(s.userData, 200, 5 * 1048576 / 200);
        const std::string copy = s.root.path() + "/copy";
        // The anchor has to run before the clear, while the files it copies are still there.
        const auto a0 = Clock::now();
        shell("cp -a '" + s.userData + "/Default/Cache' '" + copy + "' && rm -r '" + copy + "'");
        anchors.push_back(seconds(Clock::now() - a0));
        clears.push_back(clearOnce(*s.service, s.profileId));
      }
      const double c = median(clears), a = median(anchors);
      std::printf("cache clear of 200 files, 5 MiB: %.3f s   anchor cp -a + rm -r: %.3f s   ratio %.1f   goal <= 10 s\n",
                  c, a, c / a);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cache_clear_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
