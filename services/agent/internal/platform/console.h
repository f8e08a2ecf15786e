// Writing the agent's lines to its standard streams.
//
// The desktop client may close its end of the agent's standard output once it has read the
// ready line. A later line must then fail as a write error that the caller may ignore, not end
// the agent with SIGPIPE halfway through its shutdown.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace halvestra::platform {

// The agent's standard streams, as writeConsole takes them.
inline constexpr int standardOutput = 1;
inline constexpr int standardError = 2;

// Writes all of bytes to fd with one write call (repeated only after an interruption or a
// partial write). A closed reader yields an error instead of SIGPIPE. Takes no lock, changes
// nothing that other threads or child processes see, and may run on any thread.
Result<void> writeConsole(int fd, std::string_view bytes);

}  // namespace halvestra::platform
