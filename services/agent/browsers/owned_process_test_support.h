// For tests of code that only reads a run's record (its pid, its state): a record that names no
// process and has retired cleanly. Never included by the agent itself.
#pragma once

#include <memory>

#include "browsers/owned_process.h"

namespace halvestra {

struct ownedProcessAccess {
  static std::shared_ptr<ownedProcess> retiredWithPid(int64_t pid) {
    std::shared_ptr<ownedProcess> p(new ownedProcess());
    p->pid_ = pid;
    p->done_ = true;
    return p;
  }
};

}  // namespace halvestra
