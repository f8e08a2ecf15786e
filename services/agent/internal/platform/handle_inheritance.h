// Descriptors a library opened for the agent without keeping them from child processes (the
// network library's sockets): marked, once they are the agent's, so that a browser or helper the
// agent starts later never holds them.
#pragma once

#include "internal/base/error.h"

namespace halvestra::platform {

// Marks the descriptor close-on-exec, keeping its other flags; a failure reads "mark
// close-on-exec: <reason>". Changes nothing else about the descriptor.
Result<void> keepFromChildProcesses(int fd);

}  // namespace halvestra::platform
