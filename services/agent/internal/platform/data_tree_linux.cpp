/*
 * Examines, opens, reads, moves and removes entries of a directory tree through Linux calls, and
 * measures the space left on a volume. Examinations end in fromStat, which turns the system's
 * record into an EntryStatus; ReadOnlyFile takes that record from the descriptor it has just
 * opened, so status and contents belong to one file. removeTreeOnDevice checks and opens the root,
 * then clearDirectory empties it depth first through descriptors. Failures come back as errors
 * with the system's reason, some with a payload that callers can test instead of the text.
 */
#include "internal/platform/data_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/platform/handle_io.h"
#include "internal/platform/paths.h"

namespace halvestra::platform {
namespace {

EntryStatus fromStat(const struct stat& st) {
  EntryStatus s;
  if (S_ISDIR(st.st_mode)) {
    s.kind = EntryKind::Directory;
  } else if (S_ISREG(st.st_mode)) {
    s.kind = EntryKind::Regular;
  } else if (S_ISLNK(st.st_mode)) {
    s.kind = EntryKind::Link;
  } else {
    // Pipes, sockets and devices land here, so a caller that wants plain contents can insist on
    // Regular.
    s.kind = EntryKind::Other;
  }
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  // Keeps the permission, set-id and sticky bits and drops the file type, which kind already
  // tells: 0100644 becomes 0644.
  s.mode = static_cast<uint32_t>(st.st_mode & 07777);
  s.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  s.mtimeNsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  s.ctime = static_cast<int64_t>(st.st_ctim.tv_sec);
  s.ctimeNsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
  s.links = static_cast<uint64_t>(st.st_nlink);
  s.owner = static_cast<uint32_t>(st.st_uid);
  return s;
}

// The examination of an entry that must exist: lstat, or stat where follow is set.
Result<EntryStatus> examineExisting(const std::string& path, bool follow, std::string_view what) {
  if (auto ok = checkPathText(path); !ok) return fail(ok.error());
  struct stat st;
  // A dangling link succeeds with lstat, which reports the link itself, and gives ENOENT with
  // stat, which looks for its target.
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) return fromStat(st);
  const int err = errno;
  Error e = systemError(what, err);
  // Only ENOENT earns the payload. A path that runs through a file gives ENOTDIR and stays a plain
  // failure, unlike in entryStatus.
  if (err == ENOENT) return fail(Error::withPayload(FileNotFound{}, e.text()));
  return fail(e);
}

// Removes everything inside the open directory dirFd (which it closes). Every entry is examined
// relative to it, so a name swapped for a link after the check is still never followed.
Result<void> clearDirectory(int dirFd, uint64_t device, const std::string& shown) {
  // On success the stream takes the descriptor over and closedir closes it; only after a failure
  // must it be closed by hand.
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    const int err = errno;
    ::close(dirFd);
    return fail(systemError("list " + shown, err));
  }
  // The names are gathered before anything is removed, because readdir does not promise what it
  // returns for entries that change during the pass.
  std::vector<std::string> names;
  // readdir returns null at the end and on failure alike. Only errno tells them apart, so it is
  // cleared before each call, also after the string work in the loop, which may set it.
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  if (errno != 0) {
    const int err = errno;
    ::closedir(dir);
    return fail(systemError("list " + shown, err));
  }
  const int fd = ::dirfd(dir);
  for (const std::string& name : names) {
    const std::string child = shown + "/" + name;
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      // The entry vanished after the listing, which is the outcome wanted anyway.
      if (err == ENOENT) continue;
      ::closedir(dir);
      return fail(systemError("examine " + child, err));
    }
    // A mount point is refused before anything in it is touched. What this pass removed earlier
    // stays removed.
    if (static_cast<uint64_t>(st.st_dev) != device) {
      ::closedir(dir);
      return fail(Error::withPayload(CrossesDevice{}, "tree reaches another file system at " + child));
    }
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        const int err = errno;
        ::closedir(dir);
        return fail(systemError("open " + child, err));
      }
      // The name was examined and then opened in two steps. Equal device and inode numbers show
      // that both met the same directory, so one swapped in between is not emptied.
      struct stat opened;
      if (::fstat(sub, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        ::close(sub);
        ::closedir(dir);
        return fail(Error::withPayload(CrossesDevice{}, "directory changed during removal at " + child));
      }
      // The nested call closes sub on every path, so it is not closed again here. Each level keeps
      // its own directory open meanwhile, so the descriptors in use grow with the depth of the
      // tree.
      if (auto r = clearDirectory(sub, device, child); !r) {
        ::closedir(dir);
        return r;
      }
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        const int err = errno;
        ::closedir(dir);
        return fail(systemError("remove " + child, err));
      }
    } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      const int err = errno;
      ::closedir(dir);
      return fail(systemError("remove " + child, err));
    }
  }
  ::closedir(dir);
  return {};
}

}  // namespace

