/*
 * Counts the files and logical bytes in a profile's cache directories from names and attributes,
 * and returns numbers only if a second look finds the tree unchanged. The list functions and
 * support checks decide which categories a browser and recorded version allow.
 * scanSelectedCacheInventory and scanChromeFixedCacheInventory validate a list and pass it to
 * scanCacheInventoryPaths, which examines each category root and walks it. The scan object carries
 * the shared state: running totals and a stamp for each path that stat or statAt accepted. verify
 * replays those stamps last and relies on the order in which they were recorded.
 */
#include "cache/cache_inventory.h"

#include <algorithm>
#include <array>

#include "browsers/browser_trust.h"
#include "core/data_root.h"
#include "core/ids.h"

namespace halvestra {
namespace {

constexpr size_t kListBatch = 128;

// Categories that may be selected alone but only for Chrome. service_worker_script_cache is not
// among them, so it is reachable only through the fixed Chrome lists.
bool chromeOnlySingle(std::string_view c) {
  return c == "media_cache" || c == "gpu_persistent_cache" || c == "shader_cache" || c == "gr_shader_cache" ||
         c == "graphite_dawn_cache";
}

// The singles that share the recorded-version rule of gpu_persistent_cache; media_cache is
// Chrome-only yet needs no record.
bool gpuRuleSingle(std::string_view c) {
  return c == "shader_cache" || c == "gr_shader_cache" || c == "graphite_dawn_cache";
}

bool contains(const cacheSelection& list, std::string_view c) {
  return std::find(list.begin(), list.end(), c) != list.end();
}

bool equalsFoldingAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Gives "/a" for "/a/b" and "/" for both "/a" and "/", so a loop that climbs must stop at "/"
// itself.
std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// The order of the tests matters: gpu_persistent_cache is looked for first because it occurs both
// alone and at the end of the longest Chrome list. Of the lists the two scanners below let through
// with chromePaths set, only the single media_cache reaches the last line.
std::string coverageFor(const cacheSelection& list, bool chromePaths) {
  if (!chromePaths) return "chromium_default_cache_metadata_v1";
  if (contains(list, "gpu_persistent_cache")) return "chromium_user_data_gpu_persistent_cache_metadata_v5";
  if (list == cacheSelection{"shader_cache"}) return "chromium_user_data_shader_cache_metadata_v2";
  if (list == cacheSelection{"gr_shader_cache"}) return "chromium_user_data_gr_shader_cache_metadata_v6";
  if (list == cacheSelection{"graphite_dawn_cache"}) return "chromium_user_data_graphite_dawn_cache_metadata_v7";
  if (list == cacheChromeDefaultList()) return "chromium_default_partition_service_worker_script_cache_metadata_v4";
  return "chromium_user_data_media_cache_metadata_v3";
}

// Identity alone would miss a file rewritten in place, so size, mode and modification time must
// match too.
bool sameStatus(const platform::AttributeStatus& a, const platform::AttributeStatus& b) {
  return a.kind == b.kind && a.sameFile(b) && a.size == b.size && a.mode == b.mode && a.mtimeNs == b.mtimeNs;
}

}  // namespace

Error cacheInventoryError() {
  return Error::fromApi(apiError{422, "cache_inventory_unverified",
                                 "缓存清单未完整核对：布局、链接、资源变化或读取上限；未返回部分统计，原数据保持"});
}

const cacheSelection& cacheEdgeDefaultList() {
  static const cacheSelection list{"http_cache", "code_cache"};
  return list;
}

const cacheSelection& cacheChromeDefaultList() {
  static const cacheSelection list{"http_cache",          "code_cache",  "shader_cache",
                                   "gr_shader_cache",     "graphite_dawn_cache", "media_cache",
                                   "service_worker_script_cache"};
  return list;
}

const cacheSelection& cacheChromeGPUList() {
  static const cacheSelection list = [] {
    cacheSelection l = cacheChromeDefaultList();
    l.push_back("gpu_persistent_cache");
    return l;
  }();
  return list;
}

bool cacheSelectionValid(const cacheSelection& selection) {
  if (selection.size() == 1) {
    const std::string& c = selection.front();
    return c == "http_cache" || c == "code_cache" || chromeOnlySingle(c);
  }
  // The only valid list of several categories is the Edge pair in this exact order; {"code_cache",
  // "http_cache"} is refused, and so is an empty selection.
  return selection == cacheEdgeDefaultList();
}

bool cacheCategoriesSupportedForBrowser(std::string_view browser, const cacheSelection& selection) {
  if (!cacheSelectionValid(selection)) return false;
  if (browser != "chrome" && browser != "edge") return false;
  // Looking at the front is enough, since the one longer valid selection holds no Chrome-only
  // category.
  if (chromeOnlySingle(selection.front())) return browser == "chrome";
  return true;
}

// Without a usable record the answer is no: it must name chrome, data format 1, a last-use time
// that parses and a version that parses with a first number above 142, so 142 fails and 143
// passes.
bool cacheGPUPersistentCacheRuntimeSupported(const std::optional<ProfileRuntimeVersion>& record) {
  if (!record) return false;
  if (record->browserProduct != "chrome" || record->dataFormatVersion != 1) return false;
  if (record->lastUsedAt.empty() || !stampTime(record->lastUsedAt)) return false;
  auto version = parseBrowserVersion(record->browserVersion);
  return version && (*version)[0] > 142;
}

bool cacheSelectionSupportedForRuntime(const std::optional<ProfileRuntimeVersion>& record,
                                       const cacheSelection& selection, const Profile& profile) {
  if (!cacheCategoriesSupportedForBrowser(profile.browser, selection)) return false;
  // {"media_cache"} skips this branch and needs no record, while {"shader_cache"} on Chrome with
  // no record is refused.
  if (contains(selection, "gpu_persistent_cache") || (selection.size() == 1 && gpuRuleSingle(selection.front()))) {
    return cacheGPUPersistentCacheRuntimeSupported(record);
  }
  return true;
}

// Without chromePaths only http_cache and code_cache have a path; the rest, and unknown names,
// fail. The shader and GPU folders lie directly in user-data, the others under Default.
Result<std::string> cacheInventoryPath(const std::string& userData, std::string_view category, bool chromePaths) {
  if (category == "http_cache") return userData + "/Default/Cache";
  if (category == "code_cache") return userData + "/Default/Code Cache";
  if (chromePaths) {
    if (category == "media_cache") return userData + "/Default/Media Cache";
    if (category == "shader_cache") return userData + "/ShaderCache";
    if (category == "gr_shader_cache") return userData + "/GrShaderCache";
    if (category == "graphite_dawn_cache") return userData + "/GraphiteDawnCache";
    if (category == "gpu_persistent_cache") return userData + "/GPUPersistentCache";
    if (category == "service_worker_script_cache") return userData + "/Default/Service Worker/ScriptCache";
  }
  return fail(cacheInventoryError());
}

namespace {

// What the attribute-only handle reports must be no link and, for a non-directory, a file with
// exactly one name: a second name can change it outside every directory stamped.
Result<void> physicallySingle(const platform::AttributeStatus& held, const platform::AttributeStatus& status) {
  if (held.kind == platform::EntryKind::Link) return fail(cacheInventoryError());
  // Directories are exempt because on many filesystems each subdirectory adds a link to its
  // parent.
  if (status.kind != platform::EntryKind::Directory && held.links != 1) return fail(cacheInventoryError());
  return {};
}

}  // namespace

Result<void> cacheInventoryPhysicalIdentity(const std::string& path, const platform::AttributeStatus& status) {
  auto held = platform::attributeOnlyStatus(path);
  if (!held) return fail(held.error());
  return physicallySingle(*held, status);
}

Result<void> cacheInventoryScan::onAnchor(const platform::AttributeStatus& status) const {
  // While device_ is unset everything passes; once it is set, another device or a mount root ends
  // the scan.
  if (device_ && (status.device != *device_ || status.mountRoot)) return fail(cacheInventoryError());
  return {};
}

// An allowed absence is stamped too, without a status, so that verify can demand that the path is
// still missing; it does not count towards kMaxEntries.
Result<std::optional<platform::AttributeStatus>> cacheInventoryScan::stat(const std::string& path,
                                                                           bool absenceAllowed) {
  if (auto e = ctx.err()) return fail(*e);
  if (auto r = sameResolvedPath(path); !r) return fail(r.error());
  auto st = platform::attributeStatus(path);
  if (!st) return fail(st.error());
  if (st->kind == platform::EntryKind::Absent) {
    if (!absenceAllowed) return fail(systemError("examine " + path, ENOENT));
    stamps.push_back({path, std::nullopt});
    return std::optional<platform::AttributeStatus>();
  }
  if (st->kind != platform::EntryKind::Directory && st->kind != platform::EntryKind::Regular) {
    return fail(cacheInventoryError());
  }
  if (auto r = onAnchor(*st); !r) return fail(r.error());
  if (auto r = cacheInventoryPhysicalIdentity(path, *st); !r) return fail(r.error());
  if (entries + 1 > kMaxEntries) return fail(cacheInventoryError());
  ++entries;
  stamps.push_back({path, *st});
  return std::optional<platform::AttributeStatus>(*st);
}

// The walk examines each name through the descriptor of the directory it was listed from: that
// directory was reached link-free and is held, so the name itself is the one component left to
// examine for a link, and each lookup is one component instead of the whole path. Whether the
// stamped paths still resolve the same way from the root is what verify proves.
Result<platform::AttributeStatus> cacheInventoryScan::statAt(int dirFd, const std::string& path,
                                                             const std::string& name) {
  if (auto e = ctx.err()) return fail(*e);
  auto st = platform::attributeStatusAt(dirFd, name, path);
  if (!st) return fail(st.error());
  if (st->kind == platform::EntryKind::Link) return fail(linkRedirectError());
  // The name was just listed, so its absence means the directory changed under the walk.
  if (st->kind == platform::EntryKind::Absent) return fail(systemError("examine " + path, ENOENT));
  if (st->kind != platform::EntryKind::Directory && st->kind != platform::EntryKind::Regular) {
    return fail(cacheInventoryError());
  }
  if (auto r = onAnchor(*st); !r) return fail(r.error());
  auto held = platform::attributeOnlyStatusAt(dirFd, name, path);
  if (!held) return fail(held.error());
  if (auto r = physicallySingle(*held, *st); !r) return fail(r.error());
  if (entries + 1 > kMaxEntries) return fail(cacheInventoryError());
  ++entries;
  stamps.push_back({path, *st});
  return *st;
}

Result<void> cacheInventoryScan::directory(const std::string& path, int depth, cacheCategoryInventory& line) {
  if (depth > kMaxDepth || ctx.done()) return fail(cacheInventoryError());
  auto st = platform::attributeStatus(path);
  if (!st) return fail(st.error());
  if (st->kind != platform::EntryKind::Directory) return fail(cacheInventoryError());
  auto listing = platform::DirectoryListing::open(path);
  if (!listing) return fail(listing.error());
  // The path is looked up twice, once for its status and once to open it; a directory swapped in
  // between shows as a different file.
  if (!listing->status().sameFile(*st)) return fail(cacheInventoryError());
  return walk(*listing, path, depth, line);
}

// Goes depth first, so each directory's stamp is followed directly by those of its contents, the
// order verify depends on. One listing stays open per level, which kMaxDepth bounds. An empty
// batch is the end of a directory.
Result<void> cacheInventoryScan::walk(platform::DirectoryListing& listing, const std::string& path, int depth,
                                      cacheCategoryInventory& line) {
  while (!ctx.done()) {
    auto names = listing.next(kListBatch);
    if (!names) return fail(names.error());
    if (names->empty()) return {};
    for (const std::string& name : *names) {
      const std::string child = path + "/" + name;
      auto c = statAt(listing.fd(), child, name);
      if (!c) return fail(c.error());
      if (c->kind == platform::EntryKind::Directory) {
        // As directory() does for a path, through the held parent.
        if (depth + 1 > kMaxDepth || ctx.done()) return fail(cacheInventoryError());
        auto again = platform::attributeStatusAt(listing.fd(), name, child);
        if (!again) return fail(again.error());
        if (again->kind != platform::EntryKind::Directory) return fail(cacheInventoryError());
        auto below = platform::DirectoryListing::openAt(listing.fd(), name, child);
        if (!below) return fail(below.error());
        if (!below->status().sameFile(*again)) return fail(cacheInventoryError());
        if (auto r = walk(*below, child, depth + 1, line); !r) return r;
        continue;
      }
      // bytes runs over all categories. The limit is tested by subtraction because bytes + size
      // could overflow: with 90 of 100 used, a size of 10 fits and 11 is refused.
      if (c->size < 0 || c->size > kMaxBytes - bytes) return fail(cacheInventoryError());
      bytes += c->size;
      // Directories count towards kMaxEntries but add neither files nor bytes to the line.
      line.logicalBytes += c->size;
      ++line.fileCount;
    }
  }
  return fail(*ctx.err());
}

// Every stamp is examined again in recorded order. A stamp whose parent directory was verified
// just before it (the walk records each directory before what it holds) is examined through
// that directory, held open; when the directory's turn ends, its path is proven link-free from
// the root once more and its status must still be the stamped one. An unchanged modification
// time means no name in it was created, removed or replaced meanwhile, so every name verified
// through it still resolves, by path and link-free, to what was verified.
Result<void> cacheInventoryScan::verify() {
  // stamp points into stamps, which verify must not grow while held is in use.
  struct Held {
    const cacheInventoryStamp* stamp;
    platform::AttributeHandle handle;
  };
  std::vector<Held> held;
  auto release = [&]() -> Result<void> {
    const cacheInventoryStamp& s = *held.back().stamp;
    if (auto r = sameResolvedPath(s.path); !r) return fail(r.error());
    auto st = platform::attributeStatus(s.path);
    if (!st) return fail(st.error());
    if (!sameStatus(*s.info, *st)) return fail(cacheInventoryError());
    held.pop_back();
    return {};
  };
  for (const cacheInventoryStamp& s : stamps) {
    if (auto e = ctx.err()) return fail(*e);
    const std::string parent = parentOf(s.path);
    // held is the chain of open ancestors. After U, U/Default, U/Default/Cache and a file in it,
    // the stamp U/Default/Code Cache releases Cache and finds Default on top. For
    // U/Default/Service Worker/ScriptCache no stamp covers the parent, so the chain empties and
    // the path is examined from the root.
    while (!held.empty() && held.back().stamp->path != parent) {
      if (auto r = release(); !r) return r;
    }
    const bool through = !held.empty();
    const std::string name = through ? s.path.substr(parent.size() + 1) : std::string();
    Result<platform::AttributeStatus> st;
    if (through) {
      st = platform::attributeStatusAt(held.back().handle.fd(), name, s.path);
      if (st && st->kind == platform::EntryKind::Link) return fail(linkRedirectError());
    } else {
      if (auto r = sameResolvedPath(s.path); !r) return fail(r.error());
      st = platform::attributeStatus(s.path);
    }
    if (!st) return fail(st.error());
    if (!s.info) {
      // A cache that appeared since the scan would make the counts incomplete.
      if (st->kind != platform::EntryKind::Absent) return fail(cacheInventoryError());
      continue;
    }
    if (!sameStatus(*s.info, *st)) return fail(cacheInventoryError());
    if (auto r = onAnchor(*st); !r) return fail(r.error());
    auto handle = through ? platform::AttributeHandle::openAt(held.back().handle.fd(), name, s.path)
                          : platform::AttributeHandle::open(s.path);
    if (!handle) return fail(handle.error());
    if (auto r = physicallySingle(handle->status(), *st); !r) return fail(r.error());
    // A regular file's handle closes at the end of this pass; a directory's stays open for the
    // stamps that follow.
    if (st->kind == platform::EntryKind::Directory) held.push_back(Held{&s, std::move(*handle)});
  }
  // Directories still open have had their contents checked but not their own closing check.
  while (!held.empty()) {
    if (auto r = release(); !r) return r;
  }
  return {};
}

// Runs in a fixed order: ancestors, user-data, Default, each category, then verify. Any failure
// discards the totals gathered so far, as inv is returned only at the end.
Result<profileCacheInventory> scanCacheInventoryPaths(const Context& ctx, const std::string& userData,
                                                      const cacheSelection& list, bool chromePaths) {
  if (ctx.done()) return fail(cacheInventoryError());
  profileCacheInventory inv;
  inv.coverage = coverageFor(list, chromePaths);
  for (const std::string& c : list) inv.categories.push_back(cacheCategoryInventory{c});

  cacheInventoryScan scan(ctx);
  // Above user-data only links are refused; the parent's device anchors everything below.
  for (std::string p = userData;; p = parentOf(p)) {
    // For userData "/r/p/data" the loop visits that path, "/r/p", "/r" and "/". A missing
    // component is tolerated here, but one that exists must be a directory and no link.
    auto st = platform::attributeStatus(p);
    if (!st) return fail(st.error());
    if (st->kind != platform::EntryKind::Absent) {
      if (st->kind != platform::EntryKind::Directory) return fail(cacheInventoryError());
      if (auto r = cacheInventoryPhysicalIdentity(p, *st); !r) return fail(r.error());
      // Must happen before the first scan.stat, which would otherwise check user-data against no
      // device.
      if (p == parentOf(userData)) scan.anchorDevice(st->device);
    }
    if (p == "/") break;
  }

  auto top = scan.stat(userData, true);
  if (!top) return fail(top.error());
  // A profile without user-data is a valid result: the categories below are then absent as well
  // and the totals stay zero.
  inv.profileDataPresent = top->has_value();
  if (*top && (*top)->kind != platform::EntryKind::Directory) return fail(cacheInventoryError());
  auto def = scan.stat(userData + "/Default", true);
  if (!def) return fail(def.error());
  if (*def && (*def)->kind != platform::EntryKind::Directory) return fail(cacheInventoryError());

  for (cacheCategoryInventory& line : inv.categories) {
    auto path = cacheInventoryPath(userData, line.category, chromePaths);
    if (!path) return fail(cacheInventoryError());
    auto st = scan.stat(*path, true);
    if (!st) return fail(st.error());
    // An absent category keeps its zero counts, and its stamp makes verify confirm the absence.
    if (!*st) continue;
    if ((*st)->kind != platform::EntryKind::Directory) return fail(cacheInventoryError());
    if (list == cacheSelection{"shader_cache"}) {
      // The single shader selection must not take the GPU cache's own folder with it.
      auto listing = platform::DirectoryListing::open(*path);
      if (!listing) return fail(cacheInventoryError());
      for (;;) {
        if (ctx.done()) return fail(cacheInventoryError());
        auto names = listing->next(kListBatch);
        if (!names) return fail(cacheInventoryError());
        if (names->empty()) break;
        for (const std::string& n : *names) {
          // Case is folded because the filesystem may ignore it; only names directly in the folder
          // are compared.
          if (equalsFoldingAscii(n, "PersistentCache")) return fail(cacheInventoryError());
        }
      }
    }
    line.present = true;
    if (auto r = scan.directory(*path, 0, line); !r) return fail(r.error());
    inv.fileCount += line.fileCount;
    inv.logicalBytes += line.logicalBytes;
  }
  // Comes after the last category, so a change in the first one during the walk of the others is
  // caught.
  if (auto r = scan.verify(); !r) return fail(r.error());
  return inv;
}

Result<profileCacheInventory> scanSelectedCacheInventory(const Context& ctx, const std::string& userData,
                                                         const cacheSelection& selection) {
  if (!cacheSelectionValid(selection)) return fail(cacheInventoryError());
  // {"media_cache"} gives true; {"http_cache"} and the Edge pair give false, and their paths
  // resolve without it.
  const bool chromePaths = selection.size() == 1 && chromeOnlySingle(selection.front());
  return scanCacheInventoryPaths(ctx, userData, selection, chromePaths);
}

Result<profileCacheInventory> scanChromeFixedCacheInventory(const Context& ctx, const std::string& userData,
                                                            const cacheSelection& list) {
  const bool accepted = list == cacheChromeDefaultList() || list == cacheChromeGPUList() ||
                        (list.size() == 1 && (list.front() == "gpu_persistent_cache" || gpuRuleSingle(list.front())));
  if (!accepted) return fail(cacheInventoryError());
  return scanCacheInventoryPaths(ctx, userData, list, true);
}

}  // namespace halvestra
