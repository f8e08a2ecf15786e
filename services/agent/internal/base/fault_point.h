// Named crash points for the crash-safety tests. A test build (HALVESTRA_TEST_HOOKS) ends the
// process with SIGKILL at the point that HALVESTRA_FAULT_POINT names ("name", or "name#N" for
// its N-th pass), exactly as a power cut or a killed agent would leave it; release builds compile
// the calls away.
//
// With HALVESTRA_FAULT_PAUSE set to a file path the armed pass does not end the process: it
// creates that file and waits until the file is removed or the context given to the point ends
// (a stop of the agent, a client that went away), so that a test can act at that very moment.
//
// A point that stands beside a write can also fail it: with HALVESTRA_FAULT_FAIL set, the armed
// pass of faultFailure answers ENOSPC, as the write would on a volume that filled up, and the
// process goes on; without it that pass ends or pauses the process as any point does.
#pragma once

#include <string_view>

namespace halvestra {

class Context;

#ifdef HALVESTRA_TEST_HOOKS
void faultPoint(std::string_view name);
void faultPoint(std::string_view name, const Context& ctx);
// The errno the armed pass fails with, else 0.
int faultFailure(std::string_view name);
#else
inline void faultPoint(std::string_view) {}
inline void faultPoint(std::string_view, const Context&) {}
inline int faultFailure(std::string_view) { return 0; }
#endif

}  // namespace halvestra
