/*
 * Runs a command through popen, reads its standard output to the end, and only then collects the
 * status with pclose.
 */
#include "tests/support/shell.h"

#include <cstdio>

namespace halvestra::testing {

ShellResult runShell(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

}  // namespace halvestra::testing
