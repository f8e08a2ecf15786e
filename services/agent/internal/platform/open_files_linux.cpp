/*
 * Lifts the process's soft limit on open descriptors to its hard limit, taking the kernel's
 * per-process maximum from /proc when the hard limit is unlimited.
 */
#include "internal/platform/open_files.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>

namespace halvestra::platform {

namespace {

// The most descriptors the kernel gives one process; what an unlimited hard limit means.
uint64_t systemOpenFileCeiling() {
  constexpr uint64_t kernelDefault = 1048576;
  std::ifstream in("/proc/sys/fs/nr_open");
  std::string text;
  if (!std::getline(in, text)) return kernelDefault;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Text that starts with no number, a number too large for 64 bits or a 0 gives the default.
  if (ec != std::errc() || n == 0) return kernelDefault;
  return n;
}

}  // namespace

Result<void> raiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return fail(std::string("reading the open-file limit: ") + std::strerror(errno));
  }
  const uint64_t ceiling = lim.rlim_max == RLIM_INFINITY ? systemOpenFileCeiling() : lim.rlim_max;
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= ceiling) return {};
  // Only the soft value changes, which needs no privilege: 1,024 under a hard limit of 4,096
  // becomes 4,096.
  lim.rlim_cur = ceiling;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return fail(std::string("raising the open-file limit: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace halvestra::platform
