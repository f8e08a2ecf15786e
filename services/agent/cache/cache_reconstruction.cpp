#include "cache/cache_reconstruction.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "cache/cache_inventory.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "internal/platform/cache_files.h"
#include "profiledata/profile_fs.h"
#include "profiledata/profile_paths.h"

namespace halvestra {
namespace {

struct categoryPlace {
  std::string_view category;
  std::string_view directory;
  bool belowDefault;
};

// Where each category of a backup lives in a tree laid out like a user-data directory. The
// service worker's script cache is never backed up, so it has no place here.
constexpr categoryPlace kPlaces[] = {
    {"http_cache", "Cache", true},
    {"code_cache", "Code Cache", true},
    {"media_cache", "Media Cache", true},
    {"shader_cache", "ShaderCache", false},
    {"gr_shader_cache", "GrShaderCache", false},
    {"graphite_dawn_cache", "GraphiteDawnCache", false},
    {"gpu_persistent_cache", "GPUPersistentCache", false},
};

// Everything at or below a reconstruction folder must stay on the file system of the folder
// above it and be no mount root: the stand-in for a junction that would lead the tree elsewhere.
bool onAnchor(const platform::AttributeStatus& st, uint64_t device) {
  return st.device == device && !st.mountRoot;
}

Result<void> examinedDirectory(const std::string& path, uint64_t device) {
  auto st = platform::attributeStatus(path);
  if (!st) return fail(st.error());
  if (st->kind != platform::EntryKind::Directory || !onAnchor(*st, device)) return fail(cacheReconstructionError());
  if (!cacheInventoryPhysicalIdentity(path, *st)) return fail(cacheReconstructionError());
  return {};
}

}  // namespace

Error cacheReconstructionError() {
  return Error::fromApi(apiError{422, "cache_reconstruction_unverified",
                                 "缓存隔离重建未完整核对；原缓存未覆盖或删除，部分隔离材料保留且不授予恢复清理权限"});
}

Result<std::string> cacheReconstructionPath(const std::string& root, std::string_view name) {
  if (!validateTarName(name)) return fail(cacheReconstructionError());
  // A trailing "/" would give a second name for the directory's own path; no entry of a cache
  // backup carries one.
  if (name.back() == '/') return fail(cacheReconstructionError());
  const size_t slash = name.find('/');
  const std::string_view category = name.substr(0, slash);
  const categoryPlace* place = nullptr;
  for (const categoryPlace& p : kPlaces) {
    if (p.category == category) place = &p;
  }
  if (!place) return fail(cacheReconstructionError());
  std::string path = root;
  if (place->belowDefault) path += "/Default";
  path += "/";
  path += place->directory;
  // The rest keeps its "/" separators: they are this system's own.
  if (slash != std::string_view::npos) {
    path += "/";
    path += name.substr(slash + 1);
  }
  if (!within(path, root) || !sameResolvedPath(path)) return fail(cacheReconstructionError());
  return path;
}

Result<std::string> cacheReconstructionBase(const std::string& dataRoot, const std::string& profileId) {
  if (!isID(profileId)) return fail(cacheReconstructionError());
  std::string folder;
  std::optional<platform::AttributeStatus> above;
  for (const std::string& part : {std::string(), std::string("backups"), std::string("cache-reconstruction-v1"),
                                  profileId}) {
    const std::string path = part.empty() ? dataRoot : folder + "/" + part;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(systemError("create " + path, errno));
    auto st = platform::attributeStatus(path);
    if (!st) return fail(st.error());
    if (st->kind != platform::EntryKind::Directory || !sameResolvedPath(path) ||
        !cacheInventoryPhysicalIdentity(path, *st)) {
      return fail(cacheReconstructionError());
    }
    if (part == profileId && !onAnchor(*st, above->device)) return fail(cacheReconstructionError());
    above = *st;
    folder = path;
  }

  auto listing = platform::DirectoryListing::open(folder);
  if (!listing) return fail(listing.error());
  if (!listing->status().sameFile(*above)) return fail(cacheReconstructionError());
  auto names = listing->next(5);
  if (!names) return fail(names.error());
  if (names->size() >= 4) return fail(cacheReconstructionError());
  for (const std::string& name : *names) {
    if (!isID(name)) return fail(cacheReconstructionError());
    if (auto r = examinedDirectory(folder + "/" + name, above->device); !r) return fail(r.error());
  }
  return folder;
}

}  // namespace halvestra
