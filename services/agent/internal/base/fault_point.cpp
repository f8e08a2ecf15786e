#include "internal/base/fault_point.h"

#ifdef HALVESTRA_TEST_HOOKS
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace halvestra {

void faultPoint(std::string_view name) {
  const char* armed = std::getenv("HALVESTRA_FAULT_POINT");
  if (armed && name == armed) ::kill(::getpid(), SIGKILL);
}

}  // namespace halvestra
#endif
