#include "internal/platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace halvestra::platform {

void FileLock::release() {
  if (fd_ < 0) return;
  // Closing the only descriptor of the open file description drops the flock.
  ::close(fd_);
  fd_ = -1;
}

Result<FileLock> lockFile(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return fail("invalid lock file path");
  // flock belongs to the open file description, so every caller opens the file itself: a
  // second lockFile on the same path in this process conflicts just as another process would.
  // O_NOFOLLOW: the lock file lives in a directory whose links are refused everywhere else.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(systemError("open lock file " + path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail("lock file " + path + " is held by another process");
    return fail(systemError("lock " + path, err));
  }
  return FileLock(fd);
}

}  // namespace halvestra::platform
