// How many files the process may hold open at once.
#pragma once

#include "internal/base/error.h"

namespace halvestra::platform {

// Raises the soft limit on open files to the hard one, so that the largest step the agent takes
// (every entry of a cache or an extension folder held at once) fits where a desktop session
// starts its programs at a soft limit of 1,024. An unlimited hard limit is taken as the most the
// system lets one process open. On an error the limit is as it was. The processes started later
// inherit the raised limit.
// Called once at start-up, before anything is opened.
Result<void> raiseOpenFileLimit();

}  // namespace halvestra::platform
