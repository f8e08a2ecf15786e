#include "browsers/held_executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace halvestra {

namespace {

ExecutableIdentity identityOf(const struct stat& st) {
  ExecutableIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<int64_t>(st.st_size);
  id.mtimeSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  id.mtimeNanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
  return id;
}

}  // namespace

HeldExecutable::~HeldExecutable() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ExecutableIdentity> HeldExecutable::currentIdentity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(systemError("stat held executable", errno));
  return identityOf(st);
}

Result<void> HeldExecutable::verify(const ExecutableIdentity& expected) const {
  auto now = currentIdentity();
  if (!now) return fail(wrap(now.error(), executableChangedText));
  if (*now != expected) return fail(executableChangedText);
  return {};
}

Result<std::shared_ptr<HeldExecutable>> holdExecutable(const std::string& path) {
  if (path.empty() || path.front() != '/') return fail("browser executable path must be absolute");
  if (path.find('\0') != std::string::npos) return fail("browser executable path holds a NUL byte");
  // O_NONBLOCK: a FIFO put in the executable's place must fail the hold, not block it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(systemError("open browser executable", errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(systemError("stat browser executable", e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("browser executable is not a regular file");
  }
  return std::shared_ptr<HeldExecutable>(new HeldExecutable(path, fd, identityOf(st)));
}

}  // namespace halvestra
