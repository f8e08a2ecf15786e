// Runs a shell command the way a test or benchmark checks the system from outside.
#pragma once

#include <string>

namespace halvestra::testing {

struct ShellResult {
  std::string out;  // everything the command wrote on standard output
  int status = -1;  // pclose's status; -1 when no shell could be started
};

ShellResult runShell(const std::string& command);

// Standard output only.
inline std::string shellOutput(const std::string& command) { return runShell(command).out; }

// One shell word, single-quoted.
inline std::string shellWord(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace halvestra::testing
