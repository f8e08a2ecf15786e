/*
 * Loops over getrandom because one call may return fewer bytes than asked; an empty span succeeds
 * without a call.
 */
#include "internal/platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace halvestra::platform {

bool fillRandom(std::span<uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace halvestra::platform
