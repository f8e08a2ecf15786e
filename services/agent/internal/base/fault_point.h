// Named crash points for the crash-safety tests. A test build (HALVESTRA_TEST_HOOKS) ends the
// process with SIGKILL at the point that HALVESTRA_FAULT_POINT names ("name", or "name#N" for
// its N-th pass), exactly as a power cut or a killed agent would leave it; release builds compile
// the calls away.
#pragma once

#include <string_view>

namespace halvestra {

#ifdef HALVESTRA_TEST_HOOKS
void faultPoint(std::string_view name);
#else
inline void faultPoint(std::string_view) {}
#endif

}  // namespace halvestra
