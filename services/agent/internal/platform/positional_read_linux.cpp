/*
 * Wraps pread, which takes the offset as an argument and leaves the descriptor's own position
 * alone, retrying when a signal interrupts it before any data arrives.
 */
#include "internal/platform/positional_read.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace halvestra::platform {

Result<size_t> readAtOffset(int fd, void* buffer, size_t size, int64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return fail(Error(std::string("positional read: ") + std::strerror(errno)));
  }
}

}  // namespace halvestra::platform
