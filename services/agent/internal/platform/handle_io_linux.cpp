/*
 * Wraps the POSIX read, write and seek calls, turning a failure into an error that carries the
 * caller's words and errno. The single-call functions retry only on EINTR and may return a short
 * count; writeHandleFully loops over writeHandle until nothing is left.
 */
#include "internal/platform/handle_io.h"

#include <unistd.h>

#include <cerrno>

namespace halvestra::platform {

Result<size_t> readHandle(int fd, std::span<uint8_t> buffer, std::string_view what) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(systemError(what, errno));
  }
}

Result<size_t> readHandleAt(int fd, std::span<uint8_t> buffer, int64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(systemError("read", errno));
  }
}

Result<size_t> writeHandle(int fd, std::span<const uint8_t> bytes, std::string_view what) {
  for (;;) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(systemError(what, errno));
  }
}

Result<void> writeHandleFully(int fd, std::span<const uint8_t> bytes, std::string_view what) {
  // Empty input succeeds without touching the descriptor.
  while (!bytes.empty()) {
    auto n = writeHandle(fd, bytes, what);
    if (!n) return fail(n.error());
    // Without this check, a write that keeps taking nothing would loop forever.
    if (*n == 0) return fail(std::string(what) + ": no progress");
    // If 4 of 10 bytes were taken, the next pass offers the remaining 6.
    bytes = bytes.subspan(*n);
  }
  return {};
}

Result<void> rewindHandle(int fd, std::string_view what) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(systemError(what, errno));
  return {};
}

}  // namespace halvestra::platform
