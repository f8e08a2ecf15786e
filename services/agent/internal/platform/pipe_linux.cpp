/*
 * Creates a pipe and moves bytes through it, with waiting kept apart from reading. A caller asks
 * pipeReadable first and passes pipeRead a size within that count, so the read does not block.
 * Both report a departed writer as an error.
 */
#include "internal/platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/console.h"

namespace halvestra::platform {

Result<PipeEnds> newPipe(size_t bufferBytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(systemError("create pipe", errno));
  if (::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(bufferBytes)) < 0) {
    // errno is saved first because the close calls may overwrite it.
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(systemError("size pipe", e));
  }
  return PipeEnds{FileHandle(fds[0]), FileHandle(fds[1])};
}

Result<size_t> pipeReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (r < 0) {
    // A signal ends the wait early and counts as "none yet", so zero can come back before the
    // timeout has passed.
    if (errno == EINTR) return size_t{0};
    return fail(systemError("poll pipe", errno));
  }
  if (r == 0) return size_t{0};
  int available = 0;
  if (::ioctl(fd, FIONREAD, &available) != 0) return fail(systemError("query pipe", errno));
  // Checked before the hang-up flags so that bytes left by a writer that has already closed are
  // still delivered.
  if (available > 0) return static_cast<size_t>(available);
  // Readable with nothing in it: the writer has gone.
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return fail("pipe closed by its writer");
  return size_t{0};
}

// max must be above zero, since a zero-byte read returns 0 and is reported as a closed pipe.
Result<size_t> pipeRead(int fd, char* buf, size_t max) {
  for (;;) {
    ssize_t n = ::read(fd, buf, max);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError("read pipe", errno));
    if (n == 0) return fail("pipe closed by its writer");
    return static_cast<size_t>(n);
  }
}

Result<void> pipeWrite(int fd, std::string_view bytes) {
  if (bytes.empty()) return {};
  // The console writer already writes everything without letting SIGPIPE end the agent.
  return writeConsole(fd, bytes);
}

}  // namespace halvestra::platform
