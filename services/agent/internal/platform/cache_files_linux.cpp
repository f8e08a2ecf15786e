/*
 * Examines file system entries with statx, by name or through an open descriptor, and opens
 * handles for attributes, listing or reading. Every status is built by fromStatx, so results taken
 * by name and by handle can be compared. AttributeHandle and DirectoryListing check the name, open
 * it without following a link, then take the status from the descriptor, so both describe one
 * object even if the name is replaced meanwhile. Each owns its descriptor until it is moved from
 * or destroyed.
 */
#include "internal/platform/cache_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/platform/paths.h"

namespace halvestra::platform {
namespace {

constexpr unsigned kStatxMask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_MTIME |
                                STATX_CTIME | STATX_UID | STATX_GID | STATX_ATIME;

AttributeStatus fromStatx(const struct statx& st) {
  AttributeStatus s;
  const mode_t m = st.stx_mode;
  if (S_ISDIR(m)) {
    s.kind = EntryKind::Directory;
  } else if (S_ISREG(m)) {
    s.kind = EntryKind::Regular;
  } else if (S_ISLNK(m)) {
    s.kind = EntryKind::Link;
  } else {
    s.kind = EntryKind::Other;
  }
  // Major number in the upper 32 bits, minor in the lower: device 8:1 becomes 0x800000001. This is
  // not the st_dev encoding, so compare it only with values built the same way.
  s.device = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  s.inode = st.stx_ino;
  s.size = static_cast<int64_t>(st.stx_size);
  s.mode = m;
  s.uid = st.stx_uid;
  s.gid = st.stx_gid;
  // Before the epoch the seconds are negative while the nanoseconds still count forward: -1 s and
  // 999999999 ns give -1.
  s.atimeNs = static_cast<int64_t>(st.stx_atime.tv_sec) * 1000000000 + st.stx_atime.tv_nsec;
  s.mtimeNs = static_cast<int64_t>(st.stx_mtime.tv_sec) * 1000000000 + st.stx_mtime.tv_nsec;
  s.ctimeNs = static_cast<int64_t>(st.stx_ctime.tv_sec) * 1000000000 + st.stx_ctime.tv_nsec;
  s.links = st.stx_nlink;
  // The attribute bit means something only when the mask says it is supported, so false can also
  // mean that the mount state is unknown.
  s.mountRoot = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return s;
}

// With an empty path and AT_EMPTY_PATH this examines dirFd itself. Every failure is an error here,
// with no Absent answer, since an open descriptor denotes something.
Result<AttributeStatus> statxOf(int dirFd, const char* path, int flags, const std::string& shown) {
  struct statx st {};
  if (::statx(dirFd, path, flags | AT_STATX_SYNC_AS_STAT, kStatxMask, &st) != 0) {
    return fail(systemError("examine " + shown, errno));
  }
  return fromStatx(st);
}

}  // namespace

Result<AttributeStatus> attributeStatus(const std::string& path) {
  if (auto r = checkPathText(path); !r) return fail(r.error());
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kStatxMask, &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return AttributeStatus{};
    return fail(systemError("examine " + path, err));
  }
  return fromStatx(st);
}

Result<AttributeStatus> attributeOnlyStatus(const std::string& path) {
  // The name has to open first, so a missing entry is an error here where attributeStatus answers
  // Absent.
  auto held = AttributeHandle::open(path);
  if (!held) return fail(held.error());
  return held->status();
}

Result<AttributeStatus> attributeStatusAt(int dirFd, const std::string& name, const std::string& shown) {
  if (auto r = checkPathText(name); !r) return fail(r.error());
  struct statx st {};
  if (::statx(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kStatxMask, &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return AttributeStatus{};
    return fail(systemError("examine " + shown, err));
  }
  return fromStatx(st);
}

Result<AttributeStatus> attributeOnlyStatusAt(int dirFd, const std::string& name, const std::string& shown) {
  auto held = AttributeHandle::openAt(dirFd, name, shown);
  if (!held) return fail(held.error());
  return held->status();
}

AttributeHandle::~AttributeHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so the descriptor is closed once; its status is copied and stays
// behind.
AttributeHandle::AttributeHandle(AttributeHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)), status_(o.status_) {}

