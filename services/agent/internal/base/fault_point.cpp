#include "internal/base/fault_point.h"

#ifdef HALVESTRA_TEST_HOOKS
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>

namespace halvestra {

void faultPoint(std::string_view name) {
  const char* armed = std::getenv("HALVESTRA_FAULT_POINT");
  if (!armed) return;
  std::string_view point(armed);
  // "name#N" waits for the N-th pass; only the armed point's passes are counted.
  long long pass = 1;
  if (const size_t hash = point.find('#'); hash != std::string_view::npos) {
    const std::string_view count = point.substr(hash + 1);
    if (std::from_chars(count.data(), count.data() + count.size(), pass).ec != std::errc{}) return;
    point = point.substr(0, hash);
  }
  if (name != point) return;
  static std::atomic<long long> passes{0};
  if (++passes >= pass) ::kill(::getpid(), SIGKILL);
}

}  // namespace halvestra
#endif
