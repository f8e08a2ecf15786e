#include "cache/cache_preparation_leftovers.h"

#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/cache_clear_checks.h"
#include "cache/cache_clear_record.h"
#include "core/ids.h"
#include "internal/platform/cache_files.h"
#include "profiledata/profile_fs.h"
#include "profiledata/profile_paths.h"

namespace halvestra {
namespace {

constexpr std::string_view kPendingPrefix = ".pending-";
constexpr std::string_view kBackupFamily = "cache-v1";
constexpr std::string_view kSecurityFamily = "cache-security-v1";
constexpr std::string_view kReconstructionFamily = "cache-reconstruction-v1";
// More profiles than a clear directory may hold, and more names than a profile's family folder
// holds with every complete folder its limit allows.
constexpr size_t kProfilesListed = 1024;
constexpr size_t kNamesListed = 64;

std::string familyDir(const std::string& root, std::string_view family, const std::string& profileId) {
  return root + "/backups/" + std::string(family) + "/" + profileId;
}

// Removes <base>/.pending-<id>: a real directory on the base's own file system, on a path without
// links, removed without following any link inside it; the base is flushed after it. A missing
// folder is no error.
Result<void> removePendingFolder(const std::string& base, const std::string& id) {
  const std::string pending = base + "/" + std::string(kPendingPrefix) + id;
  auto st = platform::attributeStatus(pending);
  if (!st) return fail(st.error());
  if (st->kind == platform::EntryKind::Absent) return {};
  auto parent = platform::attributeStatus(base);
  if (!parent) return fail(parent.error());
  if (st->kind != platform::EntryKind::Directory || parent->kind != platform::EntryKind::Directory ||
      st->device != parent->device || st->mountRoot) {
    return fail("cache preparation leftover is no folder of the data root: " + pending);
  }
  if (auto r = safeRemoveSnapshotTree(base, pending); !r) return r;
  return profileFileOps().syncDirectory(base);
}

// Every id the profile's clears name: each operation directory's name, and the reconstruction
// id of its record. Any directory that does not list or load is an error.
Result<std::set<std::string>> namedByClears(const std::string& root, const std::string& profileId) {
  std::set<std::string> named;
  auto ops = cacheClearNamesIfPresent(familyDir(root, "cache-clear-v1", profileId), 4);
  if (!ops) return fail(ops.error());
  if (!*ops) return named;
  for (const std::string& op : **ops) {
    if (!isID(op)) return fail(cacheClearPendingError());
    auto loaded = loadCacheClearRecord(root, profileId, op);
    if (!loaded) return fail(loaded.error());
    named.insert(op);
    named.insert(loaded->record.reconstructionId);
  }
  return named;
}

}  // namespace

Result<void> removeFailedCachePreparation(const std::string& root, const cachePreparationPending& made) {
  if (!isID(made.profileId) || !isID(made.operationId)) return fail(cacheClearPendingError());
  // The clear writes its operation directory only after the preparation completed; one that is
  // there belongs to a clear whose record may name these folders.
  auto op = platform::attributeStatus(cacheClearOperationDir(root, made.profileId, made.operationId));
  if (!op) return fail(op.error());
  if (op->kind != platform::EntryKind::Absent) return fail(cacheClearPendingError());
  if (made.reconstruction) {
    if (!isID(made.reconstructionId)) return fail(cacheClearPendingError());
    auto r = removePendingFolder(familyDir(root, kReconstructionFamily, made.profileId), made.reconstructionId);
    if (!r) return r;
  }
  if (made.backup) {
    if (auto r = removePendingFolder(familyDir(root, kBackupFamily, made.profileId), made.operationId); !r) return r;
  }
  if (made.security) {
    if (auto r = removePendingFolder(familyDir(root, kSecurityFamily, made.profileId), made.operationId); !r) return r;
  }
  return {};
}

Result<void> removeUnrecordedCachePreparations(const Context& ctx, const std::string& root) {
  const std::string_view families[] = {kBackupFamily, kSecurityFamily, kReconstructionFamily};
  std::set<std::string> profiles;
  for (std::string_view family : families) {
    auto names = cacheClearNamesIfPresent(root + "/backups/" + std::string(family), kProfilesListed);
    if (!names || !*names) continue;
    for (const std::string& n : **names) {
      if (isID(n)) profiles.insert(n);
    }
  }
  for (const std::string& profileId : profiles) {
    if (auto e = ctx.err()) return fail(*e);
    // The leftovers first: most profiles have none, and their clear records are then read only
    // by the start-up check that follows.
    std::vector<std::pair<std::string, std::string>> leftovers;  // base, id
    for (std::string_view family : families) {
      const std::string base = familyDir(root, family, profileId);
      auto names = cacheClearNamesIfPresent(base, kNamesListed);
      if (!names || !*names) continue;
      for (const std::string& n : **names) {
        if (!n.starts_with(kPendingPrefix)) continue;
        std::string id = n.substr(kPendingPrefix.size());
        if (isID(id)) leftovers.emplace_back(base, std::move(id));
      }
    }
    if (leftovers.empty()) continue;
    auto named = namedByClears(root, profileId);
    if (!named) continue;
    for (const auto& [base, id] : leftovers) {
      if (!named->contains(id)) (void)removePendingFolder(base, id);
    }
  }
  return {};
}

}  // namespace halvestra
