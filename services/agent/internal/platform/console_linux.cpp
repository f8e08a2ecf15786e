#include "internal/platform/console.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace halvestra::platform {

Result<void> writeConsole(int fd, std::string_view bytes) {
  // SIGPIPE from write() is sent to the writing thread, so holding it blocked in this thread
  // for the duration of the write and taking it back afterwards keeps it away from everyone
  // else. The process-wide disposition stays untouched (an ignored SIGPIPE would be inherited
  // by every process the agent starts).
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t pendingBefore;
  sigemptyset(&pendingBefore);
  ::sigpending(&pendingBefore);
  bool alreadyPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  sigset_t previousMask;
  bool masked = ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previousMask) == 0;

  int failure = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }

  if (masked) {
    if (failure == EPIPE && !alreadyPending) {
      struct timespec zero = {0, 0};
      while (::sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  }
  if (failure != 0) return fail(systemError("write", failure));
  return {};
}

}  // namespace halvestra::platform
