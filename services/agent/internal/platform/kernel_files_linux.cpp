/*
 * Opens, checks, reads, writes, lists, moves and locks files through descriptors that stay open,
 * so later steps act on the item that was checked and not on whatever its path names by then. Both
 * openers hand their raw descriptor to finishOpen, which puts it into an owning HeldItem before it
 * applies the kind and owner rules. Functions that take an entry name resolve it against the
 * descriptor of a held folder. Failures come back as Result errors, and the only state kept
 * between calls is in the descriptors.
 */
#include "internal/platform/kernel_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "internal/platform/handle_io.h"

namespace halvestra::platform {

namespace {

Error sysError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

// The cast comes first so that the multiplication is done in 64 bits. 2 s and 5 ns give
// 2000000005.
int64_t ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// A root-owned /tmp of mode 1777 fails the write-bit test but passes under AboveTree, because the
// sticky bit stops users from renaming or deleting each other's entries. Under Strict the same
// folder is refused.
Result<void> checkOwner(const struct stat& st, HeldOwner owner, const std::string& what) {
  if (owner == HeldOwner::Unchecked) return {};
  bool ownedWell = st.st_uid == 0 || st.st_uid == ::geteuid();
  bool private_ = (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (ownedWell && private_) return {};
  if (owner == HeldOwner::AboveTree && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX)) return {};
  return fail(what + ": owned by another user or writable by others");
}

// Must directly follow the open call, since a negative fd is explained by the errno still set from
// it.
Result<HeldItem> finishOpen(int fd, const std::string& what, bool directory, HeldOwner owner) {
  if (fd < 0) return fail(sysError("open " + what, errno));
  // From here the item owns the descriptor, so each failing return below closes it.
  HeldItem item(fd);
  // A stat of its own is needed because HeldIdentity carries no owner.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(sysError("stat " + what, errno));
  if (auto r = heldIdentity(item, directory); !r) return fail(wrap(r.error(), what));
  if (auto r = checkOwner(st, owner, what); !r) return fail(r.error());
  return item;
}

}  // namespace

HeldItem::~HeldItem() {
  if (fd_ >= 0) ::close(fd_);
}

HeldItem& HeldItem::operator=(HeldItem&& o) noexcept {
  // Without this test a move onto itself would close the descriptor and lose it.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Result<void> HeldItem::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the close: Linux frees the number even when close reports an error, so a second
  // attempt could hit an unrelated descriptor.
  fd_ = -1;
  if (::close(fd) != 0) return fail(sysError("close", errno));
  return {};
}

Result<HeldItem> openHeld(const std::string& path, bool directory, HeldOwner owner) {
  if (path.empty() || path[0] != '/') return fail("open " + path + ": not an absolute path");
  // O_NONBLOCK: a named pipe put in a file's place must not stall the open; the kind check
  // refuses it afterwards.
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (directory ? O_DIRECTORY : O_NONBLOCK);
  auto item = finishOpen(::open(path.c_str(), flags), path, directory, owner);
  if (!item) return item;
  // O_NOFOLLOW guards only the last component. If /a/l is a link to /b, opening /a/l/f succeeds
  // but is reached as /b/f, and the comparison refuses it. A path such as /a//f fails as well,
  // because the kernel reports /a/f.
  auto final = heldPath(*item);
  if (!final) return fail(final.error());
  if (*final != path) return fail("open " + path + ": reached as " + *final);
  return item;
}

Result<HeldItem> openHeldAt(const HeldItem& dir, const std::string& name, bool directory, HeldOwner owner) {
  // A slash would let the name pass through further folders and links, and ".." would leave the
  // held folder. With a single component O_NOFOLLOW is enough, so no final path is compared here.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return fail("open " + name + ": not one path component");
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (directory ? O_DIRECTORY : O_NONBLOCK);
  return finishOpen(::openat(dir.fd(), name.c_str(), flags), name, directory, owner);
}

Result<HeldIdentity> heldIdentity(const HeldItem& item, bool directory) {
  struct stat st {};
  if (::fstat(item.fd(), &st) != 0) return fail(sysError("stat", errno));
  if (S_ISLNK(st.st_mode)) return fail("a link stands in the tree");
  if (directory != S_ISDIR(st.st_mode)) return fail(directory ? "not a directory" : "is a directory");
  if (!directory) {
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    // A second link would be another name through which the file can be reached. A file already
    // deleted has zero links and is refused too.
    if (st.st_nlink != 1) return fail("a file with more than one link");
  }
  HeldIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.mode = st.st_mode;
  id.links = st.st_nlink;
  id.size = st.st_size;
  id.mtimeNs = ns(st.st_mtim);
  // The change time moves with each change of content or mode and cannot be set by a program, so
  // it shows an edit even when the modification time was put back.
  id.ctimeNs = ns(st.st_ctim);
  return id;
}

Result<std::string> heldPath(const HeldItem& item) {
  std::string link = "/proc/self/fd/" + std::to_string(item.fd());
  std::string buf(PATH_MAX + 1, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0) return fail(sysError("final path", errno));
  // readlink cuts silently and adds no terminator, so a completely filled buffer counts as a cut
  // path.
  if (static_cast<size_t>(n) >= buf.size()) return fail("final path: too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Looks only at the owner's mode bits. A folder needs both read and search whatever execute says;
// a file of mode 0600 passes without execute and fails with it.
bool ownerCanAccess(const HeldItem& item, bool execute) {
  struct stat st {};
  if (::fstat(item.fd(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return (st.st_mode & (S_IRUSR | S_IXUSR)) == (S_IRUSR | S_IXUSR);
  if ((st.st_mode & S_IRUSR) == 0) return false;
  return !execute || (st.st_mode & S_IXUSR) != 0;
}

Result<size_t> readHeld(const HeldItem& item, std::span<uint8_t> buf) { return readHandle(item.fd(), buf); }

Result<size_t> readHeldAt(const HeldItem& item, std::span<uint8_t> buf, uint64_t offset) {
  return readHandleAt(item.fd(), buf, static_cast<int64_t>(offset));
}

// pwrite may take only part of the data. If 4 of 10 bytes go out at offset 100, the next round
// writes the other 6 at 104. An interrupted call is repeated from the same place, and empty data
// makes no call.
Result<void> writeHeldAt(const HeldItem& item, std::span<const uint8_t> data, uint64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(item.fd(), data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", errno));
    }
    data = data.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Result<void> writeHeld(const HeldItem& item, std::span<const uint8_t> data) { return writeHandleFully(item.fd(), data); }

// Works on a held folder as well, which is how a created or moved name is made to last.
Result<void> flushHeld(const HeldItem& item) {
  if (::fsync(item.fd()) != 0) return fail(sysError("fsync", errno));
  return {};
}

Result<void> rewindHeld(const HeldItem& item) { return rewindHandle(item.fd(), "seek"); }

Result<std::vector<ListedEntry>> listHeld(const HeldItem& dir, size_t limit) {
  // A second descriptor of the same directory: the directory stream owns and closes it, and the
  // held one keeps its own position.
  int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(sysError("list", errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // The close below may change errno, so it is saved first. A failed fdopendir leaves the
    // descriptor with this function.
    int e = errno;
    ::close(fd);
    return fail(sysError("list", e));
  }
  std::vector<ListedEntry> out;
  std::optional<Error> failure;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) failure = sysError("list", errno);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Checked before adding, so with a limit of 2 the third entry fails the whole listing and no
    // shortened list is returned.
    if (out.size() >= limit) {
      failure = Error("list: too many entries");
      break;
    }
    struct stat st {};
    // Not following links lets a link be listed as a Link, even when its target is missing.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      failure = sysError("list " + name, errno);
      break;
    }
    ListedKind kind = S_ISDIR(st.st_mode) ? ListedKind::Directory
                      : S_ISREG(st.st_mode) ? ListedKind::Regular
                      : S_ISLNK(st.st_mode) ? ListedKind::Link
                                            : ListedKind::Other;
    out.push_back({std::move(name), kind});
  }
  // Reached from each way out of the loop, so the stream is closed in any case. An earlier failure
  // is kept over one from the close.
  if (::closedir(d) != 0 && !failure) failure = sysError("list close", errno);
  if (failure) return fail(*failure);
  return out;
}

Result<void> makeDirAt(const HeldItem& dir, const std::string& name) {
  if (::mkdirat(dir.fd(), name.c_str(), 0700) != 0) return fail(sysError("mkdir " + name, errno));
  return {};
}

Result<void> ensureDirAt(const HeldItem& dir, const std::string& name) {
  // An existing name passes here, so the call can be repeated; makeDirAt reports it as an error.
  if (::mkdirat(dir.fd(), name.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return fail(sysError("mkdir " + name, errno));
}

Result<HeldItem> createFileAt(const HeldItem& dir, const std::string& name, uint32_t mode) {
  // The umask can only take bits away: a mode of 0755 under umask 027 starts as 0750, and the
  // fchmod below restores 0755.
  int fd = ::openat(dir.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(sysError("create " + name, errno));
  HeldItem item(fd);
  // The mode is exact whatever the umask says.
  if (::fchmod(fd, mode) != 0) return fail(sysError("chmod " + name, errno));
  return item;
}

Result<void> moveNewAt(const HeldItem& fromDir, const std::string& from, const HeldItem& toDir,
                       const std::string& to) {
  // The kernel checks the target and moves in one step, so nothing can appear there in between. An
  // existing target fails the call.
  if (::renameat2(fromDir.fd(), from.c_str(), toDir.fd(), to.c_str(), RENAME_NOREPLACE) != 0)
    return fail(sysError("move " + from + " to " + to, errno));
  return {};
}

Result<bool> existsAt(const HeldItem& dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // Only ENOENT means absent. Other failures, such as a folder that may not be searched, stay
  // errors so that "unknown" is not taken for "absent".
  if (errno == ENOENT) return false;
  return fail(sysError("stat " + name, errno));
}

Result<HeldLock> lockFileAt(const HeldItem& dir, const std::string& name) {
  int fd = ::openat(dir.fd(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return fail(sysError("open " + name, errno));
  HeldLock lock;
  // The lock belongs to this open descriptor and ends when it is closed, so the caller must keep
  // the returned item for as long as it needs the lock.
  lock.item = HeldItem(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      // Another holder is a normal result, not an error. The item is then open but holds no lock,
      // so busy must be checked first.
      lock.busy = true;
      return lock;
    }
    return fail(sysError("lock " + name, errno));
  }
  return lock;
}

Result<std::string> ownExecutableFolder() {
  std::string buf(PATH_MAX + 1, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return fail(sysError("own executable", errno));
  buf.resize(static_cast<size_t>(n));
  auto slash = buf.rfind('/');
  if (slash == std::string::npos) return fail("own executable: no folder");
  // "/opt/x/agent" gives "/opt/x". For "/agent" the slash is at 0 and the cut would be empty, so
  // "/" is returned.
  return slash == 0 ? std::string("/") : buf.substr(0, slash);
}

}  // namespace halvestra::platform
