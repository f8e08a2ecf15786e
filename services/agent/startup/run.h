// The agent process: start-up in a fixed order, the ready line, the wait, and the releases in
// reverse order.
#pragma once

#include "startup/command_line.h"
#include "internal/base/error.h"

namespace halvestra {

// The whole life of a started agent. Returns no error after an orderly shutdown (interrupt,
// shutdown request, or the server closing), otherwise the failure of the step that ended it.
// Everything acquired has been released when it returns.
Result<void> run(const Options& options);

// The process entry: parses the command line, runs the agent and turns the outcome into the
// exit status (0 after an orderly shutdown or a help request, 1 after a failure, with its
// "startup_error" line and one standard-error line, 2 for a command-line error).
int runMain(int argc, char** argv);

}  // namespace halvestra
