// How many files the process may hold open at once.
#pragma once

#include <cstdint>

#include "internal/base/error.h"

namespace halvestra::platform {

struct OpenFileLimit {
  uint64_t soft = 0;  // the limit in force
  uint64_t hard = 0;  // the ceiling an ordinary user may raise it to
};

// Raises the soft limit on open files to the hard one, so that the largest step the agent takes
// (every entry of a cache or an extension folder held at once) fits where a desktop session
// starts its programs at a soft limit of 1,024. An unlimited hard limit is taken as the most the
// system lets one process open. Returns the limits in force afterwards; on an error the limits
// are as they were. The processes started later inherit the raised limit.
// Called once at start-up, before anything is opened.
Result<OpenFileLimit> raiseOpenFileLimit();

}  // namespace halvestra::platform
