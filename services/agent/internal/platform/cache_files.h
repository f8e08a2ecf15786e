// Attribute-only examination of cache trees: the status of an entry taken without opening its
// content (so no access time moves), the physical facts of what the name denotes right now, and
// directories read in batches from a handle whose identity is checked against the name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/data_tree.h"
#include "internal/platform/durable_files.h"

namespace halvestra::platform {

// One entry examined without following it. Times are nanoseconds since the epoch; ctime moves
// with every change of content or attributes, so a re-examination can tell a rewrite apart even
// where a writer restored the modification time.
struct AttributeStatus {
  EntryKind kind = EntryKind::Absent;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  uint32_t mode = 0;  // the whole st_mode (type and permission bits)
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t atimeNs = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  uint64_t links = 0;
  bool mountRoot = false;  // the entry is the root of a mounted file system
  bool sameFile(const AttributeStatus& o) const { return device == o.device && inode == o.inode; }
};

// The entry itself, its last component not followed. A missing entry, or a path through a file,
// is Absent; other failures are errors.
Result<AttributeStatus> attributeStatus(const std::string& path);

// Opens the name for its attributes only (no content, no link followed) and reports what the
// open handle denotes: a link stays a Link here.
Result<AttributeStatus> attributeOnlyStatus(const std::string& path);

// The same two examinations of one name inside a directory the caller holds open (dirFd), so
// that a walk looks up one component per step instead of resolving every path from the root.
// shown is the path used in error texts.
Result<AttributeStatus> attributeStatusAt(int dirFd, const std::string& name, const std::string& shown);
Result<AttributeStatus> attributeOnlyStatusAt(int dirFd, const std::string& name, const std::string& shown);

// A name opened for its attributes only and kept open: what it denotes, and (for a directory)
// a handle the names below it can be examined through.
class AttributeHandle {
 public:
  AttributeHandle() = default;
  ~AttributeHandle();
  AttributeHandle(AttributeHandle&& o) noexcept;
  AttributeHandle& operator=(AttributeHandle&& o) noexcept;
  AttributeHandle(const AttributeHandle&) = delete;
  AttributeHandle& operator=(const AttributeHandle&) = delete;

  static Result<AttributeHandle> open(const std::string& path);
  static Result<AttributeHandle> openAt(int dirFd, const std::string& name, const std::string& shown);
  int fd() const { return fd_; }
  const AttributeStatus& status() const { return status_; }

 private:
  int fd_ = -1;
  AttributeStatus status_;
};

// A directory opened for listing without following a link at its last component.
class DirectoryListing {
 public:
  DirectoryListing() = default;
  ~DirectoryListing();
  DirectoryListing(DirectoryListing&& o) noexcept;
  DirectoryListing& operator=(DirectoryListing&& o) noexcept;
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;

  static Result<DirectoryListing> open(const std::string& path);
  // The directory name inside the held directory dirFd; shown is its path for error texts.
  static Result<DirectoryListing> openAt(int dirFd, const std::string& name, const std::string& shown);
  // The listing's own descriptor (owned by the listing), for examining the names it returns.
  int fd() const;
  // What the open handle denotes.
  const AttributeStatus& status() const { return status_; }
  // Up to max names ("." and ".." left out); an empty list at the end of the directory.
  Result<std::vector<std::string>> next(size_t max);

 private:
  void* dir_ = nullptr;  // DIR*
  AttributeStatus status_;
};


// Opens a file or directory for reading: the last component is not followed (a link fails with
// a LinkRefused payload) and a pipe or device is not waited on.
Result<FileHandle> openReadHandle(const std::string& path);
// What an open descriptor denotes now.
Result<AttributeStatus> handleAttributeStatus(int fd);

}  // namespace halvestra::platform
