#include "internal/base/fault_point.h"

#ifdef HALVESTRA_TEST_HOOKS
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "internal/base/context.h"

namespace halvestra {
namespace {

// Whether this pass of the named point is the armed one. "name#N" waits for the N-th pass;
// only the armed point's passes are counted.
bool armedPass(std::string_view name) {
  const char* armed = std::getenv("HALVESTRA_FAULT_POINT");
  if (!armed) return false;
  std::string_view point(armed);
  long long pass = 1;
  if (const size_t hash = point.find('#'); hash != std::string_view::npos) {
    const std::string_view count = point.substr(hash + 1);
    if (std::from_chars(count.data(), count.data() + count.size(), pass).ec != std::errc{}) return false;
    point = point.substr(0, hash);
  }
  if (name != point) return false;
  static std::atomic<long long> passes{0};
  return ++passes == pass;
}

// The armed pass of a point: the process ends, or pauses until the file is gone.
void stopAtArmedPass(const Context& ctx) {
  const char* pause = std::getenv("HALVESTRA_FAULT_PAUSE");
  if (!pause || !*pause) {
    ::kill(::getpid(), SIGKILL);
    return;
  }
  const int fd = ::open(pause, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  while (!ctx.waitFor(std::chrono::milliseconds(10))) {
    if (::access(pause, F_OK) != 0) return;
  }
}

}  // namespace

void faultPoint(std::string_view name) { faultPoint(name, Context::background()); }

void faultPoint(std::string_view name, const Context& ctx) {
  if (armedPass(name)) stopAtArmedPass(ctx);
}

int faultFailure(std::string_view name) {
  if (!armedPass(name)) return 0;
  if (std::getenv("HALVESTRA_FAULT_FAIL")) return ENOSPC;
  stopAtArmedPass(Context::background());
  return 0;
}

}  // namespace halvestra
#endif
