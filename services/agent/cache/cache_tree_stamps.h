// Identity stamps of a cache tree a content proof has just read: for each entry the status it
// was left in (device, inode, type, mode, owner, group, links, size, modification and change
// times). Between two content proofs, a tree whose every stamp examines unchanged is the tree
// proven: ctime moves with every write, chmod, chown, extended attribute, flag or link change,
// and no ordinary process can set it back; a directory's mtime moves with every name added or
// taken away in it. Access times are no part of a stamp: any program that only lists a folder or
// reads a file moves them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/cache_files.h"

namespace halvestra {

struct cacheBackupManifest;

class cacheTreeStamps {
 public:
  // The entry at path examined now and stamped under key; anything but a directory or a
  // regular file refuses.
  Result<void> add(const std::string& key, const std::string& path, const Error& refusal);
  // The entry stamped with the status of a handle the caller holds on it.
  Result<void> addHeld(const std::string& key, const std::string& path, const platform::AttributeStatus& status,
                       const Error& refusal);
  // A stamped directory in which this process has just added or removed a name: the same
  // object with the same type, mode, owner, group and link count, stamped afresh. A name another
  // writer added at the same moment is met by the full proof after the last file.
  Result<void> settle(const std::string& key, const Error& refusal);
  // The entry this process has just removed, no longer stamped.
  void drop(const std::string& key);
  // Every stamped entry examined again and equal to its stamp; else the refusal (a context
  // error passes unchanged).
  Result<void> holds(const Context& ctx, const Error& refusal) const;

 private:
  struct stamp {
    std::string path;
    platform::AttributeStatus status;
  };
  std::map<std::string, stamp> entries_;
};

// The entries below the backup's root that a layout proof with these counts expects: every
// directory, and every file but the removed ones not restored yet (files restored..removed-1
// in manifest order).
Result<cacheTreeStamps> stampCacheLayout(const cacheBackupManifest& backup, int64_t removed, int64_t restored,
                                         const Error& refusal);
// The reconstruction's root, its Default directory and every manifest entry below it.
Result<cacheTreeStamps> stampCacheReconstruction(const std::string& root, const cacheBackupManifest& manifest,
                                                 const Error& refusal);

}  // namespace halvestra
