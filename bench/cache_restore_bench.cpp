// The restore of a cleared cache and the resolution of its gate, run the way the routes run
// them, beside the clear of the same tree (goal: restore plus resolution within 60 s for 1,000
// files / 64 MiB). Like the clear, the layout is proven in full before the first file and after the
// last, and by identity stamps between files. Each argument is one file count measured on a tree
// of its own (default 1,000); a count whose clear does not finish within the clear's own window
// is reported as not measured, and the next count is run.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "cache/cache_restore.h"
#include "cache/cache_service.h"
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

std::span<const uint8_t> bytesOf(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// One tree of `files` files, 64 MiB in all: cleared, then restored and resolved.
void measure(int files) {
  testing::TempDir root;
  auto opened = openStoreWithHooks(root.path());
  if (!opened) throw std::runtime_error(opened.error().message());
  std::unique_ptr<Store> store = std::move(*opened);
  auto manager = std::make_unique<Manager>(*store, root.path());
  auto service = std::make_unique<CacheService>(*manager);
  struct Shutdown {
    std::unique_ptr<CacheService>& service;
    std::unique_ptr<Manager>& manager;
    ~Shutdown() {
      service.reset();
      manager->shutdown();
    }
  } shutdown{service, manager};
  ProfileInput in;
  in.name = "bench";
  in.browser = "chrome";
  auto profile = saveProfile(*store, "", in);
  if (!profile) throw std::runtime_error(profile.error().message());
  const std::string id = profile->id;
  const std::string top = root.path() + "/profiles/" + id + "/user-data/Default/Cache/Cache_Data";
  std::string block(64 * 1048576 / files, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  for (int i = 0; i < files; ++i) {
    const std::string dir = top + "/d" + std::to_string(i / 50);
    fs::create_directories(dir);
    std::ofstream(dir + "/f_" + std::to_string(i), std::ios::binary) << block;
  }
  const std::string clearOp = newID();
  const std::string clearBody = R"({"format":"halvestra.cache-clear-request","version":1,"profileId":")" + id +
                                R"(","operationId":")" + clearOp +
                                R"(","categories":["http_cache"],"strategy":"backup_then_clear_fixed_cache","confirmEncryptedBackup":true,"confirmClearSelectedCache":true})";
  cacheClearFacts cleared;
  const auto c0 = Clock::now();
  auto c = service->clearSelectedCacheWithPolicy(Context::background(), bytesOf(clearBody), cacheDiskPolicyClearCheck,
                                                 cleared);
  const double clear = seconds(Clock::now() - c0);
  if (!c || !cleared.completed) {
    std::printf("cache restore + resolution of %d files, 64 MiB: not measured; the anchor clear of the same tree did"
                " not finish (%.1f s, %lld of %d files removed)\n",
                files, clear, static_cast<long long>(cleared.filesAbsent), files);
    return;
  }
  const std::string restoreOp = newID();
  const std::string restoreBody = R"({"format":"halvestra.cache-original-restore-request","version":1,"profileId":")" +
                                  id + R"(","clearOperationId":")" + clearOp + R"(","operationId":")" + restoreOp +
                                  R"(","confirmRestoreOriginal":true})";
  const std::string resolveBody = R"({"format":"halvestra.cache-restore-terminal-request","version":1,"profileId":")" +
                                  id + R"(","clearOperationId":")" + clearOp + R"(","restoreOperationId":")" +
                                  restoreOp + R"(","operationId":")" + newID() +
                                  R"(","confirmResolveRestoredGate":true})";
  const auto r0 = Clock::now();
  auto restored = service->restoreSelectedCacheChecked(Context::background(), bytesOf(restoreBody));
  if (!restored) throw std::runtime_error("restore: " + restored.error().message());
  const double restoreOnly = seconds(Clock::now() - r0);
  auto resolved = service->resolveRestoredCacheGateChecked(Context::background(), bytesOf(resolveBody));
  if (!resolved) throw std::runtime_error("resolution: " + resolved.error().message());
  const double restore = seconds(Clock::now() - r0);
  std::printf("cache restore + resolution of %d files, 64 MiB: %.3f s (restore %.3f s)   anchor clear of the same"
              " tree: %.3f s   ratio %.2f   goal <= 60 s at 1000 files\n",
              files, restore, restoreOnly, clear, restore / clear);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    testing::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    installPendingClearTest(pendingCacheClear);
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts.push_back(1000);
    for (int files : counts) {
      if (files < 1 || files > 1024) throw std::runtime_error("file count out of range");
      measure(files);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cache_restore_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
