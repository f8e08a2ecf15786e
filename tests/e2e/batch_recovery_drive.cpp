// Runs one original-tree recovery of a stored publication with the agent's own code on the data
// root of a stopped agent (see tests/support/batch_recovery_drive.h) and prints its one line:
// "<state> <completed> <preflight recorded> <recovery id>" (exit 0), "refused <code>" when the
// preparation or the insert refused (exit 3), or the failure of the start (exit 1).
//
//   HOME=<the agent's home> batch_recovery_drive <data root> <publication task id>
#include <cstdio>

#include "tests/support/batch_recovery_drive.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto out = halvestra::testing::driveBatchRecovery(argv[1], argv[2]);
  std::printf("%s\n", out.line.c_str());
  return out.status;
}
