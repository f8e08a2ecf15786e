// Test helpers of the cache family: an independent digest of a tree, and a cache build run the
// way the security preparation runs it (the data-task gate, a cancel entry, the release).
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache_backup.h"
#include "core/ids.h"
#include "cache/cache_service.h"
#include "runtime/data_gate.h"
#include "runtime/manager.h"

namespace halvestra::cachetest {

// Names, modes, inodes, sizes, modification times and contents of everything below the
// directory, in name order.
inline std::string treeDigest(const std::string& dir) {
  namespace fs = std::filesystem;
  std::string out;
  if (!fs::exists(dir)) return out;
  std::vector<fs::path> paths;
  for (auto& e : fs::recursive_directory_iterator(dir)) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    out += p.string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
           std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(p, std::ios::binary);
      out += " " + cacheBackupSHA(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    out += "\n";
  }
  return out;
}

struct Built {
  Result<void> result;
  cacheBackupFacts facts;
};

inline cacheBackupRequest backupRequest(const std::string& profileId, cacheSelection categories,
                                        std::string op = newID()) {
  return cacheBackupRequest{std::string(kCacheBackupRequestFormat), 1, profileId, std::move(op),
                            std::move(categories), std::string(kCacheBackupStrategy), true};
}

inline Built buildUnderGate(Manager& manager, const cacheBackupRequest& req, const Context& ctx = Context::background()) {
  CacheService cache(manager);
  std::optional<DataReservation> gate;
  {
    std::lock_guard lock(manager.mu);
    auto r = manager.reserveSnapshotDataForCandidateTaskLocked(req.profileId, "", DataTask{&cache.tasks, [] {}});
    if (!r) return {fail(r.error()), {}};
    gate.emplace(std::move(*r));
  }
  Built out{{}, {}};
  out.result = cache.createCacheBackupReserved(ctx, req, gate->profile, gate->runtimeVersion, *gate, out.facts);
  gate->release();
  return out;
}

}  // namespace halvestra::cachetest
