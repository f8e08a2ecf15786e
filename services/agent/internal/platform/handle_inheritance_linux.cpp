/*
 * Reads the descriptor's flags and writes them back with close-on-exec added.
 */
#include "internal/platform/handle_inheritance.h"

#include <fcntl.h>

#include <cerrno>

namespace halvestra::platform {

Result<void> keepFromChildProcesses(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  // A failed read skips the write, so errno belongs to whichever call failed.
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return fail(systemError("mark close-on-exec", errno));
  }
  return {};
}

}  // namespace halvestra::platform
