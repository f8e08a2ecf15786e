// The vocabulary of the cache family and its all-or-nothing inventory: the cache categories, the
// fixed place of each in a profile's user-data directory, which selections an operation may
// name, and the scan that measures a closed profile's cache directories without reading any
// file's content. The scanning primitives are shared by every cache operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/cache_files.h"

namespace halvestra {

using cacheSelection = std::vector<std::string>;

struct cacheCategoryInventory {
  std::string category;
  bool present = false;
  int64_t fileCount = 0;
  int64_t logicalBytes = 0;

  template <class F>
  void fields(F&& f) {
    f("category", category);
    f("present", present);
    f("fileCount", fileCount);
    f("logicalBytes", logicalBytes);
  }
};

struct profileCacheInventory {
  std::string profileId;
  std::string browser;
  std::string coverage;
  bool complete = false;
  int64_t checkedUnix = 0;
  bool profileDataPresent = false;
  int64_t fileCount = 0;
  int64_t logicalBytes = 0;
  std::vector<cacheCategoryInventory> categories;
  bool writeAuthority = false;
  bool deletionAuthority = false;

  template <class F>
  void fields(F&& f) {
    f("profileId", profileId);
    f("browser", browser);
    f("coverage", coverage);
    f("complete", complete);
    f("checkedUnix", checkedUnix);
    f("profileDataPresent", profileDataPresent);
    f("fileCount", fileCount);
    f("logicalBytes", logicalBytes);
    f("categories", categories);
    f("writeAuthority", writeAuthority);
    f("deletionAuthority", deletionAuthority);
  }
};

// 422 "cache_inventory_unverified": the one refusal of the inventory, whatever the reason.
Error cacheInventoryError();

const cacheSelection& cacheEdgeDefaultList();
const cacheSelection& cacheChromeDefaultList();
const cacheSelection& cacheChromeGPUList();

bool cacheSelectionValid(const cacheSelection& selection);
bool cacheCategoriesSupportedForBrowser(std::string_view browser, const cacheSelection& selection);
bool cacheGPUPersistentCacheRuntimeSupported(const std::optional<ProfileRuntimeVersion>& record);
bool cacheSelectionSupportedForRuntime(const std::optional<ProfileRuntimeVersion>& record,
                                       const cacheSelection& selection, const Profile& profile);

class Store;
// "SELECT count(*) FROM runs WHERE profile_id=? AND stopped_at IS NULL".
Result<int64_t> openCacheRunCount(Store& store, const std::string& profileId);

// Equal in every field: the profile records by their JSON form, the runtime records member by
// member (two absent records are equal).
bool sameCacheProfile(const Profile& a, const Profile& b);
bool sameCacheRuntime(const std::optional<ProfileRuntimeVersion>& a, const std::optional<ProfileRuntimeVersion>& b);

// The category's directory below user-data. "http_cache" and "code_cache" always; the others only
// with the chrome-paths flag; anything else is the inventory error.
Result<std::string> cacheInventoryPath(const std::string& userData, std::string_view category, bool chromePaths);

// The physical check of one existing path: what the name denotes now, opened for its attributes
// only, is neither a link nor, for a non-directory, a file with more than one name.
Result<void> cacheInventoryPhysicalIdentity(const std::string& path, const platform::AttributeStatus& status);

struct cacheInventoryStamp {
  std::string path;
  std::optional<platform::AttributeStatus> info;  // empty: examined and found absent
};

// The state of one scan, owned by one operation. Every path examined is stamped so that verify
// can prove nothing moved between the scan and its end.
class cacheInventoryScan {
 public:
  static constexpr int64_t kMaxEntries = 10000;
  static constexpr int kMaxDepth = 8;
  static constexpr int64_t kMaxBytes = int64_t{1} << 40;

  explicit cacheInventoryScan(Context ctx) : ctx(std::move(ctx)) {}

  // Examines the path link-free; absent (when allowed) gives an empty status.
  Result<std::optional<platform::AttributeStatus>> stat(const std::string& path, bool absenceAllowed);
  // Reads the directory and everything below it, adding files into the line.
  Result<void> directory(const std::string& path, int depth, cacheCategoryInventory& line);
  // Every stamp again, in recorded order.
  Result<void> verify();

  // Paths at or below the anchor must lie on its file system and be no mount root (the stand-in
  // for a junction): the scans set it to the device of the user-data's parent.
  void anchorDevice(uint64_t device) { device_ = device; }

  Context ctx;
  std::vector<cacheInventoryStamp> stamps;
  int64_t entries = 0;
  int64_t bytes = 0;

 private:
  Result<void> onAnchor(const platform::AttributeStatus& status) const;
  // stat of a name inside a directory the walk holds open; path is that directory's path, "/"
  // and the name.
  Result<platform::AttributeStatus> statAt(int dirFd, const std::string& path, const std::string& name);
  // Reads the open directory and everything below it.
  Result<void> walk(platform::DirectoryListing& listing, const std::string& path, int depth,
                    cacheCategoryInventory& line);
  std::optional<uint64_t> device_;
};

// The scan itself; profileId, browser and checkedUnix are left for the caller.
Result<profileCacheInventory> scanCacheInventoryPaths(const Context& ctx, const std::string& userData,
                                                      const cacheSelection& list, bool chromePaths);
Result<profileCacheInventory> scanSelectedCacheInventory(const Context& ctx, const std::string& userData,
                                                         const cacheSelection& selection);
Result<profileCacheInventory> scanChromeFixedCacheInventory(const Context& ctx, const std::string& userData,
                                                            const cacheSelection& list);

}  // namespace halvestra
