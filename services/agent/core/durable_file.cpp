/*
 * Creates a new file and flushes it to disk before reporting success, and flushes a directory so
 * that its entries last too. A caller that needs the new name to survive a crash calls both, the
 * file first.
 */
#include "core/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace halvestra {

Result<void> writeDurableFile(const std::string& path, std::string_view bytes) {
  // O_EXCL makes an existing name an error, symbolic links included, so nothing is overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(systemError("create " + path, errno));

  std::optional<Error> failure;
  size_t written = 0;
  // write may take fewer bytes than asked, so the loop goes on from the count reached.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = systemError("write " + path, errno);
      break;
    }
    written += static_cast<size_t>(n);
  }
  // Skipped after a failed write, so the first error is the one reported.
  if (!failure && ::fsync(fd) != 0) failure = systemError("flush " + path, errno);
  // close is not retried on EINTR: on Linux the descriptor is gone either way.
  if (::close(fd) != 0 && !failure) failure = systemError("close " + path, errno);
  if (failure) return fail(*failure);
  return {};
}

Result<void> syncDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open directory " + path, errno));
  std::optional<Error> failure;
  if (::fsync(fd) != 0) failure = systemError("flush directory " + path, errno);
  if (::close(fd) != 0 && !failure) failure = systemError("close directory " + path, errno);
  if (failure) return fail(*failure);
  return {};
}

}  // namespace halvestra
