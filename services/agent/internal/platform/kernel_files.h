// Held items of a trusted file tree (the paired kernel): descriptors opened without following
// links whose identity and final path are checked, listings through a held directory, and the
// steps of an installation that all go through one held folder (make, create, move without
// replacing, flush).
//
// Linux cannot forbid another party to write, rename or delete an item that is held open, so
// the prevention is by ownership (every held item, and every folder above it, belongs to root or
// to this user and is not writable by group or others; a root-owned sticky folder such as /tmp
// may lie above), and what this user could still do is detected by the identity re-checks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace halvestra::platform {

// What an open item is: compared as a whole.
struct HeldIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t mode = 0;
  uint64_t links = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const HeldIdentity&) const = default;
};

// One open descriptor (O_NOFOLLOW|O_CLOEXEC), closed by the destructor or by close().
class HeldItem {
 public:
  HeldItem() = default;
  explicit HeldItem(int fd) : fd_(fd) {}
  ~HeldItem();
  HeldItem(HeldItem&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  HeldItem& operator=(HeldItem&& o) noexcept;
  HeldItem(const HeldItem&) = delete;
  HeldItem& operator=(const HeldItem&) = delete;

  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  // Closes now; the close's own failure is the result. Closing a closed item passes.
  Result<void> close();

 private:
  int fd_ = -1;
};

// How strictly ownership is checked when an item is opened.
enum class HeldOwner {
  Strict,       // root or this user, not writable by group or others
  AboveTree,    // the same, or a root-owned sticky folder
  Unchecked,    // the caller checks nothing (a lock file in the user's own folder)
};

// Opens path (absolute, already clean) for reading as a directory or a regular file: no link is
// followed at its last component, the kind must match, a file must have exactly one link, the
// descriptor's final path must equal path exactly, and the owner rule holds.
Result<HeldItem> openHeld(const std::string& path, bool directory, HeldOwner owner = HeldOwner::Strict);
// The same, relative to a held directory (name is one component).
Result<HeldItem> openHeldAt(const HeldItem& dir, const std::string& name, bool directory,
                            HeldOwner owner = HeldOwner::Strict);

// The identity of an open item, with the kind checks: never a link, the directory kind as
// expected, a file with one link.
Result<HeldIdentity> heldIdentity(const HeldItem& item, bool directory);
// "/proc/self/fd/N" resolved: the path the descriptor reaches now.
Result<std::string> heldPath(const HeldItem& item);
// Whether this user may read the item, and for a file also execute it when execute is set.
bool ownerCanAccess(const HeldItem& item, bool execute);

// A bounded read from the file's current position; 0 at its end.
Result<size_t> readHeld(const HeldItem& item, std::span<uint8_t> buf);
// A positioned read that leaves the position alone.
Result<size_t> readHeldAt(const HeldItem& item, std::span<uint8_t> buf, uint64_t offset);
// Writes all of data at offset (positioned, the file's position untouched).
Result<void> writeHeldAt(const HeldItem& item, std::span<const uint8_t> data, uint64_t offset);
// Writes all of data at the file's position.
Result<void> writeHeld(const HeldItem& item, std::span<const uint8_t> data);
Result<void> flushHeld(const HeldItem& item);
Result<void> rewindHeld(const HeldItem& item);

enum class ListedKind { Directory, Regular, Link, Other };
struct ListedEntry {
  std::string name;
  ListedKind kind = ListedKind::Other;
};
// The entries of a held directory ("." and ".." left out), at most limit of them; one more
// entry than limit is an error.
Result<std::vector<ListedEntry>> listHeld(const HeldItem& dir, size_t limit);

// Makes a folder (mode 0700) inside a held folder; it must not exist yet.
Result<void> makeDirAt(const HeldItem& dir, const std::string& name);
// Makes a folder inside a held folder, or accepts one that exists.
Result<void> ensureDirAt(const HeldItem& dir, const std::string& name);
// Creates a new file inside a held folder exclusively (O_EXCL|O_NOFOLLOW) for reading and
// writing with the given mode.
Result<HeldItem> createFileAt(const HeldItem& dir, const std::string& name, uint32_t mode);
// Moves an entry between two held folders without replacing anything (renameat2 with
// RENAME_NOREPLACE).
Result<void> moveNewAt(const HeldItem& fromDir, const std::string& from, const HeldItem& toDir,
                       const std::string& to);
// Whether an entry of a held folder exists, not following a link.
Result<bool> existsAt(const HeldItem& dir, const std::string& name);

// Opens or creates the empty lock file inside a held folder and takes it exclusively without
// waiting (flock LOCK_EX|LOCK_NB). busy is set when another holder has it.
struct HeldLock {
  HeldItem item;
  bool busy = false;
};
Result<HeldLock> lockFileAt(const HeldItem& dir, const std::string& name);

// The folder of the running executable.
Result<std::string> ownExecutableFolder();

}  // namespace halvestra::platform
