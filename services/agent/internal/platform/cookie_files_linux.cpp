/*
 * Names the cookie database location for Linux and changes a held file's mode through its
 * descriptor, without resolving a path.
 */
#include "internal/platform/cookie_files.h"

#include <sys/stat.h>

#include <cerrno>

namespace halvestra::platform {

std::string_view currentCookieLocation() { return "Default/Cookies"; }

Result<void> setHandleMode(int fd, uint32_t mode) {
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(systemError("chmod", errno));
  return {};
}

}  // namespace halvestra::platform
