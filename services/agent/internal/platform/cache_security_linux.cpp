/*
 * Captures owner, mode, ACLs, inode flags and times of an open cache entry as a CacheSecurityState
 * and puts such a state back, and also opens, creates and unlinks entries. Reading and applying
 * share the attribute and flag helpers and one layout mask, so a state read from one descriptor
 * can be written to another. Once an entry is open the work goes through its descriptor, and
 * creation and removal go through a parent descriptor plus a single name, so a changed path does
 * not redirect them. Applying runs in a fixed order, because some steps alter what others set.
 */
#include "internal/platform/cache_security.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace halvestra::platform {
namespace {

// These bits describe how the file system stores an inode, not how it is protected. They are
// masked out of reported flags and taken from the target itself when flags are written.
constexpr uint32_t kLayoutFlags = 0x00080000u /*extents*/ | 0x00001000u /*index*/ | 0x10000000u /*inline data*/;

// One ACL attribute; a file system without ACLs, or a file without one, reads as empty.
Result<std::string> readAttribute(int fd, const char* name) {
  // The size and the value come from two calls, so the attribute can grow in between. The second
  // call then fails with ERANGE and the loop asks for the size again, four times at most.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA || errno == ENOTSUP) return std::string();
      return fail(systemError(std::string("read attribute ") + name, errno));
    }
    std::string out(static_cast<size_t>(size), '\0');
    // A zero-length buffer would make this call another size query, so an empty attribute skips
    // it.
    const ssize_t got = size == 0 ? 0 : ::fgetxattr(fd, name, out.data(), out.size());
    if (got >= 0) {
      // The value may have shrunk since the size query; the unused tail is cut off.
      out.resize(static_cast<size_t>(got));
      return out;
    }
    if (errno != ERANGE) return fail(systemError(std::string("read attribute ") + name, errno));
  }
  return fail(systemError(std::string("read attribute ") + name, ERANGE));
}

// Mirrors readAttribute: an empty value means no attribute, so it is removed, and one that is
// absent or unsupported already counts as removed. A value that is not empty needs a file system
// that can hold it.
Result<void> writeAttribute(int fd, const char* name, const std::string& value) {
  if (value.empty()) {
    if (::fremovexattr(fd, name) != 0 && errno != ENODATA && errno != ENOTSUP) {
      return fail(systemError(std::string("remove attribute ") + name, errno));
    }
    return {};
  }
  if (::fsetxattr(fd, name, value.data(), value.size(), 0) != 0) {
    return fail(systemError(std::string("write attribute ") + name, errno));
  }
  return {};
}

// The inode flags; a file system that keeps none reads as 0.
Result<uint32_t> readFlags(int fd) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    if (errno == ENOTTY || errno == ENOTSUP || errno == EINVAL) return 0u;
    return fail(systemError("read inode flags", errno));
  }
  return static_cast<uint32_t>(flags);
}

// The seconds are widened to 64 bits before multiplying; 2 s and 5 ns give 2000000005.
int64_t ns(const struct statx_timestamp& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

}  // namespace

Result<CacheSecurityState> readCacheSecurityState(int fd) {
  struct statx sx {};
  // With AT_EMPTY_PATH the empty name stands for the descriptor itself, so no path is looked up.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return fail(systemError("examine open handle", errno));
  }
  CacheSecurityState s;
  s.owner = sx.stx_uid;
  s.group = sx.stx_gid;
  // Keeps setuid, setgid and sticky along with the nine permission bits, and drops the file type.
  s.mode = sx.stx_mode & 07777;
  s.directory = S_ISDIR(sx.stx_mode);
  s.accessedNs = ns(sx.stx_atime);
  s.writtenNs = ns(sx.stx_mtime);
  // Not every file system records a creation time; the mask tells whether this one did, and the
  // write time stands in otherwise.
  s.createdNs = (sx.stx_mask & STATX_BTIME) ? ns(sx.stx_btime) : s.writtenNs;
  auto acl = readAttribute(fd, "system.posix_acl_access");
  if (!acl) return fail(acl.error());
  s.acl = std::move(*acl);
  if (s.directory) {
    auto def = readAttribute(fd, "system.posix_acl_default");
    if (!def) return fail(def.error());
    s.defaultAcl = std::move(*def);
  }
  auto flags = readFlags(fd);
  if (!flags) return fail(flags.error());
  s.flags = *flags & ~kLayoutFlags;
  return s;
}

