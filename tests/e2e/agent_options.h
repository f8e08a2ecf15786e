// Options for starting the agent under test; every black-box test starts it through these.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/build_paths.h"

namespace halvestra::testing {

inline AgentOptions agentOptions(std::vector<std::string> args = {}) {
  AgentOptions o;
  o.program = agentProgram();
  o.args = std::move(args);
  return o;
}

}  // namespace halvestra::testing
