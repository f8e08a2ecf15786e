#include "internal/platform/cookie_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/platform/handle_io.h"

namespace halvestra::platform {

std::string_view currentCookieLocation() { return "Default/Cookies"; }

Result<size_t> readHandleAt(int fd, std::span<uint8_t> buffer, int64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(systemError("read", errno));
  }
}

Result<void> writeHandleFully(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = writeHandle(fd, bytes);
    if (!n) return fail(n.error());
    if (*n == 0) return fail("write: no progress");
    bytes = bytes.subspan(*n);
  }
  return {};
}

Result<void> setHandleMode(int fd, uint32_t mode) {
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(systemError("chmod", errno));
  return {};
}

}  // namespace halvestra::platform