// Stops at the first failure and leaves the earlier steps in place. The owner goes first because a
// change of owner can clear setuid and setgid, which the later fchmod sets again.
Result<void> applyCacheSecurityState(int fd, const CacheSecurityState& s) {
  if (::fchown(fd, s.owner, s.group) != 0) return fail(systemError("change owner", errno));
  if (auto r = writeAttribute(fd, "system.posix_acl_access", s.acl); !r) return r;
  if (s.directory) {
    if (auto r = writeAttribute(fd, "system.posix_acl_default", s.defaultAcl); !r) return r;
  } else if (!s.defaultAcl.empty()) {
    // Only directories have a default ACL, so a state that carries one for another kind of entry
    // is refused, not silently shortened.
    return fail(systemError("write attribute system.posix_acl_default", EINVAL));
  }
  // Follows the ACL because writing an access ACL also rewrites the permission bits. With an
  // extended ACL the group bits of the mode are its mask, so the saved mode and the saved ACL
  // agree.
  if (::fchmod(fd, s.mode) != 0) return fail(systemError("change mode", errno));
  auto current = readFlags(fd);
  if (!current) return fail(current.error());
  // Equal flags skip the write, which lets a state with flags 0 apply on a file system that keeps
  // none.
  if ((*current & ~kLayoutFlags) != s.flags) {
    // The target keeps its own layout bits: current 0x00080000 with saved 0x10 writes 0x00080010.
    int wanted = static_cast<int>((*current & kLayoutFlags) | s.flags);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &wanted) != 0) return fail(systemError("write inode flags", errno));
  }
  struct timespec times[2];
  times[0].tv_sec = s.accessedNs / 1000000000;
  times[0].tv_nsec = s.accessedNs % 1000000000;
  times[1].tv_sec = s.writtenNs / 1000000000;
  times[1].tv_nsec = s.writtenNs % 1000000000;
  if (::futimens(fd, times) != 0) return fail(systemError("set times", errno));
  return {};
}

Result<CacheFileSystemFacts> cacheFileSystemFacts(int fd) {
  struct statfs sf {};
  if (::fstatfs(fd, &sf) != 0) return fail(systemError("examine file system", errno));
  CacheFileSystemFacts out;
  switch (static_cast<uint64_t>(sf.f_type)) {
    case 0xEF53: out.type = "ext4"; break;
    case 0x58465342: out.type = "xfs"; break;
    case 0x9123683E: out.type = "btrfs"; break;
    case 0x01021994: out.type = "tmpfs"; break;
    default: {
      // An unlisted type is reported as its bare hex number, so 0x6969 becomes "6969".
      char buf[32];
      std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(sf.f_type));
      out.type = buf;
    }
  }
  char names[4096];
  const ssize_t n = ::flistxattr(fd, names, sizeof names);
  if (n < 0) {
    if (errno != ENOTSUP) return fail(systemError("list attributes", errno));
  } else {
    // The list is a run of NUL-terminated names. After "user.a", 6 characters long, the next name
    // starts 7 bytes further on.
    for (ssize_t i = 0; i < n;) {
      const std::string name(names + i);
      if (name.rfind("user.", 0) == 0) out.userAttributes = true;
      i += static_cast<ssize_t>(name.size()) + 1;
    }
  }
  auto flags = readFlags(fd);
  if (!flags) return fail(flags.error());
  out.flags = *flags & ~kLayoutFlags;
  return out;
}

Result<FileHandle> openCacheEntry(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer, and O_NOATIME keeps later
  // reads from moving the access time that the state records.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOATIME);
  if (fd < 0) {
    // Saved at once, since building the error text may change errno.
    const int err = errno;
    if (err == ELOOP) return fail(Error::withPayload(LinkRefused{}, systemError("open " + path, err).text()));
    return fail(systemError("open " + path, err));
  }
  return FileHandle(fd);
}

Result<FileHandle> openCacheParent(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOATIME);
  if (fd < 0) return fail(systemError("open " + path, errno));
  return FileHandle(fd);
}

Result<void> unlinkHeldEntry(int parentFd, const std::string& name, const AttributeStatus& proven) {
  // The name must be one plain component, so that it is looked up directly in parentFd and cannot
  // lead elsewhere.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return fail(systemError("remove " + name, EINVAL));
  }
  struct statx st {};
  if (::statx(parentFd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &st) != 0) {
    return fail(systemError("examine " + name, errno));
  }
  // The device in the form the attribute status keeps it.
  const uint64_t device = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  // Another inode or device under this name means it no longer denotes the proven entry; ESTALE is
  // returned and nothing is removed.
  if (S_ISDIR(st.stx_mode) || device != proven.device || st.stx_ino != proven.inode) {
    return fail(systemError("remove " + name, ESTALE));
  }
  if (::unlinkat(parentFd, name.c_str(), 0) != 0) return fail(systemError("remove " + name, errno));
  return {};
}

Result<FileHandle> createHeldEntry(int parentFd, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return fail(systemError("create " + name, EINVAL));
  }
  // O_EXCL makes the create fail when anything has the name, a dangling link included, so the
  // descriptor always denotes a new file.
  const int fd = ::openat(parentFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOATIME, 0600);
  if (fd < 0) return fail(systemError("create " + name, errno));
  return FileHandle(fd);
}

Result<void> setCacheEntryTimes(int fd, int64_t accessedNs, int64_t writtenNs) {
  // futimens takes the access time first and the write time second.
  struct timespec times[2];
  times[0].tv_sec = accessedNs / 1000000000;
  times[0].tv_nsec = accessedNs % 1000000000;
  times[1].tv_sec = writtenNs / 1000000000;
  times[1].tv_nsec = writtenNs % 1000000000;
  if (::futimens(fd, times) != 0) return fail(systemError("set times", errno));
  return {};
}

}  // namespace halvestra::platform
