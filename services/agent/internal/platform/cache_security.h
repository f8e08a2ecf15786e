// The security state of a cache file or directory as the cache family copies and restores it:
// owner, group, mode (setuid, setgid and sticky included), the two POSIX ACL attributes and the
// inode flags, with the three times; the file-system facts a removable cache entry must show;
// and the removal of one entry through the directory that holds it. Every call works on a
// descriptor the caller holds; nothing here follows a link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/cache_files.h"

namespace halvestra::platform {

struct CacheSecurityState {
  uint32_t owner = 0;
  uint32_t group = 0;
  uint32_t mode = 0;       // permission bits with setuid, setgid and sticky (07777)
  std::string acl;         // raw system.posix_acl_access, empty when the file has none
  std::string defaultAcl;  // raw system.posix_acl_default, empty when none
  uint32_t flags = 0;      // FS_IOC_GETFLAGS without the layout bits (extents, index, inline data)
  bool directory = false;
  int64_t createdNs = 0;   // the birth time, or the modification time where the file system keeps none
  int64_t accessedNs = 0;
  int64_t writtenNs = 0;
};

// The inode flags the clear refuses on an entry it would remove or restore.
inline constexpr uint32_t kCacheRefusedFlags = 0x00000010u /*immutable*/ | 0x00000020u /*append*/ |
                                               0x40000000u /*casefold*/;

// Reads the state through the descriptor (opened with openCacheEntry).
Result<CacheSecurityState> readCacheSecurityState(int fd);
// Writes owner, group, ACLs, mode, flags, access and modification time onto the descriptor, in
// that order; the first failure stops. A birth time cannot be set and is left as it is.
Result<void> applyCacheSecurityState(int fd, const CacheSecurityState& state);

struct CacheFileSystemFacts {
  std::string type;  // "ext4", "xfs", "btrfs", "tmpfs", or the magic number in hex for another
  bool userAttributes = false;  // some user.* extended attribute is set
  uint32_t flags = 0;
};
Result<CacheFileSystemFacts> cacheFileSystemFacts(int fd);

// Opens an existing file or directory without following a link at its last component and
// without moving its access time.
Result<FileHandle> openCacheEntry(const std::string& path);
// Opens a directory the same way, for removals of the names inside it.
Result<FileHandle> openCacheParent(const std::string& path);
// Removes the name inside the held directory after proving, without following it, that it still
// denotes the proven object (same device and inode, not a directory).
Result<void> unlinkHeldEntry(int parentFd, const std::string& name, const AttributeStatus& proven);
// Creates the name inside the held directory as a new regular file for reading and writing, mode
// 0600, never through a link and without moving access times; an existing name is an error.
Result<FileHandle> createHeldEntry(int parentFd, const std::string& name);
// Sets the access and modification times of the open object (nanoseconds since the epoch).
Result<void> setCacheEntryTimes(int fd, int64_t accessedNs, int64_t writtenNs);

}  // namespace halvestra::platform
