/*
 * Records the status of entries in a cache tree and later examines the same paths again to tell
 * whether any of them changed. The two builders turn manifest names into paths and fill one map
 * through add, which examines a path and hands its status to addHeld. After changing the tree
 * itself, a caller has to settle the touched directory and drop the removed entry before the next
 * holds, which would otherwise refuse.
 */
#include "cache/cache_tree_stamps.h"

#include "cache/cache_backup.h"
#include "cache/cache_reconstruction.h"

namespace halvestra {

namespace {

bool sameStamp(const platform::AttributeStatus& a, const platform::AttributeStatus& b) {
  return a.kind == b.kind && a.device == b.device && a.inode == b.inode && a.mode == b.mode && a.uid == b.uid &&
         a.gid == b.gid && a.links == b.links && a.size == b.size && a.mtimeNs == b.mtimeNs && a.ctimeNs == b.ctimeNs;
}

}  // namespace

Result<void> cacheTreeStamps::addHeld(const std::string& key, const std::string& path,
                                      const platform::AttributeStatus& status, const Error& refusal) {
  if (status.kind != platform::EntryKind::Directory && status.kind != platform::EntryKind::Regular) {
    return fail(refusal);
  }
  // A key already present refuses and keeps its first stamp, so a repeated manifest name fails the
  // whole build.
  if (!entries_.emplace(key, stamp{path, status}).second) return fail(refusal);
  return {};
}

Result<void> cacheTreeStamps::add(const std::string& key, const std::string& path, const Error& refusal) {
  auto st = platform::attributeStatus(path);
  if (!st) return fail(refusal);
  return addHeld(key, path, *st, refusal);
}

Result<void> cacheTreeStamps::settle(const std::string& key, const Error& refusal) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return fail(refusal);
  const platform::AttributeStatus& was = it->second.status;
  auto st = platform::attributeStatus(it->second.path);
  // Size and times are left out of this comparison because adding or removing a name moves them;
  // the fresh status then becomes the new baseline.
  if (!st || st->kind != platform::EntryKind::Directory || was.kind != st->kind || !st->sameFile(was) ||
      st->mode != was.mode || st->uid != was.uid || st->gid != was.gid || st->links != was.links) {
    return fail(refusal);
  }
  it->second.status = *st;
  return {};
}

void cacheTreeStamps::drop(const std::string& key) { entries_.erase(key); }

Result<void> cacheTreeStamps::holds(const Context& ctx, const Error& refusal) const {
  for (const auto& [key, s] : entries_) {
    // Tested before each entry, so a cancelled context ends a long walk early; with no entries it
    // is not consulted.
    if (auto e = ctx.err()) return fail(*e);
    auto st = platform::attributeStatus(s.path);
    if (!st || !sameStamp(*st, s.status)) return fail(refusal);
  }
  return {};
}

Result<cacheTreeStamps> stampCacheLayout(const cacheBackupManifest& backup, int64_t removed, int64_t restored,
                                         const Error& refusal) {
  cacheTreeStamps stamps;
  int64_t seen = 0;
  for (const cacheBackupEntry& e : backup.entries) {
    if (!e.directory) {
      // Only files advance the index. With removed 5 and restored 2, files 0, 1 and 5 onward are
      // stamped, while 2, 3 and 4 are skipped as still absent.
      const int64_t k = seen++;
      if (k >= restored && k < removed) continue;
    }
    auto path = cacheReconstructionPath(backup.root, e.name);
    if (!path) return fail(refusal);
    if (auto r = stamps.add(e.name, *path, refusal); !r) return fail(r.error());
  }
  return stamps;
}

Result<cacheTreeStamps> stampCacheReconstruction(const std::string& root, const cacheBackupManifest& manifest,
                                                 const Error& refusal) {
  cacheTreeStamps stamps;
  // The two levels above the entries carry no manifest name (a name starts with its category).
  if (auto r = stamps.add(".", root, refusal); !r) return fail(r.error());
  if (auto r = stamps.add("Default", root + "/Default", refusal); !r) return fail(r.error());
  for (const cacheBackupEntry& e : manifest.entries) {
    auto path = cacheReconstructionPath(root, e.name);
    if (!path) return fail(refusal);
    if (auto r = stamps.add(e.name, *path, refusal); !r) return fail(r.error());
  }
  return stamps;
}

}  // namespace halvestra