Result<EntryStatus> entryStatus(const std::string& path) {
  if (auto ok = checkPathText(path); !ok) return fail(ok.error());
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return fromStat(st);
  const int err = errno;
  // Absence is an answer here and not an error, also where a component above the name is a file.
  if (err == ENOENT || err == ENOTDIR) return EntryStatus{};
  return fail(systemError("examine " + path, err));
}

Result<EntryStatus> existingEntryStatus(const std::string& path) {
  return examineExisting(path, false, "examine " + path);
}

Result<EntryStatus> existingEntryStatus(const std::string& path, std::string_view what) {
  return examineExisting(path, false, what);
}

Result<EntryStatus> followedEntryStatus(const std::string& path) {
  return examineExisting(path, true, "examine " + path);
}

// Asks the descriptor and not a name, so a rename or replacement at the path cannot change which
// file is described.
Result<EntryStatus> handleStatus(int fd, std::string_view what) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(systemError(what, errno));
  return fromStat(st);
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left at -1 so that its destructor closes nothing, and the self check keeps an
// object moved onto itself from closing its own descriptor.
ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    status_ = o.status_;
    o.fd_ = -1;
  }
  return *this;
}

Result<ReadOnlyFile> ReadOnlyFile::open(const std::string& path) {
  return open(path, FailureTexts{"open " + path, "examine " + path});
}

Result<ReadOnlyFile> ReadOnlyFile::open(const std::string& path, const FailureTexts& texts) {
  if (auto ok = checkPathText(path); !ok) return fail(ok.error());
  // f owns the descriptor from the open on, so a failed examination below closes it through the
  // destructor. O_NONBLOCK lets the open of a pipe that has no writer return at once.
  ReadOnlyFile f;
  // O_NOCTTY: a terminal put in the file's place must not become the agent's own.
  f.fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (f.fd_ < 0) {
    const int err = errno;
    Error e = systemError(texts.opening, err);
    if (err == ENOENT || err == ENOTDIR) return fail(Error::withPayload(FileNotFound{}, e.text()));
    // ELOOP is the kernel's answer when O_NOFOLLOW meets a link at the last component.
    if (err == ELOOP) return fail(Error::withPayload(LinkRefused{}, e.text()));
    return fail(e);
  }
  auto st = handleStatus(f.fd_, texts.examining);
  if (!st) return fail(st.error());
  f.status_ = *st;
  return f;
}

Result<size_t> ReadOnlyFile::read(std::span<uint8_t> buffer) { return readHandle(fd_, buffer); }

