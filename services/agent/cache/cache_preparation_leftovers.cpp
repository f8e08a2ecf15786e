#include "cache/cache_preparation_leftovers.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/cache_backup.h"
#include "cache/cache_clear_checks.h"
#include "cache/cache_clear_record.h"
#include "cache/cache_reconstruction.h"
#include "cache/cache_security.h"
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
// The order folders are removed in. A preparation builds its backup before its reconstruction,
// and its security folder before both: removing the reconstruction first leaves, after a cut
// removal, a backup or security folder that still shows the next start-up what to look for.
constexpr std::string_view kFamilies[] = {kReconstructionFamily, kBackupFamily, kSecurityFamily};
// More profiles than a clear directory may hold, and more names than a profile's family folder
// holds with every complete folder its limit allows.
constexpr size_t kProfilesListed = 1024;
constexpr size_t kNamesListed = 64;

std::string familyDir(const std::string& root, std::string_view family, const std::string& profileId) {
  return root + "/backups/" + std::string(family) + "/" + profileId;
}

// Removes <base>/<name>: a real directory on the base's own file system, on a path without
// links, removed without following any link inside it; the base is flushed after it. A missing
// folder is no error.
Result<void> removeEvidenceFolder(const std::string& base, const std::string& name) {
  const std::string folder = base + "/" + name;
  auto st = platform::attributeStatus(folder);
  if (!st) return fail(st.error());
  if (st->kind == platform::EntryKind::Absent) return {};
  auto parent = platform::attributeStatus(base);
  if (!parent) return fail(parent.error());
  if (st->kind != platform::EntryKind::Directory || parent->kind != platform::EntryKind::Directory ||
      st->device != parent->device || st->mountRoot) {
    return fail("cache preparation leftover is no folder of the data root: " + folder);
  }
  if (auto r = safeRemoveSnapshotTree(base, folder); !r) return r;
  return profileFileOps().syncDirectory(base);
}

// The folder of one family under both the names a preparation gives it.
Result<void> removeMadeFolder(const std::string& root, std::string_view family, const std::string& profileId,
                              const std::string& id) {
  const std::string base = familyDir(root, family, profileId);
  if (auto r = removeEvidenceFolder(base, std::string(kPendingPrefix) + id); !r) return r;
  return removeEvidenceFolder(base, id);
}

// Every id the profile's clears name: each operation directory's name, and the reconstruction
// id of its record. Any directory that does not load is an error.
Result<std::set<std::string>> namedByClears(const std::string& root, const std::string& profileId,
                                            const std::vector<std::string>& operations) {
  std::set<std::string> named;
  for (const std::string& op : operations) {
    if (!isID(op)) return fail(cacheClearPendingError());
    auto loaded = loadCacheClearRecord(root, profileId, op);
    if (!loaded) return fail(loaded.error());
    named.insert(op);
    named.insert(loaded->record.reconstructionId);
  }
  return named;
}

// A folder of a family below one profile, under its pending or its final name (the id alone).
struct EvidenceFolder {
  std::string_view family;
  std::string base;
  std::string name;
  std::string id;
};

}  // namespace

Result<void> requireRoomForCachePreparation(const std::string& root, const cacheBackupCapture& capture) {
  const int64_t logical = cacheLogicalBytes(capture.categories);
  const int64_t entries = static_cast<int64_t>(capture.entries.size());
  const int64_t backup = cacheBackupRoomBytes(entries, logical);
  const int64_t reconstruction = cacheReconstructionRoomBytes(entries, logical);
  int64_t sum = -1;
  if (backup < 0 || reconstruction < 0 || __builtin_add_overflow(backup, reconstruction, &sum) ||
      __builtin_add_overflow(sum, kCacheSecurityMaxSealedBytes, &sum)) {
    sum = -1;
  }
  if (auto r = checkDiskBudget(root, diskBudgetRequirement(sum)); !r) return fail(r.error());
  return {};
}

Result<void> removeFailedCachePreparation(const std::string& root, const cachePreparationMade& made) {
  if (!isID(made.profileId) || !isID(made.operationId)) return fail(cacheClearPendingError());
  // The clear writes its operation directory only after the preparation completed; one that is
  // there belongs to a clear whose record may name these folders.
  auto op = platform::attributeStatus(cacheClearOperationDir(root, made.profileId, made.operationId));
  if (!op) return fail(op.error());
  if (op->kind != platform::EntryKind::Absent) return fail(cacheClearPendingError());
  if (made.reconstruction) {
    if (!isID(made.reconstructionId)) return fail(cacheClearPendingError());
    if (auto r = removeMadeFolder(root, kReconstructionFamily, made.profileId, made.reconstructionId); !r) return r;
  }
  if (made.backup) {
    if (auto r = removeMadeFolder(root, kBackupFamily, made.profileId, made.operationId); !r) return r;
  }
  if (made.security) {
    if (auto r = removeMadeFolder(root, kSecurityFamily, made.profileId, made.operationId); !r) return r;
  }
  return {};
}

Result<void> removeUnrecordedCachePreparations(const Context& ctx, const std::string& root) {
  std::set<std::string> profiles;
  for (std::string_view family : kFamilies) {
    auto names = cacheClearNamesIfPresent(root + "/backups/" + std::string(family), kProfilesListed);
    if (!names || !*names) continue;
    for (const std::string& n : **names) {
      if (isID(n)) profiles.insert(n);
    }
  }
  for (const std::string& profileId : profiles) {
    if (auto e = ctx.err()) return fail(*e);
    std::vector<EvidenceFolder> folders;
    for (std::string_view family : kFamilies) {
      const std::string base = familyDir(root, family, profileId);
      auto names = cacheClearNamesIfPresent(base, kNamesListed);
      if (!names || !*names) continue;
      for (const std::string& n : **names) {
        std::string id = n.starts_with(kPendingPrefix) ? n.substr(kPendingPrefix.size()) : n;
        if (isID(id)) folders.push_back({family, base, n, std::move(id)});
      }
    }
    if (folders.empty()) continue;
    auto listed = cacheClearNamesIfPresent(familyDir(root, "cache-clear-v1", profileId), 4);
    if (!listed) continue;
    const std::vector<std::string> operations = *listed ? std::move(**listed) : std::vector<std::string>{};
    // The operation directories' names tell the backups and security copies that a clear names.
    // The records, which name the reconstructions, are read only when a folder may be one that
    // no clear names: a pending one, a backup or security copy named by no operation directory,
    // or more reconstructions than clears (most profiles have none of these).
    bool unnamed = false;
    size_t reconstructions = 0;
    for (const EvidenceFolder& f : folders) {
      if (f.name != f.id) unnamed = true;
      else if (f.family == kReconstructionFamily) ++reconstructions;
      else if (std::find(operations.begin(), operations.end(), f.id) == operations.end()) unnamed = true;
    }
    if (!unnamed && reconstructions <= operations.size()) continue;
    auto named = namedByClears(root, profileId, operations);
    if (!named) continue;
    for (const EvidenceFolder& f : folders) {
      if (!named->contains(f.id)) (void)removeEvidenceFolder(f.base, f.name);
    }
  }
  return {};
}

}  // namespace halvestra