AttributeHandle& AttributeHandle::operator=(AttributeHandle&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far would leak if it were overwritten; the self-assignment check
    // keeps this close from hitting the one being kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    status_ = o.status_;
  }
  return *this;
}

Result<AttributeHandle> AttributeHandle::open(const std::string& path) {
  if (auto r = checkPathText(path); !r) return fail(r.error());
  return openAt(AT_FDCWD, path, path);
}

Result<AttributeHandle> AttributeHandle::openAt(int dirFd, const std::string& name, const std::string& shown) {
  if (auto r = checkPathText(name); !r) return fail(r.error());
  AttributeHandle out;
  // O_PATH needs no read permission on the object itself, and together with O_NOFOLLOW it opens a
  // link as a link instead of failing with ELOOP.
  out.fd_ = ::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (out.fd_ < 0) return fail(systemError("open " + shown, errno));
  auto st = statxOf(out.fd_, "", AT_EMPTY_PATH, shown);
  // out already owns the descriptor, so this return closes it.
  if (!st) return fail(st.error());
  out.status_ = *st;
  return out;
}

DirectoryListing::~DirectoryListing() {
  if (dir_) ::closedir(static_cast<DIR*>(dir_));
}

DirectoryListing::DirectoryListing(DirectoryListing&& o) noexcept
    : dir_(std::exchange(o.dir_, nullptr)), status_(o.status_) {}

DirectoryListing& DirectoryListing::operator=(DirectoryListing&& o) noexcept {
  if (this != &o) {
    if (dir_) ::closedir(static_cast<DIR*>(dir_));
    dir_ = std::exchange(o.dir_, nullptr);
    status_ = o.status_;
  }
  return *this;
}

Result<DirectoryListing> DirectoryListing::open(const std::string& path) {
  if (auto r = checkPathText(path); !r) return fail(r.error());
  return openAt(AT_FDCWD, path, path);
}

int DirectoryListing::fd() const { return dir_ ? ::dirfd(static_cast<DIR*>(dir_)) : -1; }

Result<DirectoryListing> DirectoryListing::openAt(int dirFd, const std::string& name, const std::string& path) {
  if (auto r = checkPathText(name); !r) return fail(r.error());
  // Listing moves no access time of a directory the caller owns, as reading a file through the
  // read handle moves none.
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOATIME);
  // EPERM is how the kernel refuses O_NOATIME to a caller who is neither the owner nor privileged;
  // any other error is not retried.
  if (fd < 0 && errno == EPERM) fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open " + path, errno));
  auto st = statxOf(fd, "", AT_EMPTY_PATH, path);
  if (!st) {
    ::close(fd);
    return fail(st.error());
  }
  // On success the stream owns fd and closedir closes it; up to that point each failure path has
  // to close fd itself.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(systemError("list " + path, err));
  }
  DirectoryListing out;
  out.dir_ = dir;
  out.status_ = *st;
  return out;
}

// Continues where the last batch stopped, since the position lives in the stream. The dot entries
// do not count towards max. A listing that was never opened or was moved from gives an empty list,
// as does max 0, and a read error drops the names gathered in this batch.
Result<std::vector<std::string>> DirectoryListing::next(size_t max) {
  std::vector<std::string> names;
  if (!dir_) return names;
  while (names.size() < max) {
    // readdir returns null both at the end and on failure, and only a changed errno marks the
    // failure, so it is cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(static_cast<DIR*>(dir_));
    if (!e) {
      if (errno != 0) return fail(systemError("list directory", errno));
      break;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  return names;
}

Result<FileHandle> openReadHandle(const std::string& path) {
  if (auto r = checkPathText(path); !r) return fail(r.error());
  // Reading moves no access time where the caller owns the file (the cache family's scans leave
  // atimes as they are); another owner's file is opened without the flag.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // O_NOFOLLOW reports a link at the last component as ELOOP; the payload lets callers recognise
    // that case without reading the text.
    if (err == ELOOP) return fail(Error::withPayload(LinkRefused{}, systemError("open " + path, err).text()));
    return fail(systemError("open " + path, err));
  }
  return FileHandle(fd);
}

Result<AttributeStatus> handleAttributeStatus(int fd) { return statxOf(fd, "", AT_EMPTY_PATH, "open handle"); }

}  // namespace halvestra::platform