// Reads from the current position and asks for one byte more than limit, so a result longer than
// limit tells the caller that the file holds too much. With limit 100, a file of 500 bytes gives
// 101 bytes and one of 100 gives 100. A short read just goes round again.
Result<std::string> ReadOnlyFile::readAtMost(size_t limit) {
  std::string out;
  uint8_t buf[65536];
  while (out.size() <= limit) {
    const size_t want = std::min(sizeof buf, limit + 1 - out.size());
    auto n = read(std::span<uint8_t>(buf, want));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

Result<void> ReadOnlyFile::rewind(const std::string& shown) { return rewindHandle(fd_, "rewind " + shown); }

Result<void> ReadOnlyFile::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before the close, so that the destructor does not close the same number again after
  // the system may have reused it.
  fd_ = -1;
  if (::close(fd) != 0) return fail(systemError("close", errno));
  return {};
}

Result<void> renameNoReplace(const std::string& from, const std::string& to) {
  if (auto ok = checkPathText(from); !ok) return fail(ok.error());
  if (auto ok = checkPathText(to); !ok) return fail(ok.error());
  // The flag makes the check for an existing target and the move one step in the kernel; a check
  // made beforehand would leave a gap in which the name could appear.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(systemError("move " + from + " to " + to, errno));
  }
  return {};
}

Result<void> renameReplacing(const std::string& from, const std::string& to) {
  return renameReplacing(from, to, "move " + from + " to " + to);
}

Result<void> renameReplacing(const std::string& from, const std::string& to, std::string_view what) {
  if (auto ok = checkPathText(from); !ok) return fail(ok.error());
  if (auto ok = checkPathText(to); !ok) return fail(ok.error());
  // An existing file at the target is replaced in one step, so whoever opens the name gets the old
  // file or the new one. Flushing the directory is left to the caller.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(systemError(what, errno));
  return {};
}

// A missing path counts as success, so the call can be repeated after a failure that left part of
// the tree behind.
Result<void> removeTreeOnDevice(const std::string& path) {
  if (auto ok = checkPathText(path); !ok) return fail(ok.error());
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail(systemError("examine " + path, errno));
  }
  // A link ends here too, since lstat did not follow it: the link goes and its target stays.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(systemError("remove " + path, errno));
    return {};
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open " + path, errno));
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    ::close(fd);
    return fail(Error::withPayload(CrossesDevice{}, "directory changed during removal at " + path));
  }
  // The root's device is the limit for the whole descent. clearDirectory closes fd, and the
  // emptied root is then removed by name.
  if (auto r = clearDirectory(fd, static_cast<uint64_t>(st.st_dev), path); !r) return r;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(systemError("remove " + path, errno));
  return {};
}

namespace {
// A static inside the function is built at first use, so it is ready whatever order other files'
// statics are initialised in.
std::function<Result<uint64_t>(const std::string&)>& freeDiskBytesAnswer() {
  static std::function<Result<uint64_t>(const std::string&)> answer;
  return answer;
}
}  // namespace

// An empty function brings the real measurement back, since freeDiskBytes uses the answer only
// when one is set.
void setFreeDiskBytesForTesting(std::function<Result<uint64_t>(const std::string&)> answer) {
  freeDiskBytesAnswer() = std::move(answer);
}

// Looks at the error and then, recursively, at its causes, so a full disk or an exhausted quota is
// found beneath the errors that wrap it.
bool isVolumeFull(const Error& err) {
  if (const auto* code = std::any_cast<SystemErrorCode>(&err.payload())) {
    if (code->value == ENOSPC || code->value == EDQUOT) return true;
  }
  return std::any_of(err.causes().begin(), err.causes().end(), [](const Error& c) { return isVolumeFull(c); });
}

Result<uint64_t> freeDiskBytes(const std::string& path) {
  if (auto ok = checkPathText(path); !ok) return fail(ok.error());
  if (const auto& answer = freeDiskBytesAnswer()) return answer(path);
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return fail(systemError("free space of " + path, errno));
  // f_bavail leaves out the blocks reserved for root and counts in units of f_frsize: 1000 blocks
  // of 4096 bytes give 4096000. Both are widened first so that the product is computed in 64 bits.
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

}  // namespace halvestra::platform
